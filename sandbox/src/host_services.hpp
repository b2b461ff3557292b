// The `env` imports of one wasm contract (caller, callstack, c, emit, panic) and the write
// notice of the rewritten module (mark), as the engine hands them to the contract's Instance.
#pragma once

#include <cstdint>
#include <utility>

#include "sandbox/src/change_log.hpp"
#include "sandbox/src/instance.hpp"

namespace tarvik::sandbox {

class Engine;
struct CallInProgress;
struct Invocation;
struct WasmContract;

// The services serve one call at a time: the engine hands them each call in progress it runs
// on the contract and hands the outer one back when that call ends, so a re-entrant call of the
// same contract is served as its own call and its caller gets its own back afterwards.
class HostServices : public ModuleServices {
 public:
  HostServices(Engine& engine, WasmContract& contract) : engine_(engine), contract_(contract) {}

  // Serves `call` from now on (null: none); returns the call served until now.
  CallInProgress* serve(CallInProgress* call) { return std::exchange(call_, call); }

  bool caller(std::uint32_t* result) override;
  bool callstack(std::uint32_t* result) override;
  bool call(std::uint32_t id_address, std::uint32_t name_address, std::uint32_t name_length,
            std::uint32_t argument_length, std::uint64_t requested_gas, std::uint32_t* result) override;
  bool emit(std::uint32_t topic_address, std::uint32_t topic_length, std::uint32_t payload_length) override;
  bool panic(std::uint32_t length) override;
  bool mark(std::uint32_t address, std::uint32_t length) override;

 private:
  // mark() for a write [from, to) inside `page` that the call has not claimed yet: the first
  // of the call there (a query's only one, its answer), a frame of its own.
  [[gnu::noinline]] bool claim_page(std::uint32_t page, std::uint32_t from, std::uint32_t to);
  // mark() for a write [from, to) inside a page the call holds but has not saved those bytes
  // of, or holds whole (`held`, as the change log found it).
  [[gnu::noinline]] bool mark_in_page(std::uint32_t page, std::uint32_t from, std::uint32_t to, ChangeLog::Held held);
  inline void remember_page(std::uint32_t page);
  // mark() for anything else: a write across pages, empty or out of bounds, or a coverage probe.
  [[gnu::noinline]] bool mark_other(std::uint32_t address, std::uint32_t length);
  [[gnu::always_inline]] inline bool charge(std::uint64_t price);
  bool fail(const char* reason);
  void fill_buffer(std::size_t offset, const std::uint8_t* data, std::size_t size);
  std::int32_t deliver(const Invocation& outcome);

  Engine& engine_;
  WasmContract& contract_;
  CallInProgress* call_ = nullptr;  // the call being served
};

}  // namespace tarvik::sandbox
