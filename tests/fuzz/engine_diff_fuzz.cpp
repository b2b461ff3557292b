// Differential fuzz target: the fuzzer's bytes choose a module (always one the host accepts:
// typed expressions over every numeric type, floating point with NaN payloads included,
// memory loads and stores that may fall outside, bulk memory, memory.grow, loops, calls that
// may recurse, `emit` and `panic`) and calls of its exports with arguments and gas limits,
// state carrying over. Both engines run every call and must agree on everything a caller or
// the state can see: outcome, result or message, gas to the unit, events, memory bytes and
// size, globals. With TARVIK_FUZZ_V8 set to node's path, V8 runs the same rewritten module
// under a JavaScript copy of the host (v8_host.js) and must agree too (float globals, which
// JavaScript reads as numbers, only as far as a number shows: any NaN is one NaN there).
//
// Outcome kinds and gas bands feed libFuzzer as extra coverage; the sandbox itself is not
// instrumented. TARVIK_FUZZ_REPORT=1 prints the number of calls compared at exit.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/src/metering.hpp"
#include "sandbox/src/sandbox.hpp"
#include "sandbox/src/sha256.hpp"
#include "tests/sandbox/module_builder.hpp"

namespace {

using namespace tarvik::sandbox;
using namespace tarvik::sandbox::testing;

// One row of 64 counters per outcome, filled at the end of each compared call. libFuzzer finds the
// array by its section name and treats a counter that changes as new coverage, so an input that
// merely reaches another gas band is kept.
__attribute__((used, section("__libfuzzer_extra_counters"))) std::uint8_t outcome_counters[4 * 64];

// The fuzzer's bytes, read as choices; once they run out, a stream of bytes seeded by them, so
// that even a short input makes a module of some size.
class Choices {
 public:
  // Folds the whole input into the seed before any byte is read, so that the stream following the
  // input depends on all of it, not just on its last bytes.
  Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
    for (std::size_t i = 0; i < size; ++i) state_ = (state_ ^ data[i]) * 0x100000001B3ull;
  }
  // Spends one byte and reduces it modulo n. For n == 0 it gives 0 and spends nothing, which also
  // avoids a division by zero.
  std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : byte() % n; }
  std::uint32_t word() { return byte() | byte() << 8 | byte() << 16 | static_cast<std::uint32_t>(byte()) << 24; }
  std::uint64_t wide() { return word() | static_cast<std::uint64_t>(word()) << 32; }
  // True about one time in `in`: chance(2) is an even choice, chance(16) a rare one.
  bool chance(std::uint32_t in) { return below(in) == 0; }

 private:
  // Input bytes come first, in order. After the last one a xorshift generator takes over, so the
  // same input gives the same stream again and a failure can be replayed.
  std::uint32_t byte() {
    if (at_ < size_) return data_[at_++];
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint32_t>(state_ >> 32) & 0xFF;
  }
  // Borrowed from the fuzzer; the buffer has to outlive this object.
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::uint64_t state_ = 0xCBF29CE484222325ull;
};

// The values serve as indices into kValueType and the per-type tables of Generator, and local_of()
// and global_of() compute with them, so the order must change in all of these together.
enum Type { I32, I64, F32, F64 };
const std::uint8_t kValueType[] = {kI32, kI64, kF32, kF64};

constexpr std::uint32_t kFunctions = 3;
// Enough for the deepest nesting: statement() draws a loop only at depth 0, 1 or 2, and its loop
// count never grows faster than its depth.
constexpr std::uint32_t kLoopCounters = 3;
// Locals of every function: the i32 argument, two of each type, then the loop counters.
std::uint32_t local_of(Type type, std::uint32_t which) { return 1 + 2 * type + which; }
// 9 is one argument plus two locals for each of four types, so the counters are locals 9 to 11.
// local_of() ends at 1 + 2 * 3 + 1 = 8, so a generated assignment can't reach a counter and keep
// its loop from ending.
std::uint32_t counter_local(std::uint32_t depth) { return 9 + depth; }
// Counts from 1 because it expects one global ahead of those that module() declares. The second
// F32 global, for instance, is 1 + 2 * 2 + 1 = 6.
std::uint32_t global_of(Type type, std::uint32_t which) { return 1 + 2 * type + which; }
// WebAssembly numbers imported functions before the module's own, in import order. These indices
// therefore depend on module() importing emit first and panic second, and nothing else.
constexpr std::uint32_t kEmit = 0, kPanic = 1, kFirstFunction = 2;

// Builds a module by joining pieces of bytecode that each keep the operand stack typed: an
// expression leaves exactly one value of the type asked for, a statement leaves the stack as it
// found it. Since pieces with this property fit together in any combination, the result passes
// validation whatever the choices are. A new case has to keep that rule, or deployment fails and
// is reported as a divergence.
class Generator {
 public:
  explicit Generator(Choices& choices) : in_(choices) {}

  Bytes module() {
    ModuleBuilder module;
    module.import_service("emit");
    module.import_service("panic");
    // Two globals per type in the order of Type, which is the layout global_of() computes.
    for (Type type : {I32, I64, F32, F64}) {
      module.global(kValueType[type]);
      module.global(kValueType[type]);
    }
    // The bytes that the emit statement names as its topic, by the same address 2000.
    module.data(2000, Bytes{'t', 'o', 'p', 'i', 'c', 0, 1, 2});
    // Groups of count and type that must match local_of() and counter_local(): after argument 0
    // come i32 at 1 and 2, i64 at 3 and 4, f32 at 5 and 6, f64 at 7 and 8, counters at 9 to 11.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> locals = {
        {2, kI32}, {2, kI64}, {2, kF32}, {2, kF64}, {kLoopCounters, kI32}};
    for (std::uint32_t f = 0; f < kFunctions; ++f) {
      Bytes body;
      std::uint32_t statements = 1 + in_.below(6);
      for (std::uint32_t i = 0; i < statements; ++i) body += statement(0, 0);
      body += expression(I32, 0) + i32(255) + Bytes{0x71};  // the result: at most 255 bytes of the buffer
      module.callable("f" + std::to_string(f), locals, body);
    }
    return module.bytes();
  }

 private:
  // The operand of i32.const is signed LEB128, hence sleb() and not leb(): 64 as the single byte
  // 0x40 would be read back as -64.
  static Bytes i32(std::int32_t value) { return Bytes{0x41} + sleb(value); }

  // Leaves an i32 address on the stack. One base in eight lies between 131057 and 131072, at the
  // end of the second page, where a wide access crosses the boundary unless the memory has grown.
  Bytes address() {
    // Mostly inside the two pages, now and then past them.
    Bytes base = i32(static_cast<std::int32_t>(in_.below(8) == 0 ? 131072 - in_.below(16) : in_.below(131072 - 64)));
    // Half the addresses are plain constants. The others add a value computed at run time, masked
    // to 0 to 63, so that an engine can't know the address in advance.
    if (in_.chance(2)) return base;
    return base + expression(I32, 3) + i32(0x3F) + Bytes{0x71, 0x6A};
  }

  Bytes constant(Type type) {
    switch (type) {
      case I32:
        return i32(static_cast<std::int32_t>(in_.chance(2) ? in_.below(64) : in_.word()));
      case I64:
        return Bytes{0x42} + sleb(static_cast<std::int64_t>(in_.chance(2) ? in_.below(64) : in_.wide()));
      case F32: {
        static const std::uint32_t kSpecial[] = {0x7FC00000, 0xFFC00000, 0x7FA00001,
                                                 0x7F800000, 0x80000000, 0x3F800000};
        // The value is handled as an integer and written low byte first, so a NaN keeps its sign
        // and payload; passing it through a float variable could change them.
        std::uint32_t bits = in_.chance(2) ? kSpecial[in_.below(6)] : in_.word();
        Bytes out = {0x43};
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        return out;
      }
      case F64: {
        static const std::uint64_t kSpecial[] = {0x7FF8000000000000, 0xFFF8000000000000, 0x7FF4000000000001,
                                                 0x7FF0000000000000, 0x3FF0000000000000};
        std::uint64_t bits = in_.chance(2) ? kSpecial[in_.below(5)] : in_.wide();
        Bytes out = {0x44};
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        return out;
      }
    }
    return {};
  }

  // Emits code that pushes one value of `type`. At depth 5 or more it is a constant, a local or a
  // global; above that, one draw in four ends there too. Callers that want small trees start
  // deeper: statement() passes 3 for lengths and 1 for values it stores in locals.
  Bytes expression(Type type, int depth) {
    if (depth >= 5 || in_.chance(4)) {
      switch (in_.below(3)) {
        case 0:
          return constant(type);
        case 1:
          return Bytes{0x20} + leb(local_of(type, in_.below(2)));
        default:
          return Bytes{0x23} + leb(global_of(type, in_.below(2)));
      }
    }
    int next = depth + 1;
    switch (in_.below(8)) {
      case 0: {  // a binary operation of the type
        // Rows follow Type. The float rows repeat their seven operators to fill fifteen columns,
        // so that one draw serves all four types.
        static const std::uint8_t kBinary[4][15] = {
            {0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78},
            {0x7C, 0x7D, 0x7E, 0x7F, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A},
            {0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x95},
            {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA3}};
        return expression(type, next) + expression(type, next) + Bytes{kBinary[type][in_.below(15)]};
      }
      case 1: {  // a unary operation
        // The row is picked by the type of the result, not of the operand. That is why 0x50 stands
        // in the I32 row and needs the special case below.
        static const std::uint8_t kUnary[4][7] = {{0x67, 0x68, 0x69, 0x45, 0x50, 0xC0, 0xC1},
                                                  {0x79, 0x7A, 0x7B, 0xC2, 0xC3, 0xC4, 0x79},
                                                  {0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x91},
                                                  {0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F}};
        std::uint8_t op = kUnary[type][in_.below(7)];
        if (op == 0x50) return expression(I64, next) + Bytes{op};  // i64.eqz gives an i32
        return expression(type, next) + Bytes{op};
      }
      case 2:
        return conversion(type, next);
      case 3: {  // a load
        static const std::vector<std::uint8_t> kLoads[4] = {
            {0x28, 0x2C, 0x2D, 0x2E, 0x2F}, {0x29, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35}, {0x2A}, {0x2B}};
        const auto& loads = kLoads[type];
        // The two zeros are the alignment hint and the offset. Hint 0 is valid for an access of
        // any width, and offset 0 leaves the effective address to address() alone.
        return address() + Bytes{loads[in_.below(static_cast<std::uint32_t>(loads.size()))], 0x00, 0x00};
      }
      case 4:  // select
        // select takes its i32 condition from the top of the stack, so it is generated after the
        // two values.
        return expression(type, next) + expression(type, next) + expression(I32, next) + Bytes{0x1B};
      case 5:  // if with a result
        // The block declares a result type, so both arms must exist and each must leave one value
        // of it.
        return expression(I32, next) + Bytes{0x04, kValueType[type]} + expression(type, next) + Bytes{0x05} +
               expression(type, next) + Bytes{0x0B};
      case 6:
        // The generated functions take and return an i32, so this case offers calls for I32 only;
        // other types get a constant.
        if (type == I32) {
          if (in_.chance(3)) return Bytes{0x3F, 0x00};  // memory.size
          // A call of any function, this one included.
          return expression(I32, next) + Bytes{0x10} + leb(kFirstFunction + in_.below(kFunctions));
        }
        return constant(type);
      default: {  // a comparison, into an i32
        // Comparisons yield an i32 only. For another type, a second value is computed and dropped:
        // the first remains as the result, while the second still costs gas and may trap or have
        // side effects.
        if (type != I32) return expression(type, next) + expression(type, next) + Bytes{0x1A};
        static const std::uint8_t kCompare[4][2] = {{0x46, 0x4F}, {0x51, 0x5A}, {0x5B, 0x60}, {0x61, 0x66}};
        Type operands = static_cast<Type>(in_.below(4));
        std::uint8_t first = kCompare[operands][0], last = kCompare[operands][1];
        // The table holds the first and last opcode of a contiguous range. For I32 operands that
        // is 0x46 to 0x4F, so below(10) reaches both ends.
        return expression(operands, next) + expression(operands, next) +
               Bytes{static_cast<std::uint8_t>(first + in_.below(last - first + 1))};
      }
    }
  }

  // Picks a way into `type` first and then generates an operand of the source type it needs, since
  // the reverse order could leave an operand no conversion accepts.
  Bytes conversion(Type type, int next) {
    struct From {
      Type from;
      std::uint8_t op;
      bool saturating;
    };
    // Indexed by the target type. The saturating entries are two-byte instructions, prefix 0xFC
    // and then `op`; conversions from float to integer without saturation can trap, which leads to
    // the message handling in the V8 comparison.
    static const std::vector<From> kInto[4] = {
        {{I64, 0xA7, false},
         {F32, 0xA8, false},
         {F32, 0xA9, false},
         {F64, 0xAA, false},
         {F64, 0xAB, false},
         {F32, 0xBC, false},
         {F32, 0x00, true},
         {F64, 0x03, true}},
        {{I32, 0xAC, false},
         {I32, 0xAD, false},
         {F32, 0xAE, false},
         {F64, 0xB1, false},
         {F64, 0xBD, false},
         {F32, 0x05, true},
         {F64, 0x06, true}},
        {{I32, 0xB2, false},
         {I32, 0xB3, false},
         {I64, 0xB4, false},
         {I64, 0xB5, false},
         {F64, 0xB6, false},
         {I32, 0xBE, false}},
        {{I32, 0xB7, false}, {I64, 0xBA, false}, {F32, 0xBB, false}, {I64, 0xBF, false}, {I32, 0xB8, false}}};
    const auto& ways = kInto[type];
    const From& way = ways[in_.below(static_cast<std::uint32_t>(ways.size()))];
    Bytes operand = expression(way.from, next);
    return way.saturating ? operand + Bytes{0xFC, way.op} : operand + Bytes{way.op};
  }

  // From depth 3 on only the first six cases are drawn, none of which contains another statement,
  // so nesting ends. `loops` is the number of enclosing loops and selects the counter a new loop
  // may use.
  Bytes statement(int depth, std::uint32_t loops) {
    Type type = static_cast<Type>(in_.below(4));
    int next = depth + 1;
    switch (in_.below(depth >= 3 ? 6 : 10)) {
      case 0:
        return expression(type, 1) + Bytes{0x21} + leb(local_of(type, in_.below(2)));
      case 1:
        return expression(type, 1) + Bytes{0x24} + leb(global_of(type, in_.below(2)));
      case 2: {
        static const std::vector<std::uint8_t> kStores[4] = {
            {0x36, 0x3A, 0x3B}, {0x37, 0x3C, 0x3D, 0x3E}, {0x38}, {0x39}};
        const auto& stores = kStores[type];
        // A store expects the address below the value, so address() must be emitted first.
        return address() + expression(type, 2) +
               Bytes{stores[in_.below(static_cast<std::uint32_t>(stores.size()))], 0x00, 0x00};
      }
      case 3: {  // memory.fill or memory.copy, lengths below 1024 (now and then out of bounds)
        Bytes length = expression(I32, 3) + i32(0x3FF) + Bytes{0x71};
        // memory.fill carries one memory index and memory.copy two (destination, then source),
        // hence one trailing zero here and two below.
        if (in_.chance(2)) return address() + expression(I32, 3) + length + Bytes{0xFC, 0x0B, 0x00};
        return address() + address() + length + Bytes{0xFC, 0x0A, 0x00, 0x00};
      }
      case 4:  // memory.grow by up to 3 pages
        // The result of memory.grow is dropped, so a refused growth shows up through the compared
        // memory size, not through this statement.
        return expression(I32, 3) + i32(3) + Bytes{0x71, 0x40, 0x00, 0x1A};
      case 5:  // emit: the topic at 2000 (now and then too long), the payload from the buffer
        // The operands are topic address, topic length and payload length, the last masked to 0 to
        // 127. The usual topic lengths, 0 to 7, stay within the eight bytes placed at 2000.
        return i32(2000) + (in_.chance(16) ? i32(300) : i32(static_cast<std::int32_t>(in_.below(8)))) +
               expression(I32, 3) + i32(0x7F) + Bytes{0x71} + Bytes{0x10} + leb(kEmit);
      case 6:
        if (!in_.chance(8)) return expression(type, 1) + Bytes{0x1A};
        // A panic ends the call, so it is one draw in eight of this case; otherwise whatever
        // follows would seldom run. The message length is masked to 0 to 63.
        return expression(I32, 3) + i32(0x3F) + Bytes{0x71, 0x10} + leb(kPanic);
      case 7: {  // if / else
        // 0x40 marks a block without a result, which fits because a statement leaves nothing on
        // the stack. It also makes the else arm optional.
        Bytes out = expression(I32, 1) + Bytes{0x04, 0x40} + statement(next, loops);
        if (in_.chance(2)) out += Bytes{0x05} + statement(next, loops);
        return out + Bytes{0x0B};
      }
      case 8: {  // a loop of up to 15 rounds, with a way out
        if (loops >= kLoopCounters) return statement(next, loops);
        std::uint32_t counter = counter_local(loops);
        // The counter is set each time the loop is entered, so loops that follow one another at
        // the same nesting level can share a local.
        Bytes out = i32(static_cast<std::int32_t>(1 + in_.below(15))) + Bytes{0x21} + leb(counter);
        // A block around a loop: inside both, branch target 1 leaves the block and target 0 starts
        // the next round.
        out += Bytes{0x02, 0x40, 0x03, 0x40};
        std::uint32_t inner = 1 + in_.below(3);
        for (std::uint32_t i = 0; i < inner; ++i) out += statement(next, loops + 1);
        if (in_.chance(3)) out += expression(I32, 2) + Bytes{0x0D, 0x01};  // br_if out of the block
        // Counts down, keeps the new value in the local and on the stack, and repeats while it
        // isn't zero. Starting from 3, the body runs with 3, 2 and 1, and the 0 then falls
        // through: three rounds.
        out += Bytes{0x20} + leb(counter) + i32(1) + Bytes{0x6B, 0x22} + leb(counter) + Bytes{0x0D, 0x00};
        return out + Bytes{0x0B, 0x0B};
      }
      default:
        return expression(I32, 2) + Bytes{0x10} + leb(kFirstFunction + in_.below(kFunctions)) + Bytes{0x1A};
    }
  }

  // Shared with the entry point, which goes on drawing the calls from where the module's choices
  // ended.
  Choices& in_;
};

// A copy of what one call produced and left behind. It must be a copy because later calls change
// the same memory and globals, while the V8 comparison starts after the last call.
struct Observed {
  CallResult result;
  Bytes memory;
  std::vector<std::uint64_t> globals;
};

// The call is an argument here, so it has finished before the body asks for the memory pointer; a
// pointer obtained earlier might not survive a memory.grow.
Observed observe(Sandbox& sandbox, const ContractId& id, CallResult result) {
  Observed seen;
  seen.result = std::move(result);
  const std::uint8_t* data = sandbox.memory_data(id);
  seen.memory.assign(data, data + sandbox.memory_size(id));
  seen.globals = sandbox.globals(id);
  return seen;
}

// Aborting makes libFuzzer save the input. Failures of the V8 setup, such as a job file that can't
// be written, end here as well.
[[noreturn]] void diverged(const std::string& what, const std::string& where) {
  std::fprintf(stderr, "engines disagree on %s at %s\n", what.c_str(), where.c_str());
  std::abort();
}

std::string hex(const Bytes& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// `function` counts the exports f0 to f2, not WebAssembly function indices, which start with the
// two imports.
struct Call {
  std::uint32_t function;
  Bytes argument;
  std::uint64_t gas;
};

// Runs the rewritten module under v8_host.js; one JSON line per call.
std::vector<std::string> run_in_v8(const char* node, const Bytes& wasm, const std::vector<Call>& calls) {
  MeteredModule metered;
  // Uses the same default schedule and limits as the two sandboxes; with others, the gas V8
  // reports could not match. An empty string means success.
  if (!meter_module(wasm, GasSchedule{}, Limits{}, &metered).empty()) diverged("deployment", "V8");
  GasSchedule prices;
  Limits limits;
  std::ostringstream job;
  job << "{\"wasm\":\"" << hex(metered.wasm) << "\",\"buffer\":" << metered.buffer << ",\"services\":[";
  for (std::size_t i = 0; i < metered.imported_services.size(); ++i) {
    job << (i ? "," : "") << '"' << metered.imported_services[i] << '"';
  }
  job << "],\"globals\":" << metered.state_globals.size() << ",\"global_kinds\":[";
  // Indexed by the numeric value of GlobalKind, so the order of the names has to follow that enum.
  static const char* kKinds[] = {"i32", "i64", "f32", "f64"};
  for (std::size_t i = 0; i < metered.state_globals.size(); ++i) {
    job << (i ? "," : "") << '"' << kKinds[static_cast<int>(metered.state_globals[i])] << '"';
  }
  job << "],\"prices\":{\"host_caller\":" << prices.host_caller << ",\"host_callstack\":" << prices.host_callstack
      << ",\"host_call\":" << prices.host_call << ",\"host_emit\":" << prices.host_emit
      << ",\"host_per_byte\":" << prices.host_per_byte << ",\"host_panic\":" << prices.host_panic
      << ",\"page_save\":" << prices.page_save << "},\"limits\":{\"topic\":" << limits.max_topic_bytes
      << ",\"name\":" << limits.max_function_name_bytes << "},\"calls\":[";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    job << (i ? "," : "") << "{\"export\":" << calls[i].function << ",\"argument\":\"" << hex(calls[i].argument)
        << "\",\"gas\":" << calls[i].gas << "}";
  }
  job << "]}";
  // The job travels through a file on standard input because popen() opens one direction only, and
  // here that is node's output.
  char path[] = "/tmp/tarvik-v8-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) diverged("a job file", "V8");
  std::string text = job.str();
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) diverged("a job file", "V8");
  close(fd);
  std::string command = std::string(node) + " " + TARVIK_V8_HOST + " < " + path;
  std::FILE* pipe = popen(command.c_str(), "r");
  std::vector<std::string> lines;
  std::string line;
  char chunk[65536];
  for (;;) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe);
    if (got == 0) {
      if (std::feof(pipe) || errno != EINTR) break;
      std::clearerr(pipe);  // a signal to the fuzzer's process, not the end of node's answer
      continue;
    }
    // A line may span several chunks, so `line` carries over between reads. Text after the last
    // newline is not returned and would show as a missing call.
    for (std::size_t i = 0; i < got; ++i) {
      if (chunk[i] == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += chunk[i];
      }
    }
  }
  // Waits for node to finish, so the job file is removed only after the shell and node are done
  // with it.
  int status = pclose(pipe);
  unlink(path);
  if (status != 0) diverged("running node", "V8");
  return lines;
}

// The fields of one v8_host.js line, pulled out without a JSON library (the values are plain).
std::string field(const std::string& line, const std::string& name) {
  // Searches for the name with its quotes and colon. A missing field gives an empty string, which
  // then fails the comparison with the expected outcome or data.
  std::string key = "\"" + name + "\":";
  std::size_t at = line.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  // A string value ends at the next quote, so escaped quotes are not supported.
  if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
  // Other values end at a comma or closing brace outside brackets. In
  // "events":[["74","00"]],"size":131072 the nesting count keeps the inner commas, and the whole
  // array is returned as text.
  std::size_t end = at;
  int nesting = 0;
  while (end < line.size() && (nesting > 0 || (line[end] != ',' && line[end] != '}'))) {
    if (line[end] == '[') ++nesting;
    if (line[end] == ']') --nesting;
    ++end;
  }
  return line.substr(at, end - at);
}

// A float global as JavaScript reads it: a number, and every NaN the same one. So two NaNs are
// the same here; memory and results, where V8 keeps the bits, are compared exactly.
bool same_float_bits(std::uint64_t a, std::uint64_t b, GlobalKind kind) {
  if (a == b) return true;
  // A NaN has all exponent bits set and a nonzero fraction. So 0x7FC00000 and 0xFFC00000 count as
  // equal for an f32, but infinity, 0x7F800000, equals only itself. Integer globals get false here
  // and must match exactly.
  auto nan = [&](std::uint64_t bits) {
    if (kind == GlobalKind::F32) return (bits & 0x7F800000) == 0x7F800000 && (bits & 0x7FFFFF) != 0;
    if (kind == GlobalKind::F64) {
      return (bits & 0x7FF0000000000000) == 0x7FF0000000000000 && (bits & 0xFFFFFFFFFFFFF) != 0;
    }
    return false;
  };
  return nan(a) && nan(b);
}

// Counts comparisons: a call checked between the sandboxes and again under V8 adds two.
std::atomic<std::uint64_t> compared{0};

void report() {
  if (std::getenv("TARVIK_FUZZ_REPORT") != nullptr) {
    std::fprintf(stderr, "engine_diff_fuzz: %llu calls compared\n", static_cast<unsigned long long>(compared.load()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Choices in(data, size);
  Generator generator(in);
  const Bytes wasm = generator.module();
  std::vector<Call> calls;
  std::uint32_t count = 4 + in.below(12);
  for (std::uint32_t i = 0; i < count; ++i) {
    Call call;
    call.function = in.below(kFunctions);
    // A quarter of the arguments are 70000 bytes long, more than one 65536-byte page; the rest
    // have 0 to 63. Each argument repeats a single byte.
    call.argument.assign(in.below(4) == 0 ? 70000 : in.below(64), static_cast<std::uint8_t>(in.below(256)));
    // One call in three gets a small limit, never zero, so that execution can stop partway and
    // both engines must stop at the same point with the same state.
    call.gas = in.chance(3) ? 1 + in.below(5000) : 300000;
    calls.push_back(std::move(call));
  }

  const ContractId id = [] {
    ContractId fixed{};
    fixed[0] = 0xD1;
    return fixed;
  }();
  // Each engine has its own sandbox, so state builds up separately, and an effect that differs in
  // one call can still surface in a later one.
  Sandbox interp(GasSchedule{}, Limits{}, EngineKind::Interp);
  Sandbox aot(GasSchedule{}, Limits{}, EngineKind::Aot);
  std::string deployed_interp = interp.deploy_wasm(id, wasm);
  std::string deployed_aot = aot.deploy_wasm(id, wasm);
  // Every generated module is meant to deploy, so a refusal is reported even when both engines
  // refuse with the same message.
  if (!deployed_interp.empty() || !deployed_aot.empty()) {
    diverged("deployment (" + deployed_interp + " / " + deployed_aot + ")", "a generated module the host accepts");
  }
  std::vector<Observed> seen;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    std::string name = "f" + std::to_string(call.function);
    std::string where = "call " + std::to_string(i) + " of " + name;
    Observed a = observe(interp, id, interp.call(Origin::none(), id, name, call.argument, call.gas));
    Observed b = observe(aot, id, aot.call(Origin::none(), id, name, call.argument, call.gas));
    // Checked from coarse to fine, so the report names the outcome before the differences in data,
    // gas or memory that follow from it.
    if (a.result.outcome != b.result.outcome) diverged("the outcome", where);
    if (a.result.data != b.result.data)
      diverged("the result (" + hex(a.result.data) + " / " + hex(b.result.data) + ")", where);
    if (a.result.gas_used != b.result.gas_used) {
      diverged("gas (" + std::to_string(a.result.gas_used) + " / " + std::to_string(b.result.gas_used) + ")", where);
    }
    if (a.result.events.size() != b.result.events.size()) diverged("the events", where);
    for (std::size_t e = 0; e < a.result.events.size(); ++e) {
      if (a.result.events[e].topic != b.result.events[e].topic ||
          a.result.events[e].payload != b.result.events[e].payload) {
        diverged("an event", where);
      }
    }
    if (a.memory != b.memory) diverged("memory", where);
    // Between the sandboxes globals are compared bit for bit, NaN payloads included; the looser
    // rule applies to V8 alone.
    if (a.globals != b.globals) diverged("globals", where);
    // The band is gas / 5000, capped at 63. With outcome value 1 and 12000 gas the index is 1 * 64
    // + 2 = 66.
    outcome_counters[static_cast<int>(a.result.outcome) * 64 + std::min<std::uint64_t>(a.result.gas_used / 5000, 63)]++;
    ++compared;
    // Only the interpreter's observation is kept: the checks above have shown that the other
    // engine's is the same.
    seen.push_back(std::move(a));
  }

  if (const char* node = std::getenv("TARVIK_FUZZ_V8"); node != nullptr && *node != '\0') {
    MeteredModule metered;
    // Metered again here for the kinds of the globals, which same_float_bits() needs.
    meter_module(wasm, GasSchedule{}, Limits{}, &metered);
    std::vector<std::string> lines = run_in_v8(node, wasm, calls);
    if (lines.size() != calls.size()) diverged("the number of calls", "V8");
    // Indexed by the numeric value of the outcome, and spelled as v8_host.js prints it.
    static const char* kOutcomes[] = {"Ok", "Panic", "OutOfGas", "DoesNotExist"};
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Observed& ours = seen[i];
      const std::string& line = lines[i];
      std::string where = "call " + std::to_string(i) + " under V8";
      if (field(line, "outcome") != kOutcomes[static_cast<int>(ours.result.outcome)])
        diverged("the outcome: " + line, where);
      std::string data = field(line, "data");
      // Replaces V8's text only when the sandbox reported one of the two matching traps; any other
      // message still counts as a divergence.
      if (data == hex(text_bytes("trap: float unrepresentable in integer range")) &&
          (ours.result.data == text_bytes("trap: invalid conversion to integer") ||
           ours.result.data == text_bytes("trap: integer overflow"))) {
        data = hex(ours.result.data);  // V8 does not tell the two apart
      }
      if (data != hex(ours.result.data)) diverged("the result: " + line, where);
      if (field(line, "gas") != std::to_string(ours.result.gas_used)) diverged("gas: " + line, where);
      if (std::stoul(field(line, "size")) != ours.memory.size()) diverged("the memory size", where);
      // The host script sends a digest instead of the memory, so a mismatch tells that the
      // contents differ but not where.
      if (field(line, "memory") != sha256_hex(ours.memory.data(), ours.memory.size())) diverged("memory", where);
      std::string globals = field(line, "globals");
      std::vector<std::uint64_t> theirs;
      // The values arrive as quoted decimals, because a JavaScript number can't hold every 64-bit
      // integer. Each round reads from one quote to the next and continues behind it.
      for (std::size_t at = 0; (at = globals.find('"', at)) != std::string::npos;) {
        std::size_t end = globals.find('"', at + 1);
        theirs.push_back(std::stoull(globals.substr(at + 1, end - at - 1)));
        at = end + 1;
      }
      if (theirs.size() != ours.globals.size()) diverged("the globals", where);
      for (std::size_t g = 0; g < theirs.size(); ++g) {
        if (!same_float_bits(theirs[g], ours.globals[g], metered.state_globals[g]))
          diverged("global " + std::to_string(g) + " (" + std::to_string(ours.globals[g]) + " / " +
                       std::to_string(theirs[g]) + ")",
                   where);
      }
      std::string events = field(line, "events");
      // Events are compared as text, so v8_host.js must write them exactly like this: no spaces,
      // lowercase hex, topic before payload, as in [["746f","00"]].
      std::string expected = "[";
      for (std::size_t e = 0; e < ours.result.events.size(); ++e) {
        const Event& event = ours.result.events[e];
        expected += std::string(e ? "," : "") + "[\"" + hex(Bytes(event.topic.begin(), event.topic.end())) + "\",\"" +
                    hex(event.payload) + "\"]";
      }
      if (events != expected + "]") diverged("the events: " + line, where);
      ++compared;
      if (field(line, "lost") == "true") break;  // V8's state is no longer the sandbox's
    }
  }
  return 0;
}
