// Running scenario files for `run`, `gas` and `profile`.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/gas_report.hpp"
#include "sandbox/tool/scenario.hpp"
#include "sandbox/tool/session.hpp"

namespace tarvik::tool {

// Runs the scenarios, each on a fresh throw-away state unless `saved_state` names one;
// readable progress and summaries go to `out`, failures to standard error.
int run_all(const std::vector<Scenario>& scenarios, const Bytes& module, const std::string* saved_state, bool fresh,
            const RunOptions& run_options, bool json, GasReport* gas, std::ostream& out, int wait_ms = kDefaultWaitMs);

// Runs each scenario quietly on a fresh throw-away state of `module`, watched by `profiler`
// when given; `each` sees every call's record. kFailed (the mismatch on standard error) when a
// scenario does not pass, kBroken when a state cannot be made.
int run_fresh_quietly(const Bytes& module, const std::vector<Scenario>& scenarios, sandbox::GasProfiler* profiler,
                      const std::function<void(const Json&)>& each);

}  // namespace tarvik::tool
