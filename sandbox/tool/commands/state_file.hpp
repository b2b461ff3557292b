// Starting a state over.
#pragma once

#include <string>

#include "sandbox/tool/json_codec.hpp"

namespace tarvik::tool {

// Whether the state at `path` may be replaced by a new one (`deploy --reset`, `run --fresh`,
// `load --reset`): nothing there, an empty file (what an interrupted deploy of an older version
// left), or a tarvik state. Anything else is refused and left untouched.
bool may_replace(const std::string& path, const std::string& flag, Problem& problem);

}  // namespace tarvik::tool
