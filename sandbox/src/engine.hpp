// The engine behind Sandbox: its deployment and call machinery (engine.cpp) and the host
// services it gives to wasm modules (host_services.cpp). Compiled as C++17, like everything
// that includes wabt.
#pragma once

#include <wabt/interp/interp.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/src/memory_guard.hpp"
#include "sandbox/src/sandbox.hpp"

namespace tarvik::sandbox {

namespace interp = wabt::interp;

constexpr std::uint32_t kBufferSize = 65536;  // the argument buffer `A`
constexpr std::uint32_t kMaxCallstackEntries = kBufferSize / 32;

// Codes that `c` returns to a wasm caller.
constexpr std::int32_t kCodePanic = -1;
constexpr std::int32_t kCodeOutOfGas = -2;
constexpr std::int32_t kCodeDoesNotExist = -3;

struct WasmContract {
  ContractId id;
  interp::Instance::Ptr instance;
  interp::Memory::Ptr memory;
  interp::Global::Ptr gas;                                        // remaining gas of the frame running now
  std::vector<interp::Global::Ptr> state_globals;                 // mutable globals except the gas counter
  std::map<std::string, interp::Func::Ptr, std::less<>> exports;  // callable: (i32) -> i32
  std::vector<interp::HostFunc::Ptr> services;
  std::uint32_t buffer = 0;         // address of `A`
  std::uint64_t minimum_bytes = 0;  // memory size at instantiation
  std::unique_ptr<MemoryGuard> guard;

  std::uint8_t* bytes() { return memory->UnsafeData(); }
  std::uint8_t* buffer_bytes() { return bytes() + buffer; }
  std::uint64_t size() const { return memory->ByteSize(); }
  bool in_bounds(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size() && length <= size() - offset;
  }
  std::vector<interp::Value> global_values() const;
  void set_global_values(const std::vector<interp::Value>& values);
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

  bool succeeded() const { return raw_code ? *raw_code >= 0 : outcome == Outcome::Ok; }
};

// State of a wasm memory when a frame first touched it, for rolling the frame back.
struct TouchedMemory {
  WasmContract* contract = nullptr;
  std::uint64_t bytes_before = 0;
  std::vector<interp::Value> globals_before;
};

// One call in progress. Frames are numbered by depth: 0 is the top-level call.
struct Frame {
  Origin origin;  // the call stack as the running contract sees it
  ContractId self;
  std::vector<TouchedMemory> touched;  // wasm memories changed by this frame or its finished children
  std::vector<Event> events;
  std::optional<Bytes> panic_message;  // set by the `panic` service before it traps
};

class Engine {
 public:
  Engine(GasSchedule gas_schedule, Limits call_limits, const std::uint64_t& default_limit)
      : gas(gas_schedule), limits(call_limits), default_gas_limit(default_limit) {
    // Memory sizes are reported as u32 bytes.
    limits.max_memory_pages = std::min<std::uint32_t>(limits.max_memory_pages, 65535);
  }

  // Runs `function` of `target` in a new frame; rolls the frame back unless it succeeds.
  Invocation invoke(const Origin& origin, const ContractId& target, std::string_view function, const Bytes& argument,
                    std::uint64_t gas_limit);

  // The `env` imports for one contract; an error text when the module asks for anything else.
  std::string make_services(WasmContract& contract, const interp::Module& module, interp::RefVec* imports);

  // Takes `price` from the running frame's gas; false when it does not suffice (the counter is
  // then negative, so that the ensuing trap reads as out of gas).
  static bool charge(WasmContract& contract, std::uint64_t price);

  std::string deploy(const ContractId& id, const Bytes& wasm, const std::optional<Bytes>& init_argument,
                     const Origin& init_origin);

  Frame& current_frame() { return frames.back(); }
  int current_depth() const { return static_cast<int>(frames.size()) - 1; }

  // Declared first so that everything holding references into it goes away before it.
  interp::Store store;
  GasSchedule gas;
  Limits limits;
  const std::uint64_t& default_gas_limit;
  std::map<ContractId, Contract> contracts;
  std::deque<Frame> frames;                              // a deque: references to outer frames survive nested calls
  std::vector<std::unique_ptr<interp::Thread>> threads;  // one per depth: a trap spoils only its own
  std::vector<Event> log;
  std::function<void(const std::vector<MemoryDelta>&, const std::vector<Event>&)> observer;
  WasmContract* deploying = nullptr;  // reported in full by the commit of its `init`

 private:
  Invocation run_wasm(WasmContract& contract, const interp::Func::Ptr& function, const Bytes& argument,
                      std::uint64_t gas_limit);
  Invocation run_native(NativeContract& contract, std::string_view function, const Bytes& argument,
                        std::uint64_t gas_limit);
  void touch(WasmContract& contract);
  void end_frame(Invocation& result);
  void commit_top_frame(Frame& frame);
  interp::Thread& thread_at(int depth);
};

// A full report of a memory, as though it had been all zero before.
MemoryDelta full_delta(WasmContract& contract);

}  // namespace tarvik::sandbox
