// The engine behind the Sandbox facade (sandbox.cpp): deployment and the call machinery
// (engine.cpp), and the host services it gives to wasm modules (host_services.hpp), each handed
// the call it serves. Which engine runs the modules is the Instance's business (instance.hpp).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/host_abi.hpp"
#include "sandbox/src/change_log.hpp"
#include "sandbox/src/host_services.hpp"
#include "sandbox/src/instance.hpp"
#include "sandbox/src/sandbox.hpp"

namespace tarvik::sandbox {

constexpr std::uint32_t kBufferSize = host_abi::kBufferLength;  // the argument buffer `A`
constexpr std::uint32_t kMaxCallstackEntries = kBufferSize / 32;

// Codes that `c` returns to a wasm caller.
constexpr std::int32_t kCodePanic = host_abi::kCallPanic;
constexpr std::int32_t kCodeOutOfGas = host_abi::kCallOutOfGas;
constexpr std::int32_t kCodeDoesNotExist = host_abi::kCallDoesNotExist;

// Export names are looked up on every call: by hash, with string views (no copy of the name).
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// Contracts are looked up on every call and every `c`: by a hash of the id's words.
struct IdHash {
  std::size_t operator()(const ContractId& id) const {
    std::uint64_t h = ContractId::word(id, 0);
    for (std::size_t at : {8, 16, 24}) h = (h ^ (h >> 29)) * 0x9E3779B97F4A7C15ull + ContractId::word(id, at);
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

// Keeps the elements a vector no longer holds, buffers and all, for when it grows again: the
// vectors a call fills (events, memory deltas) then allocate nothing on the next calls.
template <typename T>
class Spares {
 public:
  void shrink(std::vector<T>& items, std::size_t count) {
    if (items.size() > count) keep(items, count);
  }
  T& grow(std::vector<T>& items) {
    if (spares_.empty()) return items.emplace_back();
    items.push_back(std::move(spares_.back()));
    spares_.pop_back();
    return items.back();
  }

 private:
  void keep(std::vector<T>& items, std::size_t count) {
    while (items.size() > count) {
      spares_.push_back(std::move(items.back()));
      items.pop_back();
    }
  }

  std::vector<T> spares_;
};

struct WasmContract {
  ContractId id;
  std::unique_ptr<HostServices> services;  // before `instance`, which calls it
  std::unique_ptr<Instance> instance;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> exports;  // callable: (i32) -> i32
  // The export called last: a host calls the same one many times in a row.
  std::string last_name;
  std::size_t last_export = 0;
  // The index of the callable export `name`, or nullopt.
  std::optional<std::size_t> find_export(std::string_view name);
  [[gnu::noinline]] std::optional<std::size_t> find_other_export(std::string_view name);
  std::uint32_t buffer = 0;                              // address of `A`
  std::uint64_t minimum_bytes = 0;                       // memory size at instantiation
  std::size_t global_count = 0;                          // the instance's mutable globals (a module's are fixed)
  const Instance::GlobalField* global_fields = nullptr;  // Instance::global_fields
  ChangeLog changes;
  CoverageRecorder* coverage = nullptr;  // counts the module's coverage probes, when it has them

  // The instance's memory fields, when it has them (Instance::data_field).
  std::uint8_t* const* data_field = nullptr;
  const std::uint32_t* size_field = nullptr;
  std::int64_t* gas_field = nullptr;
  std::uint32_t* depth_field = nullptr;
  std::uint32_t* page_fields[2] = {nullptr, nullptr};

  std::uint8_t* bytes() { return data_field != nullptr ? *data_field : instance->bytes(); }
  std::uint8_t* buffer_bytes() { return bytes() + buffer; }
  std::uint64_t size() const { return size_field != nullptr ? *size_field : instance->size(); }
  std::int64_t gas() const { return gas_field != nullptr ? *gas_field : instance->gas(); }
  void set_gas(std::int64_t gas) {
    if (gas_field != nullptr) {
      *gas_field = gas;
    } else {
      instance->set_gas(gas);
    }
  }
  std::uint32_t depth() const { return depth_field != nullptr ? *depth_field : instance->depth(); }
  void set_depth(std::uint32_t depth) {
    if (depth_field != nullptr) {
      *depth_field = depth;
    } else {
      instance->set_depth(depth);
    }
  }
  std::uint32_t cached_page(int which) const {
    return page_fields[which] != nullptr ? *page_fields[which] : instance->cached_page(which);
  }
  void set_cached_page(int which, std::uint32_t page) {
    if (page_fields[which] != nullptr) {
      *page_fields[which] = page;
    } else {
      instance->set_cached_page(which, page);
    }
  }
  // The instance's mutable globals into `bits` (global_count of them).
  void read_globals(std::uint64_t* bits) const {
    if (global_fields == nullptr) return instance->read_globals(bits);
    for (std::size_t i = 0; i < global_count; ++i) bits[i] = global_fields[i].read();
  }
  // And back (an aborted call's rollback).
  void write_globals(const std::uint64_t* bits) {
    if (global_fields == nullptr) return instance->write_globals(bits, global_count);
    for (std::size_t i = 0; i < global_count; ++i) global_fields[i].write(bits[i]);
  }
  bool in_bounds(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size() && length <= size() - offset;
  }
  // The host writes memory for the running call: the change log sees it first.
  void write(std::size_t offset, const void* data, std::size_t length);
  // What write() does when the call has not saved those bytes yet.
  [[gnu::noinline]] void save_for_write(std::size_t offset, std::size_t length);
};

// Whether `a` and `b` (of the same size) hold the same bytes. Names of up to 16 bytes, as the
// export a host calls again and again most often has, are two overlapping words from each end:
// the library's compare took some forty instructions of every call for the one it is asked.
inline bool same_name(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n < 8 || n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a.data(), 8);
  std::memcpy(&b0, b.data(), 8);
  std::memcpy(&a1, a.data() + n - 8, 8);
  std::memcpy(&b1, b.data() + n - 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

inline void WasmContract::write(std::size_t offset, const void* data, std::size_t length) {
  if (length == 0) return;
  auto page = static_cast<std::uint32_t>(offset / ChangeLog::kPageSize);
  auto from = static_cast<std::uint32_t>(offset % ChangeLog::kPageSize);
  if (from + length > ChangeLog::kPageSize || !changes.saved(page, from, static_cast<std::uint32_t>(from + length)))
    save_for_write(offset, length);
  std::memcpy(bytes() + offset, data, length);
}

inline std::optional<std::size_t> WasmContract::find_export(std::string_view name) {
  if (!last_name.empty() && name.size() == last_name.size() && same_name(name, last_name)) return last_export;
  return find_other_export(name);
}

struct Contract {
  std::unique_ptr<WasmContract> wasm;
  std::shared_ptr<NativeContract> native;
};

// How a call ended, in the terms the host's `c` reports to a wasm caller. `data` points at the
// result bytes or the abort message, held by the engine until the next call at the same depth
// starts: whoever receives an Invocation takes what it needs at once.
struct Invocation {
  Outcome outcome = Outcome::Ok;
  std::optional<std::int32_t> raw_code;  // a native's own code, passed on verbatim
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint64_t gas_used = 0;
  std::size_t first_event = 0;  // the call's events: the engine's events from here on (when it succeeded)

  // The outcome a caller that is not wasm sees (a raw code read as its meaning).
  Outcome seen_outcome() const;
  bool succeeded() const { return seen_outcome() == Outcome::Ok; }
  Bytes bytes() const { return Bytes(data, data + size); }
};

// State of a wasm memory when a call first touched it, for rolling the call back. Its mutable
// globals are `CallInProgress::globals_before[first_global, first_global + global_count)`.
struct TouchedMemory {
  WasmContract* contract = nullptr;
  std::uint64_t bytes_before = 0;
  std::size_t first_global = 0;
  std::size_t global_count = 0;
};

// One call in progress on the host (not to be confused with the module's own export frame, nor
// with wasm function frames). Calls are numbered by depth: 0 is the top-level call. The engine
// keeps one per depth and reuses it, buffers and all, so that a call allocates nothing once the
// same depth has been reached before.
struct CallInProgress {
  Origin origin;  // the call stack as the running contract sees it
  ContractId self;
  std::uint32_t wasm_depth = 0;        // wasm frames of its callers: this call's own count on from there
  std::vector<TouchedMemory> touched;  // wasm memories changed by this call or its finished callees
  // Grows only: `globals_used` of them belong to this call (a call then writes no zeros first).
  std::vector<std::uint64_t> globals_before;
  std::size_t globals_used = 0;
  std::size_t first_event = 0;         // this call's events are the engine's events from here on
  Bytes data;                          // the result, or the abort message
  bool panicked = false;               // the `panic` service left its message in `data` before it trapped
  const char* service_trap = nullptr;  // why a host service trapped the module
  // What this call hands a callee of its own through `c`, copied out of its memory.
  std::string callee_function;
  Bytes callee_argument;

  void reset(const ContractId& target, std::uint32_t frames, std::size_t events);
  void set_data(std::string_view text) { data.assign(text.begin(), text.end()); }
};

class Engine {
 public:
  using Observer = std::function<void(const std::vector<MemoryDelta>&, const std::vector<Event>&)>;

  Engine(GasSchedule gas_schedule, Limits call_limits, EngineKind kind);

  std::string deploy(const ContractId& id, const Bytes& wasm, const std::optional<Bytes>& init_argument,
                     const Origin& init_origin, std::uint64_t init_gas_limit);
  // A saved contract back: see Sandbox::deploy_saved.
  std::string deploy_saved(const ContractId& id, const Bytes& wasm, const MemorySource& memory,
                           const std::vector<std::uint64_t>& globals, bool* mapped, bool* memory_refused);
  std::string deploy_native(const ContractId& id, std::shared_ptr<NativeContract> contract);
  // A top-level call (`gas_limit` already resolved) into `result`, whose buffers it reuses.
  void call(const Origin& origin, const ContractId& target, std::string_view function, const Bytes& argument,
            std::uint64_t gas_limit, CallResult& result);
  // A call made by the contract running in `caller`, with `wasm_depth` wasm frames on the call
  // tree so far: the callee sees that contract in front of the caller's own call stack.
  Invocation call_from(const CallInProgress& caller, std::uint32_t wasm_depth, const ContractId& target,
                       std::string_view function, const Bytes& argument, std::uint64_t gas_limit);
  // Records an event of the running call.
  void add_event(const ContractId& source, std::string_view topic, const std::uint8_t* payload, std::size_t size);
  // The end of a call as a native caller sees it: the result, and the events copied.
  CallResult seen_by_native(const Invocation& invocation) const;

  const GasSchedule& gas() const { return gas_; }
  const Limits& limits() const { return limits_; }
  bool in_call() const { return depth_ != 0; }
  const Contract* find(const ContractId& id) const;
  WasmContract* find_wasm(const ContractId& id) const;
  const std::vector<Event>& log() const { return log_; }
  void keep_log(bool keep) { keep_log_ = keep; }
  void set_observer(Observer observer) { observer_ = std::move(observer); }

  // The top-level call rolls back even when it succeeds (a dry run).
  void set_dry_run(bool dry_run) { dry_run_ = dry_run; }
  CallTracer* tracer() const { return tracer_; }
  bool profile(GasProfiler* profiler);
  // Replaces a wasm contract's memory and mutable globals (see Sandbox::restore).
  std::string restore(const ContractId& id, const MemorySource& memory, const std::vector<std::uint64_t>& globals,
                      bool* mapped);
  void set_tracer(CallTracer* tracer) { tracer_ = tracer; }
  void set_coverage(CoverageRecorder* recorder) { coverage_ = recorder; }

 private:
  // Meters and instantiates `wasm` under `id` (memory_follows: see Runtime::instantiate).
  std::string add_wasm(const ContractId& id, const Bytes& wasm, bool memory_follows, WasmContract** added);
  // Takes back what add_wasm added (a failed `init` or restore).
  void remove_wasm(const ContractId& id);
  // A call into `result` (fresh); `front`, when given, goes in front of `origin`'s chain (the
  // calling contract).
  void invoke(const ContractId* front, const Origin& origin, std::uint32_t wasm_depth, const ContractId& target,
              std::string_view function, const Bytes& argument, std::uint64_t gas_limit, Invocation& result);
  // The untraced part of invoke(), into `result` (fresh).
  [[gnu::always_inline]] void invoke_untraced(const ContractId* front, const Origin& origin, std::uint32_t wasm_depth,
                                              const ContractId& target, std::string_view function,
                                              const Bytes& argument, std::uint64_t gas_limit, Invocation& result);
  // Run a call on its contract, into `result` (fresh).
  void run_wasm(CallInProgress& call, WasmContract& contract, std::size_t function, const Bytes& argument,
                std::uint64_t gas_limit, Invocation& result);
  void run_native(CallInProgress& call, NativeContract& contract, std::string_view function, const Bytes& argument,
                  std::uint64_t gas_limit, Invocation& result);
  // A failure before any call began (no such contract, too deep), its message held by the engine.
  Invocation refuse(Outcome outcome, std::string_view message = {});
  static void touch(CallInProgress& call, WasmContract& contract);
  void end_call(CallInProgress& call, Invocation& result);
  void commit_top_call(CallInProgress& call);
  int depth_of_top() const { return static_cast<int>(depth_) - 1; }
  CallInProgress& push_call();
  [[gnu::noinline]] void add_call();

  GasSchedule gas_;
  Limits limits_;
  std::unique_ptr<Runtime> runtime_;  // before the contracts, whose instances it made
  std::unordered_map<ContractId, Contract, IdHash> contracts_;
  // The contracts called last, most recent first, for the same reason: two, since a call and
  // the call it makes (a contract and the hub it asks) take turns.
  struct Recent {
    const ContractId* id = nullptr;
    Contract* contract = nullptr;
  };
  Recent recent_[2];
  Contract* find_called(const ContractId& id);
  // Calls in progress by depth, innermost at depth_ - 1; kept for reuse beyond that.
  std::vector<std::unique_ptr<CallInProgress>> calls_;
  std::size_t depth_ = 0;
  // The events of the calls in progress, in order: a call's own and its finished callees' from
  // its `first_event` on. Slots beyond `event_count_` are kept for reuse.
  std::vector<Event> events_;
  std::size_t event_count_ = 0;
  Spares<Event> spare_events_;
  Bytes refusal_;                    // the message of the last `refuse`
  std::vector<MemoryDelta> deltas_;  // of the last commit
  MemoryDelta scratch_delta_;        // what a commit finds, before it takes a delta
  Spares<MemoryDelta> spare_deltas_;
  std::vector<Event> log_;
  bool keep_log_ = false;
  Observer observer_;
  WasmContract* deploying_ = nullptr;  // reported in full by the commit of its `init`
  bool dry_run_ = false;
  CallTracer* tracer_ = nullptr;
  CoverageRecorder* coverage_ = nullptr;  // for the modules deployed from now on
};

// A full report of a memory, as though it had been all zero before.
MemoryDelta full_delta(WasmContract& contract);

}  // namespace tarvik::sandbox
