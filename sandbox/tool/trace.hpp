// Call traces: the tree of one or more top-level calls as the sandbox ran them. Each frame is
//   {"contract", "function", "argument", "gas_limit", "steps": [...], "outcome", "result" or
//    "message", "gas", "own_gas"}
// where "gas" is all the frame used, "own_gas" what its own instructions cost (without host
// charges and callees), and each step is one host service in order:
//   {"service": "caller", "gas", "caller"}      {"service": "callstack", "gas", "callstack"}
//   {"service": "c", "gas", "call": frame}      {"service": "emit", "gas", "event"}
//   {"service": "panic", "gas", "message"}
// Arguments and results of the registry's exports and of the hub's "contract" are decoded;
// bytes without a known form (another contract's, or an argument the registry's export does not
// read) are "argument_hex" and "result_hex" instead. Contracts are named as the session names them.
//
// The recorder writes the tree as it runs in a packed binary form (the raw argument, result and
// event bytes, contract names, gas), decoded into that JSON only when someone reads it: a state
// keeps the trace of every call it saves, and building JSON for each of them was most of what a
// saved call cost the tool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "sandbox/src/sandbox.hpp"
#include "sandbox/tool/json_codec.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {

class TraceRecorder : public sandbox::CallTracer {
 public:
  using Labels = std::function<std::string(const sandbox::ContractId&)>;
  // `labels` names the contracts (by default the built-in names, else hex ids).
  explicit TraceRecorder(Labels labels = nullptr);
  void enter(const sandbox::ContractId& target, std::string_view function, const sandbox::Bytes& argument,
             std::uint64_t gas_limit) override;
  void host(const sandbox::HostCall& call) override;
  void leave(sandbox::Outcome outcome, const sandbox::Bytes& data, std::uint64_t gas_used) override;

  // Starts afresh for one call whose trace is saved with its call-log entry (`saved`): then
  // the top frame leaves out what that entry holds anyway (its contract and function, its
  // argument when `argument_logged`, the events the event log keeps of a call that succeeded).
  void start(bool saved = false, bool argument_logged = false);
  // The finished top-level frames, oldest first (of a recorder that saves nothing); `take`
  // hands them over and starts afresh.
  Json take();
  // The first finished top-level frame as a state keeps it (empty when none finished yet).
  std::span<const std::uint8_t> packed() const;

 private:
  struct Open {
    std::uint8_t kind;       // what its argument and result are decoded as (TraceKind)
    bool names_contract;     // the hub's "contract": its answer is a contract, named now
    bool open_c = false;     // its last step is a `c` that no callee entered yet
    std::size_t first_emit;  // its events and its callees' are emits_[first_emit..]
  };
  struct Emit {
    std::size_t at;  // in emitted_: the topic, then the payload
    bool logged;     // in the call's events in the event log (not rolled back, call saved)
  };
  std::string label(const sandbox::ContractId& id) const;
  Labels labels_;
  bool saved_ = false, argument_logged_ = false;
  Bytes out_;  // the frames, each with its events after it
  std::size_t first_end_ = 0;
  std::vector<Open> open_;
  std::vector<Emit> emits_;  // of the top-level frame under way
  Bytes emitted_;
};

// What a trace saved with its call leaves to the call-log entry and the event log.
struct TracedCall {
  std::string contract;      // the called contract's name
  std::string function;      // the export
  Json argument;             // as the call log shows it
  std::vector<Json> events;  // the call's events in order, decoded with their source
};

// A saved trace back as JSON, in either form a state keeps (the packed one, or the MessagePack
// of the JSON that states written before it hold); nullopt when the bytes are neither.
std::optional<Json> unpack_trace(std::span<const std::uint8_t> packed, const TracedCall& call);

// The tree as indented text for people: one line per frame and per host service.
void print_trace(const Json& frame, const Abbreviator& names, std::ostream& out, int depth = 0);

}  // namespace tarvik::tool
