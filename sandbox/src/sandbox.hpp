// The local contract host: runs real wasm modules (and native C++ contracts) under
// deterministic gas metering, keeps each module's linear memory between calls, discards
// every change of a call that aborts, routes inter-contract calls and records events.
//
// This header is plain C++17 on purpose: the engine's wabt-facing code is compiled as C++17.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/contract_id.hpp"

namespace tarvik::sandbox {

using ::tarvik::Bytes;
using ContractId = ::tarvik::ContractId;

// The contract through which external transactions reach contracts: 0x01 then 31 zeros.
ContractId entry_contract();
// Parses 64 hex digits; nullopt on anything else.
std::optional<ContractId> parse_contract_id(std::string_view hex);
std::string to_hex(const std::uint8_t* data, std::size_t size);
// The value of one hex digit (either case), or -1.
int hex_digit(char c);
inline std::string to_hex(const ContractId& id) { return to_hex(id.data(), id.size()); }

// Gas schedule: what each unit of work costs, charged before the work is done. The injected
// metering charges the module's own work (instructions, declared locals, bulk lengths, grown
// pages); the host charges its services and the pages a call saves for rollback. See README.md.
struct GasSchedule {
  std::uint64_t instruction = 1;         // every executed instruction (`else` and `end` are none)
  std::uint64_t local = 1;               // per declared local (not parameter), on entering its function
  std::uint64_t bulk_base = 1;           // memory.copy/fill/init, instead of `instruction`...
  std::uint64_t bulk_per_8_bytes = 1;    // ...plus this per started 8 bytes of length
  std::uint64_t memory_grow_page = 512;  // per page memory.grow asks for, besides `instruction`
  std::uint64_t page_save = 32;          // per 4 KiB page a call writes first (saved for rollback)
  std::uint64_t host_caller = 50;
  std::uint64_t host_callstack = 50;  // plus `host_per_32_bytes` per entry written
  std::uint64_t host_call = 1000;     // `c`, plus `host_per_byte` per name byte, before the callee's own use
  std::uint64_t host_emit = 200;      // plus `host_per_byte` per topic and payload byte
  std::uint64_t host_per_32_bytes = 4;
  std::uint64_t host_per_byte = 1;
  std::uint64_t host_panic = 0;
};

// What a module may declare, checked on its bytes before anything else is done with them:
// a module beyond one of them is refused at deployment with a message naming the limit. They lie
// well above what compiled contracts need (the registry: 20 KB, 159 functions, at most 17 locals
// in a function, blocks nested 12 deep, 4 globals, a 26-entry table) and keep every pass over a
// module, and its compilation, short and shallow.
struct ModuleLimits {
  std::uint32_t max_module_bytes = 1 << 20;
  std::uint32_t max_functions = 10000;  // imported and defined
  std::uint32_t max_locals_per_function = 4096;
  std::uint32_t max_locals = 65536;  // declared locals of all functions together
  std::uint32_t max_globals = 1024;
  std::uint32_t max_table_entries = 65536;    // initial size of each table
  std::uint32_t max_data_bytes = 1 << 20;     // all data segments together
  std::uint32_t max_element_entries = 65536;  // all element segments together
  std::uint32_t max_nesting = 1024;           // blocks, loops and ifs inside one another
  std::uint32_t max_br_table_targets = 16384;
};

struct Limits {
  // As much linear memory per module as wasm32 addresses, less the last page (memory sizes are
  // 32-bit numbers). Only what a module grows into is ever touched.
  std::uint32_t max_memory_pages = 65535;
  std::uint32_t max_call_depth = 64;            // nested inter-contract calls
  std::uint32_t max_topic_bytes = 256;          // `emit`'s topic
  std::uint32_t max_function_name_bytes = 256;  // the function name `c` is given
  ModuleLimits module;
};

// The gas limit of a call that names none (0). One figure for the library and the tool.
inline constexpr std::uint64_t kDefaultGasLimit = 20'000'000;
// The largest gas limit honoured (the counter is a signed 64-bit number); a larger one is refused.
inline constexpr std::uint64_t kMaxGasLimit = 0x7FFF'FFFF'FFFF'FFFF;

// What happened to a call. The codes mirror the host's inter-contract error codes.
enum class Outcome {
  Ok,            // the export returned; `data` is its result
  Panic,         // the contract called `panic`, or trapped; `data` is the message
  OutOfGas,      // the gas limit ran out
  DoesNotExist,  // no contract under that id, or no such export
};
std::string_view outcome_name(Outcome);

struct Event {
  ContractId source;  // the contract that emitted it
  std::string topic;
  Bytes payload;
};

struct CallResult {
  Outcome outcome = Outcome::Ok;
  Bytes data;                  // the result bytes (Ok) or the abort message (Panic)
  std::uint64_t gas_used = 0;  // everything charged to this call, nested calls included
  std::vector<Event> events;   // events of the call (nested ones included); empty unless Ok
};

// Who calls. `chain` is the call stack as the callee sees it, nearest caller first: entry 0
// is the immediate caller, entry 1 the contract that called it, and so on. An empty chain
// is a call without a calling contract (`caller` answers 0).
struct Origin {
  std::vector<ContractId> chain;
  static Origin none() { return {}; }
  static Origin contract(const ContractId& id) { return Origin{{id}}; }
};

class Sandbox;

// The host services as a native contract sees them.
class NativeHost {
 public:
  virtual ~NativeHost() = default;
  virtual const Origin& origin() const = 0;
  virtual const ContractId& self() const = 0;
  // Calls another contract from inside this native contract (same rules as `c`).
  virtual CallResult call(const ContractId& target, std::string_view function, const Bytes& argument,
                          std::uint64_t gas_limit) = 0;
  virtual void emit(std::string_view topic, const Bytes& payload) = 0;
};

// A contract written in C++, living next to the wasm modules. Its answer is returned as the
// call's result; `outcome` other than Ok reports the matching failure to the caller. A native
// may also hand back any raw code with `raw_code` (to exercise codes the host never produces).
//
// A wasm caller's buffer holds 65536 bytes. A longer answer (or Panic message) is cut to what
// fits, but `c` still returns its true length (for a message: the u32 length prefix holds the
// true length), so that a module's own bound checks can be exercised.
struct NativeAnswer {
  Outcome outcome = Outcome::Ok;
  Bytes data;
  // Instead of `data` when set: `held_size` bytes the native holds ready and leaves unchanged
  // until it is called again (a hub's answer for a name), copied by the host where `data` is
  // taken over: an answer then costs no allocation.
  const std::uint8_t* held = nullptr;
  std::size_t held_size = 0;
  // Gas the native claims to have used; also when it reports OutOfGas (only a claim above the
  // limit spends the whole limit).
  std::uint64_t gas = 0;
  // When set, `c` returns exactly this code and copies `data` verbatim into the caller's buffer
  // (a code >= 0 counts as success, a negative one as failure). A caller that is not wasm sees
  // -1, -2 and -3 as Panic, OutOfGas and DoesNotExist, other negative codes as Panic.
  std::optional<std::int32_t> raw_code;
};

class NativeContract {
 public:
  virtual ~NativeContract() = default;
  virtual NativeAnswer call(NativeHost& host, std::string_view function, const Bytes& argument) = 0;
};

// Observes memory changes of wasm contracts, for persistence: called once per successful
// top-level call with the 4 KiB chunks (by index into linear memory) that the call changed.
// Memory that the call grew counts as zero before it, so only its non-zero chunks are listed.
// A contract deployed in that step (every deployment reports, with or without `init`) lists
// every non-zero chunk. Contracts whose memory and globals did not change are left out.
struct MemoryDelta {
  ContractId contract;
  std::uint32_t memory_bytes = 0;             // size of linear memory after the call
  std::vector<std::uint32_t> changed_chunks;  // 4096-byte chunks, ascending
  std::vector<std::uint64_t> globals;         // the mutable globals after the call (see `globals`)
};

// Which engine runs the wasm modules: wabt's interpreter, or ahead of time: the module turned
// into C by wasm2c and built with the system C compiler into a shared object, cached by the
// module's hash (under $TARVIK_AOT_CACHE, else $XDG_CACHE_HOME/tarvik, else ~/.cache/tarvik).
// Both run the same rewritten module: results, gas, traps and memory agree.
enum class EngineKind { Interp, Aot };
// "interp" or "aot"; nullopt on anything else.
std::optional<EngineKind> parse_engine(std::string_view name);
std::string_view engine_name(EngineKind kind);

// One host service as a wasm contract used it, for call traces.
struct HostCall {
  std::string_view service;     // "caller", "callstack", "c", "emit" or "panic"
  std::uint64_t price = 0;      // what the service itself cost (for `c`: before the callee's gas)
  std::vector<ContractId> ids;  // caller: the caller (empty: none); callstack: its entries
  std::string_view topic;       // emit
  Bytes data;                   // emit: the payload; panic: the message
};

// Watches calls as they run: every call as it starts and ends, nested ones inside, and each
// host service in between. A `c` service is reported before the callee's call starts.
class CallTracer {
 public:
  virtual ~CallTracer() = default;
  virtual void enter(const ContractId& target, std::string_view function, const Bytes& argument,
                     std::uint64_t gas_limit) = 0;
  virtual void host(const HostCall& call) = 0;
  virtual void leave(Outcome outcome, const Bytes& data, std::uint64_t gas_used) = 0;
};

// Attributes a wasm contract's gas to its functions, for gas profiles. While one is set every
// executed instruction is traced, which is slow: it is for profiling runs only.
class GasProfiler {
 public:
  virtual ~GasProfiler() = default;
  // `stack` holds function indices of the deployed module (imports first) from the export down
  // to the running function; `gas` is what was charged while it ran since the previous report:
  // its instructions, and the host services and contracts it called.
  virtual void charge(const ContractId& contract, const std::vector<std::uint32_t>& stack, std::uint64_t gas) = 0;
};

// A place in a wasm module where coverage is counted: the instruction that a probe stands
// before, at `offset` from the start of the code section's contents (the addresses DWARF line
// tables use), in function `function` (an index of the module's function space, imports first).
struct CoverageProbe {
  enum class Kind : std::uint8_t {
    Line,             // an instruction that the line table names
    FunctionEntry,    // the first instruction of a function
    IfReached,        // an `if`, its condition evaluated
    IfThen,           // the first instruction of that `if`'s then-arm (the else-arm: reached - then)
    BrIfReached,      // a `br_if`, its condition evaluated
    BrIfFallthrough,  // the instruction after it (taken: reached - fallthrough)
  };
  Kind kind;
  std::uint32_t offset;
  std::uint32_t function;
};

// Counts how often the wasm modules deployed while it is set reach each of their probes
// (coverage.cpp injects them beside the metering; they cost no gas). Both engines run the same
// probes, so they count the same.
class CoverageRecorder {
 public:
  virtual ~CoverageRecorder() = default;
  // The offsets (as in CoverageProbe) that get a line probe, wherever an instruction starts.
  virtual const std::vector<std::uint32_t>& line_offsets() const = 0;
  // At deployment: the probes of the module, numbered by their place in `probes`.
  virtual void placed(const ContractId& contract, const std::vector<CoverageProbe>& probes) = 0;
  virtual void reached(const ContractId& contract, std::uint32_t probe) = 0;
};

// A memory to restore a contract with: `size` bytes at `bytes`. When `fd` is an open file
// holding the same bytes from `offset` (a multiple of 4096) and left unchanged while the contract
// lives, an engine whose memory is its own (the compiled one) maps them copy-on-write instead of
// copying; the interpreter's memory is wabt's vector, so it copies.
struct MemorySource {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  int fd = -1;
  std::uint64_t offset = 0;
};

class Sandbox {
 public:
  explicit Sandbox(GasSchedule gas = {}, Limits limits = {}, EngineKind engine = EngineKind::Interp);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Loads, meters and instantiates a module under `id` (with the aot engine, a module not seen
  // before is compiled first: seconds, once). When `init_argument` is given, the
  // module's `init` export runs with it in the same step: the deployment fails as a whole
  // (nothing is deployed) if `init` aborts. Returns an error text, empty on success.
  std::string deploy_wasm(const ContractId& id, const Bytes& wasm,
                          const std::optional<Bytes>& init_argument = std::nullopt,
                          const Origin& init_origin = Origin::none());
  // A saved contract back under `id`: `wasm` deployed without `init`, then given the memory and
  // globals it was saved with, as deploy_wasm then restore would do, but with the memory written
  // once: the engine does not first fill a memory with the module's data only to replace it.
  // Nothing is deployed when either step fails; `memory_refused`, when given, tells the restore's
  // refusal from the deployment's (`mapped`: as for restore). Returns an error text, empty on
  // success.
  std::string deploy_saved(const ContractId& id, const Bytes& wasm, const MemorySource& memory,
                           const std::vector<std::uint64_t>& globals, bool* mapped = nullptr,
                           bool* memory_refused = nullptr);
  // Installs (or replaces) a native contract. Returns an error text, empty on success; fails
  // during a call and when a wasm contract holds the id.
  std::string deploy_native(const ContractId& id, std::shared_ptr<NativeContract> contract);
  bool has_contract(const ContractId& id) const;
  bool is_wasm(const ContractId& id) const;

  // Runs one export. Nothing of a call that does not end Ok survives: memory bytes, memory
  // size, mutable globals and events are all as before. A gas limit above kMaxGasLimit is
  // refused (Panic, nothing run). Gas limit 0 means `default_gas_limit`
  // (inside a contract, a limit of 0 on `c` means all the caller's remaining gas). An argument
  // longer than a wasm contract's 65536-byte buffer is cut to it, but the export is told the
  // true length, so that its own bound check shows. Not for use from inside a call: natives
  // call through their NativeHost.
  CallResult call(const Origin& origin, const ContractId& target, std::string_view function, const Bytes& argument,
                  std::uint64_t gas_limit = 0);
  // The same into `result`, whose buffers (data, events) are reused: a host that keeps one
  // result for its calls makes the call path allocate nothing once it has run a call like it.
  void call(const Origin& origin, const ContractId& target, std::string_view function, const Bytes& argument,
            std::uint64_t gas_limit, CallResult& result);

  // Like `call`, but every change is discarded even when the call succeeds (a dry run): the
  // result and events are reported, memory, globals and the event log stay as they were, and
  // the commit observer is not told.
  CallResult query(const Origin& origin, const ContractId& target, std::string_view function, const Bytes& argument,
                   std::uint64_t gas_limit = 0);
  void query(const Origin& origin, const ContractId& target, std::string_view function, const Bytes& argument,
             std::uint64_t gas_limit, CallResult& result);

  std::uint64_t default_gas_limit = kDefaultGasLimit;

  // Every event of every successful top-level call since `keep_event_log(true)`, in order. Off
  // by default: a long-lived host takes the events from each call's result (or its commit
  // observer) instead of keeping them all.
  const std::vector<Event>& event_log() const;
  void keep_event_log(bool keep);

  // Linear memory of a wasm contract, for inspection and persistence.
  std::uint32_t memory_size(const ContractId& id) const;
  const std::uint8_t* memory_data(const ContractId& id) const;
  // Replaces a wasm contract's memory (size and bytes) and its mutable globals, e.g. when
  // state is loaded from disk. Returns an error text, empty on success.
  std::string restore(const ContractId& id, const Bytes& memory, const std::vector<std::uint64_t>& globals);
  // The same from `size` bytes at `memory` (e.g. a mapped file), copied straight into the engine.
  std::string restore(const ContractId& id, const std::uint8_t* memory, std::size_t size,
                      const std::vector<std::uint64_t>& globals);
  // The same from `memory`, mapped where the engine can (then `mapped`, when given, is set).
  std::string restore(const ContractId& id, const MemorySource& memory, const std::vector<std::uint64_t>& globals,
                      bool* mapped = nullptr);
  // The module's mutable globals in index order (the gas counter the host adds is not one of
  // them), as bit patterns: i32 and f32 in the low 32 bits.
  std::vector<std::uint64_t> globals(const ContractId& id) const;

  void on_commit(std::function<void(const std::vector<MemoryDelta>&, const std::vector<Event>&)> observer);
  // Reports the calls that follow to `tracer` (null: to nobody). The tracer must outlive them.
  void trace(CallTracer* tracer);
  // Reports the gas of the calls that follow, per function, to `profiler` (null: stops). Only
  // the interpreter can: false (and nothing profiled) when a contract runs ahead of time.
  bool profile(GasProfiler* profiler);
  // Wasm modules deployed from now on get coverage probes reporting to `recorder` (null: none).
  void cover(CoverageRecorder* recorder);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::sandbox
