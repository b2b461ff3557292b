// Rewritten modules, cached: deploying a module the host has rewritten before (the tool loads
// its state's module on every command) reads the rewrite back instead of doing it again.
//
// Entries live in the compiled engine's private cache folder (aot_cache.hpp). Each holds what it
// was made from: the module's bytes, the gas schedule, the limits and the rewriting code itself (a
// digest of its sources, made by the build), all compared with the deployment's on every read,
// and is named by a cheap spread of them (spread_name). It ends with the SHA-256 of its own
// contents, checked when an entry is loaded (once per entry: an unchanged file is known by its
// identity after that, aot_cache.hpp): a missing, damaged or foreign entry is rewritten again.
// Without a cache folder that is safe to use the module is simply rewritten each time.
#pragma once

#include <string>

#include "sandbox/src/metering.hpp"

namespace tarvik::sandbox {

// meter_module, through the cache. An error text, empty on success (errors are not cached).
// A module rewritten with coverage probes is not cached: its probes are numbered by `coverage`.
// `out->digest` is the entry's own SHA-256 when there is a cache (the compiled engine names its
// object by it), empty when not.
std::string metered_module(const Bytes& wasm, const GasSchedule& schedule, const Limits& limits, MeteredModule* out,
                           const CoverageRecorder* coverage = nullptr);

}  // namespace tarvik::sandbox
