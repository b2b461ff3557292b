/*
 * Assembles WebAssembly modules from raw bytes that press on a host's limits, and pairs each with
 * the result the host must give. Small encoders produce single instructions, larger functions join
 * them into bodies, and ModuleBuilder wraps these into a module. The table at the end is built
 * once, on first use; a row stores a function that makes the module, so the large ones take no
 * memory until that function is called. A row expects either a refusal at deployment, or an
 * outcome and message from calling one export with a given argument and gas limit.
 */
#include "tests/sandbox/hostile_modules.hpp"

#include "tests/sandbox/module_builder.hpp"
#include "tests/sandbox/test_support.hpp"

namespace tarvik::sandbox::testing {

namespace {

// A few instructions, as bytes.
Bytes i32_const(std::int64_t value) { return Bytes{0x41} + sleb(value); }
// Indices go through `leb`, while `i32_const` needs `sleb` because wasm reads constants as signed.
// A constant 64 written as the single byte 0x40 would be read back as -64.
Bytes local_get(std::uint32_t index) { return Bytes{0x20} + leb(index); }
Bytes local_set(std::uint32_t index) { return Bytes{0x21} + leb(index); }
Bytes call(std::uint32_t function) { return Bytes{0x10} + leb(function); }
// 0x02 is the alignment as a power of two, so 4 bytes. The address is taken from the stack and the
// offset added to it; a store expects the address below the value.
Bytes i32_load(std::uint32_t offset) { return Bytes{0x28, 0x02} + leb(offset); }
Bytes i32_store(std::uint32_t offset) { return Bytes{0x36, 0x02} + leb(offset); }
Bytes repeat(const Bytes& part, std::size_t times) {
  Bytes out;
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}
const Bytes kEnd = {0x0B};
const Bytes kDrop = {0x1A};
const Bytes kMemoryCopy = {0xFC, 0x0A, 0x00, 0x00};
const Bytes kMemoryFill = {0xFC, 0x0B, 0x00};
// Leaves the old size in pages on the stack, or -1 when the memory cannot grow, so the code after
// it must use or drop that value.
const Bytes kMemoryGrow = {0x40, 0x00};

Bytes returning_zero() {
  ModuleBuilder module;
  module.callable("run", {}, i32_const(0));
  return module.bytes();
}

// f(n): n == 0 ? 0 : f(n - 1) mixed with `locals` i64 locals loaded from memory before the
// call, so that all of them live across it (the compiled frame holds them all).
Bytes recursion_with_locals(std::uint32_t locals) {
  ModuleBuilder module;
  std::uint32_t type = module.type({kI32}, {kI32});
  // `call(f)` is written before the function exists, so this index is right only while `f` is the
  // first function added and nothing is imported.
  std::uint32_t f = 0;  // the first function: no imports
  // A store at every level: the compiler cannot know what a level leaves in memory.
  Bytes body = local_get(0) + Bytes{0x45, 0x04, kI32} + i32_const(0) + Bytes{0x05} + i32_const(65536) + local_get(0) +
               i32_store(0);
  // Local 0 is the parameter, so the declared ones start at 1. Local i is read from address 8 * i;
  // for 2048 locals the last read ends at 16392, well below the store at 65536.
  for (std::uint32_t i = 1; i <= locals; ++i) {
    body += i32_const(0) + Bytes{0x29, 0x03} + leb(8 * i) + local_set(i);  // i64.load: the call may change it
  }
  body += local_get(0) + i32_const(1) + Bytes{0x6B} + call(f);
  // acc = (acc ^ local) * 3 in order: nothing of it can be worked out before the call.
  body += Bytes{0xAD};
  // For each local: xor, push the constant 3, multiply, all in 64 bits. The call's result was
  // widened before this loop and is cut back to 32 bits after it.
  for (std::uint32_t i = 1; i <= locals; ++i) body += local_get(i) + Bytes{0x85, 0x42, 0x03, 0x7E};
  body += Bytes{0xA7};
  // Closes the if/else, whose two arms each leave one i32, not the function itself.
  body += kEnd;
  module.function(type, {{locals, kI64}}, body);
  // The 4 pushed first waits under the call as the address for the final store. The depth n is
  // read from address 0, and the result of `f(n)` goes to address 4.
  module.callable("run", {}, i32_const(4) + i32_const(0) + i32_load(0) + call(f) + i32_store(0) + i32_const(0));
  return module.bytes();
}

Bytes with_service_call(const std::string& service, std::uint32_t pages, const Bytes& arguments) {
  ModuleBuilder module;
  std::uint32_t imported = module.import_service(service);
  module.memory(pages);
  Bytes code = arguments + call(imported);
  // `c` leaves a result on the stack and the other services used here do not. Without the drop the
  // body would end with two values instead of one.
  if (service == "c") code += kDrop;
  module.callable("run", {}, code + i32_const(0));
  return module.bytes();
}

// "dig": argument [own id][u32 level][u32 fail][u32 emit]; writes a byte into each of 128
// pages, then calls itself one level deeper up to level 60; then, when `emit` is set, emits the
// whole buffer (every level's event is handed up through all the levels above it); at level 0
// traps afterwards when `fail` is set.
Bytes reentrant_pages() {
  ModuleBuilder module;
  std::uint32_t c = module.import_service("c");
  std::uint32_t emit = module.import_service("emit");
  module.memory(32);
  // The id copied to 70000 takes 32 bytes and ends before this name at 70040. Both lie above the
  // first 65536 bytes, where the argument is.
  module.data(70040, Bytes{'d', 'i', 'g'});
  // locals: 1 level, 2 i, 3 emit
  Bytes code = i32_const(70000) + i32_const(0) + i32_const(32) + kMemoryCopy;
  // Level and emit are kept in locals because the nested call works on the same memory and
  // overwrites the argument, while locals belong to one activation.
  code += i32_const(0) + i32_load(32) + local_set(1) + i32_const(0) + i32_load(40) + local_set(3);
  // A block around a loop: branch depth 1 leaves both once i reaches 128, and depth 0 at the end
  // of the body starts the next round.
  code += Bytes{0x02, 0x40, 0x03, 0x40} + local_get(2) + i32_const(128) + Bytes{0x4F, 0x0D, 0x01};  // br_if out
  // Stores the level at 1048576 + i * 4096. The last address, for i = 127, is 1568768, inside the
  // 2097152 bytes of 32 pages.
  code += i32_const(1048576) + local_get(2) + i32_const(4096) + Bytes{0x6C, 0x6A} + local_get(1) +
          Bytes{0x3A, 0x00, 0x00};  // i32.store8
  code += local_get(2) + i32_const(1) + Bytes{0x6A} + local_set(2) + Bytes{0x0C, 0x00} + kEnd + kEnd;
  // Levels 0 to 59 call on and level 60 does not, which makes 61 activations.
  code += local_get(1) + i32_const(60) + Bytes{0x49, 0x04, 0x40};  // if level < 60
  code += i32_const(0) + local_get(1) + i32_const(1) + Bytes{0x6A} + i32_store(32);
  // The argument is 44 bytes: the 32-byte id and three words. Only the level was changed in place,
  // so fail and emit reach the next level as they are. The last operand is a gas limit of 0, and
  // the call's result is dropped.
  code += i32_const(70000) + i32_const(70040) + i32_const(3) + i32_const(44) + Bytes{0x42, 0x00} + call(c) + kDrop;
  code += kEnd;
  code += local_get(3) + Bytes{0x04, 0x40} + i32_const(70040) + i32_const(3) + i32_const(65536) + call(emit) + kEnd;
  // The `and` is bitwise and the level test gives 0 or 1, so `fail` must have its lowest bit set:
  // 1 traps, 2 would not.
  code += local_get(1) + Bytes{0x45} + i32_const(0) + i32_load(36) + Bytes{0x71, 0x04, 0x40, 0x00} + kEnd;
  module.callable("dig", {{3, kI32}}, code + i32_const(0));
  return module.bytes();
}

Bytes nan_results() {
  ModuleBuilder module;
  Bytes code;
  code += i32_const(0) + Bytes{0x43, 0, 0, 0, 0, 0x43, 0, 0, 0, 0, 0x95, 0x38, 0x02, 0x00};  // 0 / 0
  // WebAssembly leaves the sign and payload bits of such a NaN open, so hosts may differ in the
  // bytes stored unless they fix them. The 8-byte store at offset 4 is allowed, as alignment is
  // only a hint.
  code += i32_const(0) + Bytes{0x44, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF, 0x9F, 0x39, 0x03, 0x04};  // sqrt(-1)
  code += i32_const(0) + Bytes{0x43, 0x01, 0x00, 0xA0, 0x7F, 0x43, 0, 0, 0x80, 0x3F, 0x92, 0x38, 0x02, 0x0C};
  // 16 is the number of bytes written: 4 at 0, 8 at 4 and 4 at 12.
  module.callable("run", {}, code + i32_const(16));  // a signalling NaN + 1
  return module.bytes();
}

Bytes u32s(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t value : values) out += u32_bytes(value);
  return out;
}

}  // namespace

ContractId hostile_id() { return contract_id(0xEE); }

const std::vector<HostileModule>& hostile_modules() {
  static const std::vector<HostileModule> modules = [] {
    std::vector<HostileModule> rows;
    auto refused = [&](const char* name, std::function<Bytes()> make, std::string refusal) {
      HostileModule row;
      row.name = name;
      row.make = std::move(make);
      row.refusal = std::move(refusal);
      rows.push_back(row);
    };
    auto runs = [&](const char* name, std::function<Bytes()> make, Bytes argument, std::uint64_t gas, Outcome outcome,
                    std::string message, const char* function = "run") {
      HostileModule row;
      row.name = name;
      row.make = std::move(make);
      row.function = function;
      row.argument = std::move(argument);
      row.gas_limit = gas;
      row.outcome = outcome;
      row.message = std::move(message);
      rows.push_back(row);
    };

    refused(
        "16 000 nested blocks",
        [] {
          ModuleBuilder module;
          // Opens and ends are balanced, so the depth is the only thing wrong with the body.
          module.callable("run", {}, repeat({0x02, 0x40}, 16000) + repeat(kEnd, 16000) + i32_const(0));
          return module.bytes();
        },
        "the module exceeds the host's limit of 1024 nested blocks, loops and ifs in function 0");
    refused(
        "a table of 2^32 - 1 entries",
        [] {
          ModuleBuilder module;
          module.table(0xFFFFFFFF);
          module.callable("run", {}, i32_const(0));
          return module.bytes();
        },
        "the module exceeds the host's limit of 65536 entries in a table");
    refused(
        "5 000 000 locals in one function",
        [] {
          ModuleBuilder module;
          // Locals are declared as a count and a type, so this module is a few bytes long however
          // many it asks for.
          module.callable("run", {{5000000, kI32}}, i32_const(0));
          return module.bytes();
        },
        "the module exceeds the host's limit of 4096 locals in function 0");
    refused(
        "17 functions of 4 000 locals",
        [] {
          ModuleBuilder module;
          std::uint32_t type = module.type({}, {});
          // 4000 is within the 4096 allowed to one function, but 17 * 4000 = 68000 passes the
          // total of 65536; 16 functions would make 64000.
          for (int i = 0; i < 17; ++i) module.function(type, {{4000, kI64}}, {});
          module.callable("run", {}, i32_const(0));
          return module.bytes();
        },
        "the module exceeds the host's limit of 65536 locals in all functions together");
    refused(
        "a br_table of 1 000 000 targets",
        [] {
          ModuleBuilder module;
          Bytes targets = Bytes{0x0E} + leb(1000000) + Bytes(1000000, 0x00) + Bytes{0x00};
          module.callable("run", {}, Bytes{0x02, 0x40} + local_get(0) + targets + kEnd + i32_const(0));
          return module.bytes();
        },
        "the module exceeds the host's limit of 16384 targets of a br_table in function 0");
    refused(
        "50 000 functions",
        [] {
          ModuleBuilder module;
          std::uint32_t type = module.type({}, {});
          for (int i = 0; i < 50000; ++i) module.function(type, {}, {});
          module.callable("run", {}, i32_const(0));
          return module.bytes();
        },
        "the module exceeds the host's limit of 10000 functions");
    refused(
        "100 000 globals",
        [] {
          ModuleBuilder module;
          for (int i = 0; i < 100000; ++i) module.global(kI32);
          module.callable("run", {}, i32_const(0));
          return module.bytes();
        },
        "the module exceeds the host's limit of 1024 globals");
    refused(
        "a module of 1.2 MB",
        [] {
          ModuleBuilder module;
          module.memory(32);
          // The data fits in 32 pages, so size alone is at fault. The message names the exact
          // length, 75 bytes more than the data, and changes with anything added to the module.
          module.data(0, Bytes(1200000, 0x5A));
          module.callable("run", {}, i32_const(0));
          return module.bytes();
        },
        "the module exceeds the host's limit of 1048576 bytes (it has 1200075)");
    refused(
        "an element segment past its table",
        [] {
          ModuleBuilder module;
          module.table(2);
          std::uint32_t run = module.callable("run", {}, i32_const(0));
          // Three entries from index 1 need four places and the table has two.
          module.elements(1, {run, run, run});
          return module.bytes();
        },
        "element segment 0 (3 entries) does not fit in table 0 of 2 entries");
    refused(
        "a data segment past the memory",
        [] {
          ModuleBuilder module;
          // Starts inside the memory and ends at 131080, 8 bytes past it.
          module.data(131070, Bytes(10, 1));
          module.callable("run", {}, i32_const(0));
          return module.bytes();
        },
        "data segment 0 (10 bytes) does not fit in the initial memory of 131072 bytes");

    // Starting from 1000 and going down to 0 gives 1001 activations. At 1100 * 8 = 8800 bytes of
    // locals each, they hold about 8.8 MB at the deepest point.
    runs(
        "recursion 1 001 deep with 1 100 live locals", [] { return recursion_with_locals(1100); }, u32s({1000}), 0,
        Outcome::Ok, "");
    // At default prices a level costs about 16 400 gas, so 5000 levels need some 82 million. The
    // limit of 100 million covers that, and the depth is what ends the call, not the gas.
    runs(
        "recursion past the depth limit with 2 048 live locals", [] { return recursion_with_locals(2048); },
        u32s({5000}), 100000000, Outcome::Panic, "trap: call stack exhausted");
    // 256 pages are exactly 16 MiB, so the topic lies wholly in memory and only its length can be
    // refused.
    runs(
        "an emit topic of 16 MiB",
        [] { return with_service_call("emit", 256, i32_const(0) + i32_const(16 << 20) + i32_const(0)); }, {}, 0,
        Outcome::Panic, "trap: emit: the topic is longer than the host's limit");
    runs(
        "an emit payload length of 2^32 - 1",
        [] { return with_service_call("emit", 2, i32_const(0) + i32_const(4) + i32_const(-1)); }, {}, 0, Outcome::Panic,
        "trap: emit: the payload length exceeds the 65536-byte buffer");
    runs(
        "a function name of 16 MiB for c",
        [] {
          return with_service_call("c", 256,
                                   i32_const(0) + i32_const(0) + i32_const(16 << 20) + i32_const(0) + Bytes{0x42, 0});
        },
        {}, 0, Outcome::Panic, "trap: c: the function name is longer than the host's limit");
    runs(
        "memory grown to the cap, then a panic",
        [] {
          ModuleBuilder module;
          std::uint32_t panic = module.import_service("panic");
          // Together with the 2 pages the module starts with, this makes 4096 pages or 268435456
          // bytes. If the growth failed, the store at 268435452 would trap and the message would
          // not be "boom".
          Bytes code = i32_const(4094) + kMemoryGrow + kDrop;
          code += i32_const(268435452) + i32_const(7) + i32_store(0);  // the last word of the last page
          code += i32_const(0) + i32_const(0x6D6F6F62) + i32_store(0) + i32_const(4) + call(panic);
          module.callable("run", {}, code + i32_const(0));
          return module.bytes();
        },
        {}, 0, Outcome::Panic, "boom");
    runs(
        "memory.grow past the cap",
        [] {
          ModuleBuilder module;
          // The 0 pushed first is the address for the store. A refused growth is not a trap: it
          // yields -1, which is stored there, and the call still ends with Ok.
          module.callable("run", {}, i32_const(0) + i32_const(5000) + kMemoryGrow + i32_store(0) + i32_const(4));
          return module.bytes();
        },
        {}, 0, Outcome::Ok, "");
    runs(
        "a memory.fill of 16 MiB its gas cannot pay for",
        [] {
          ModuleBuilder module;
          module.memory(256);
          // The range fits the 256 pages, so it cannot fail on bounds. It has 2 097 152 blocks of
          // eight bytes, beyond the limit even at one gas each.
          module.callable("run", {}, i32_const(0) + i32_const(1) + i32_const(16 << 20) + kMemoryFill + i32_const(0));
          return module.bytes();
        },
        {}, 1000000, Outcome::OutOfGas, "");
    runs(
        "an endless loop",
        [] {
          ModuleBuilder module;
          // The constant after the loop is not reached, but validation needs it because the
          // function must end with an i32.
          module.callable("run", {}, Bytes{0x03, 0x40, 0x0C, 0x00} + kEnd + i32_const(0));
          return module.bytes();
        },
        {}, 1000000, Outcome::OutOfGas, "");
    runs("61 re-entrant calls writing 128 pages each", reentrant_pages, u32s({0, 0, 0}), 0, Outcome::Ok, "", "dig");
    // The argument above holds only level, fail and emit; this flag marks that the contract's own
    // id has to come before them. It applies to the row added last, so it must directly follow its
    // `runs`.
    rows.back().pass_own_id = true;
    runs("the same, then a trap at the top", reentrant_pages, u32s({0, 1, 0}), 0, Outcome::Panic,
         "trap: unreachable executed", "dig");
    rows.back().pass_own_id = true;
    // 61 payloads of 65536 bytes come to 3 997 696 bytes of events held for one outer call.
    runs("61 re-entrant calls each emitting 64 KiB", reentrant_pages, u32s({0, 0, 1}), 0, Outcome::Ok, "", "dig");
    rows.back().pass_own_id = true;
    runs("NaN results", nan_results, {}, 0, Outcome::Ok, "");
    runs("a module that needs nothing unusual", returning_zero, {}, 0, Outcome::Ok, "");
    return rows;
  }();
  return modules;
}

}  // namespace tarvik::sandbox::testing
