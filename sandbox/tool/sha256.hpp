// SHA-256 lives with the sandbox library (its compile cache uses it); the tool's names for it.
#pragma once

#include "sandbox/src/sha256.hpp"

namespace tarvik::tool {

using sandbox::sha256;
using sandbox::sha256_hex;

}  // namespace tarvik::tool
