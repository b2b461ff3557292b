// The filter options that `log` and `events` share.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sandbox/tool/filters.hpp"

namespace tarvik::tool {

struct LogArgs {
  std::vector<std::string> exports;
  std::string outcome, caller, contract, topic, attribute, account, calls, limit, tail;
  void add_to(CLI::App* command);
  // `source`: the contract whose events `events --source` selects ("" for any).
  bool apply(LogFilter& filter, Problem& problem, const std::string& source = "") const;
};

}  // namespace tarvik::tool
