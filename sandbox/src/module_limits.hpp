// The deploy-time limits of ModuleLimits (sandbox.hpp), checked on a module's bytes in one
// streaming pass before anything else reads them: a module of 16 000 nested blocks or a table of
// 2^32 - 1 entries is refused here, before a pass that recurses or allocates by what it declares.
#pragma once

#include <string>

#include "sandbox/src/sandbox.hpp"

namespace tarvik::sandbox {

// An error text naming the first limit `wasm` exceeds; empty when it keeps them all. Bytes that
// are not a module pass here and are refused by the full reader after it.
std::string check_module_limits(const Bytes& wasm, const ModuleLimits& limits);

}  // namespace tarvik::sandbox
