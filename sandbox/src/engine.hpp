// The engine behind the Sandbox facade (sandbox.cpp): deployment and the call machinery
// (engine.cpp), and the host services it gives to wasm modules (host_services.hpp), each handed
// the call it serves. Which engine runs the modules is the Instance's business (instance.hpp).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

struct WasmContract {
  ContractId id;
  std::unique_ptr<HostServices> services;  // before `instance`, which calls it
  std::unique_ptr<Instance> instance;
  std::map<std::string, std::size_t, std::less<>> exports;  // callable: (i32) -> i32
  std::uint32_t buffer = 0;                                 // address of `A`
  std::uint64_t minimum_bytes = 0;                          // memory size at instantiation
  ChangeLog changes;
  CoverageRecorder* coverage = nullptr;  // counts the module's coverage probes, when it has them

  std::uint8_t* bytes() { return instance->bytes(); }
  std::uint8_t* buffer_bytes() { return bytes() + buffer; }
  std::uint64_t size() const { return instance->size(); }
  bool in_bounds(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size() && length <= size() - offset;
  }
  // The host writes memory for the running call: the change log sees it first.
  void write(std::size_t offset, const void* data, std::size_t length);
};

struct Contract {
  std::unique_ptr<WasmContract> wasm;
  std::shared_ptr<NativeContract> native;
};

// How a call ended, in the terms the host's `c` reports to a wasm caller.
struct Invocation {
  Outcome outcome = Outcome::Ok;
  std::optional<std::int32_t> raw_code;  // a native's own code, passed on verbatim
  Bytes data;                            // result bytes, or the abort message
  std::uint64_t gas_used = 0;
  std::vector<Event> events;  // filled when the call succeeded

  // The outcome a caller that is not wasm sees (a raw code read as its meaning).
  Outcome seen_outcome() const;
  bool succeeded() const { return seen_outcome() == Outcome::Ok; }
};

// State of a wasm memory when a call first touched it, for rolling the call back.
struct TouchedMemory {
  WasmContract* contract = nullptr;
  std::uint64_t bytes_before = 0;
  std::vector<std::uint64_t> globals_before;
};

// One call in progress on the host (not to be confused with the module's own export frame, nor
// with wasm function frames). Calls are numbered by depth: 0 is the top-level call.
struct CallInProgress {
  Origin origin;  // the call stack as the running contract sees it
  ContractId self;
  std::uint32_t wasm_depth = 0;        // wasm frames of its callers: this call's own count on from there
  std::vector<TouchedMemory> touched;  // wasm memories changed by this call or its finished callees
  std::vector<Event> events;
  std::optional<Bytes> panic_message;       // set by the `panic` service before it traps
  std::optional<std::string> service_trap;  // why a host service trapped the module
};

class Engine {
 public:
  Engine(GasSchedule gas_schedule, Limits call_limits, EngineKind kind);

  std::string deploy(const ContractId& id, const Bytes& wasm, const std::optional<Bytes>& init_argument,
                     const Origin& init_origin, std::uint64_t init_gas_limit);
  std::string deploy_native(const ContractId& id, std::shared_ptr<NativeContract> contract);
  // A top-level call (`gas_limit` already resolved).
  CallResult call(const Origin& origin, const ContractId& target, std::string_view function, const Bytes& argument,
                  std::uint64_t gas_limit);
  // A call made by the contract running in `caller`, with `wasm_depth` wasm frames on the call
  // tree so far: the callee sees that contract in front of the caller's own call stack.
  Invocation call_from(const CallInProgress& caller, std::uint32_t wasm_depth, const ContractId& target,
                       std::string_view function, const Bytes& argument, std::uint64_t gas_limit);

  const GasSchedule& gas() const { return gas_; }
  const Limits& limits() const { return limits_; }
  bool in_call() const { return !calls_.empty(); }
  const Contract* find(const ContractId& id) const;
  WasmContract* find_wasm(const ContractId& id) const;
  const std::vector<Event>& log() const { return log_; }
  void set_observer(std::function<void(const std::vector<MemoryDelta>&, const std::vector<Event>&)> observer) {
    observer_ = std::move(observer);
  }

  // The top-level call rolls back even when it succeeds (a dry run).
  void set_dry_run(bool dry_run) { dry_run_ = dry_run; }
  CallTracer* tracer() const { return tracer_; }
  bool profile(GasProfiler* profiler);
  // Replaces a wasm contract's memory and mutable globals (see Sandbox::restore).
  std::string restore(const ContractId& id, const std::uint8_t* memory, std::size_t size,
                      const std::vector<std::uint64_t>& globals);
  void set_tracer(CallTracer* tracer) { tracer_ = tracer; }
  void set_coverage(CoverageRecorder* recorder) { coverage_ = recorder; }

 private:
  Invocation invoke(Origin origin, std::uint32_t wasm_depth, const ContractId& target, std::string_view function,
                    const Bytes& argument, std::uint64_t gas_limit);
  Invocation invoke_untraced(Origin origin, std::uint32_t wasm_depth, const ContractId& target,
                             std::string_view function, const Bytes& argument, std::uint64_t gas_limit);
  Invocation run_wasm(CallInProgress& call, WasmContract& contract, std::size_t function, const Bytes& argument,
                      std::uint64_t gas_limit);
  Invocation run_native(CallInProgress& call, NativeContract& contract, std::string_view function,
                        const Bytes& argument, std::uint64_t gas_limit);
  static void touch(CallInProgress& call, WasmContract& contract);
  void end_call(CallInProgress& call, Invocation& result);
  void commit_top_call(CallInProgress& call);
  int depth_of_top() const { return static_cast<int>(calls_.size()) - 1; }

  GasSchedule gas_;
  Limits limits_;
  std::unique_ptr<Runtime> runtime_;  // before the contracts, whose instances it made
  std::map<ContractId, Contract> contracts_;
  std::deque<CallInProgress> calls_;  // innermost last; a deque: references to outer calls survive nested ones
  std::vector<Event> log_;
  std::function<void(const std::vector<MemoryDelta>&, const std::vector<Event>&)> observer_;
  WasmContract* deploying_ = nullptr;  // reported in full by the commit of its `init`
  bool dry_run_ = false;
  CallTracer* tracer_ = nullptr;
  CoverageRecorder* coverage_ = nullptr;  // for the modules deployed from now on
};

// A full report of a memory, as though it had been all zero before.
MemoryDelta full_delta(WasmContract& contract);

}  // namespace tarvik::sandbox
