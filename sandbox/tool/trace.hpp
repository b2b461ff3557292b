// Call traces: the tree of one or more top-level calls as the sandbox ran them. Each frame is
//   {"contract", "function", "argument", "gas_limit", "outcome", "result" or "message",
//    "gas", "own_gas", "steps": [...]}
// where "gas" is all the frame used, "own_gas" what its own instructions cost (without host
// charges and callees), and each step is one host service in order:
//   {"service": "caller", "gas", "caller"}      {"service": "callstack", "gas", "callstack"}
//   {"service": "c", "gas", "call": frame}      {"service": "emit", "gas", "event"}
//   {"service": "panic", "gas", "message"}
// Arguments and results of the registry's exports and of the hub's "contract" are decoded.
#pragma once

#include <ostream>
#include <vector>

#include "sandbox/src/sandbox.hpp"
#include "sandbox/tool/json_codec.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {

class TraceRecorder : public sandbox::CallTracer {
 public:
  void enter(const sandbox::ContractId& target, std::string_view function, const sandbox::Bytes& argument,
             std::uint64_t gas_limit) override;
  void host(const sandbox::HostCall& call) override;
  void leave(sandbox::Outcome outcome, const sandbox::Bytes& data, std::uint64_t gas_used) override;

  // The finished top-level frames, oldest first; `take` hands them over and starts afresh.
  Json take();

 private:
  struct Open {
    Json frame;
    std::uint64_t charged = 0;  // host prices and callees' gas
  };
  std::vector<Open> open_;
  Json done_ = Json::array();
};

// The tree as indented text for people: one line per frame and per host service.
void print_trace(const Json& frame, const Abbreviator& names, std::ostream& out, int depth = 0);

}  // namespace tarvik::tool
