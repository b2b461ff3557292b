// tarvik gas --diff, run by `tarvik gas`.
#pragma once

#include <string>
#include <vector>

#include "sandbox/tool/commands/command.hpp"

namespace tarvik::tool {

// tarvik gas --diff OLD NEW: exit 1 with `fail_on_increase` when a median or maximum went up.
int gas_diff(const GlobalOptions& options, const std::vector<std::string>& sides, const std::vector<std::string>& files,
             double tolerance, bool fail_on_increase);

}  // namespace tarvik::tool
