// Gas metering by rewriting the module before it is loaded (see metering.cpp for the schedule).
#pragma once

#include <cstdint>
#include <string>

#include "sandbox/src/sandbox.hpp"

namespace tarvik::sandbox {

struct MeteredModule {
  Bytes wasm;                    // the rewritten, validated module
  std::uint32_t gas_global = 0;  // index of the injected remaining-gas counter among the globals
};

// Validates `wasm`, injects the gas counter and its charges, caps the memory at
// `max_memory_pages` and writes the result. Returns an error text, empty on success.
std::string meter_module(const Bytes& wasm, const GasSchedule& schedule, std::uint32_t max_memory_pages,
                         MeteredModule* out);

}  // namespace tarvik::sandbox
