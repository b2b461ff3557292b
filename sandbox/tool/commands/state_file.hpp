// Starting a state over.
#pragma once

#include <string>

#include "sandbox/tool/json_codec.hpp"

namespace tarvik::tool {

// Removes a state to start it over; anything that is not a tarvik state is refused, untouched.
bool remove_state(const std::string& path, const std::string& flag, Problem& problem);

}  // namespace tarvik::tool
