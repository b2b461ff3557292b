// The filter options that `log` and `events` share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sandbox/tool/filters.hpp"

namespace tarvik::tool {

struct LogArgs {
  std::vector<std::string> exports;
  std::string outcome, caller, contract, topic, attribute, account, calls;
  std::optional<std::size_t> limit, tail;
  void add_to(CLI::App* command);
  bool apply(LogFilter& filter, Problem& problem) const;
};

}  // namespace tarvik::tool
