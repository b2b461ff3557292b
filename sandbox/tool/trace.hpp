// Call traces: the tree of one or more top-level calls as the sandbox ran them. Each frame is
//   {"contract", "function", "argument", "gas_limit", "outcome", "result" or "message",
//    "gas", "own_gas", "steps": [...]}
// where "gas" is all the frame used, "own_gas" what its own instructions cost (without host
// charges and callees), and each step is one host service in order:
//   {"service": "caller", "gas", "caller"}      {"service": "callstack", "gas", "callstack"}
//   {"service": "c", "gas", "call": frame}      {"service": "emit", "gas", "event"}
//   {"service": "panic", "gas", "message"}
// Arguments and results of the registry's exports and of the hub's "contract" are decoded;
// bytes without a known form (another contract's, or an argument the registry's export does not
// read) are "argument_hex" and "result_hex" instead. Contracts are named as the session names them.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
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

  // The finished top-level frames, oldest first; `take` hands them over and starts afresh.
  Json take();

 private:
  struct Open {
    Json frame;
    sandbox::ContractId contract;
    std::uint64_t charged = 0;  // host prices and callees' gas
  };
  std::string label(const sandbox::ContractId& id) const;
  Json decode_answer(const sandbox::ContractId& contract, const std::string& function,
                     const sandbox::Bytes& data) const;
  Labels labels_;
  std::vector<Open> open_;
  Json done_ = Json::array();
};

// A trace as a state keeps it with its call (MessagePack), without what the call's log entry
// holds anyway: the top frame's argument and, in a successful call, each emitted event (the
// step keeps its number among the call's events, in the order they were emitted).
Bytes pack_trace(Json frame, bool ok);
// The trace back from those bytes, the call's argument and its decoded events in order;
// nullopt when the bytes are not such a trace.
std::optional<Json> unpack_trace(const Bytes& packed, const Json& argument, const std::vector<Json>& events);

// The tree as indented text for people: one line per frame and per host service.
void print_trace(const Json& frame, const Abbreviator& names, std::ostream& out, int depth = 0);

}  // namespace tarvik::tool
