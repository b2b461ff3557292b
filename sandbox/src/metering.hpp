// The host's rewrite of a module before it is loaded (see metering.cpp): gas metering, write
// tracking and a call-depth counter, the same for every engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/src/sandbox.hpp"

namespace tarvik::sandbox {

// Wasm frames a call tree may hold at once, across all its inter-contract calls. Both engines
// trap at exactly this depth, far below where either one's own stack would give out.
constexpr std::uint32_t kMaxWasmFrames = 1024;

// A page of the tracking cache that matches no address (linear memory ends below it).
constexpr std::uint32_t kNoCachedPage = 0xFFFFF000u;

// The kinds of mutable global a module may keep state in.
enum class GlobalKind : std::uint8_t { I32, I64, F32, F64 };

// The rewritten module exports only what the host uses, under these names: the callable
// exports as "e0", "e1", ... (in the order of `exports`), the host's globals, the contract's
// mutable globals as "g0", "g1", ... and the memory as "mem".
struct MeteredModule {
  Bytes wasm;                                  // the rewritten, validated module
  std::vector<std::string> exports;            // the original names of the callable exports
  std::vector<GlobalKind> state_globals;       // the contract's mutable globals, in index order
  std::uint32_t buffer = 0;                    // the address held by the export `A`
  std::uint64_t initial_bytes = 0;             // memory size at instantiation
  std::vector<std::string> imported_services;  // the `env` functions the module imports, in order
  std::vector<CoverageProbe> coverage_probes;  // when asked for: numbered as the module reports them
  // The SHA-256 (hex) of all of the above but the probes, when the rewrite cache made or read it
  // (module_cache.hpp); empty otherwise. It names the rewrite without hashing it again.
  std::string digest;
};

// Names of the host's own exports in the rewritten module.
inline constexpr const char* kGasExport = "gas";                    // i64, remaining gas of the running call
inline constexpr const char* kDepthExport = "depth";                // i32, wasm frames on the call tree
inline constexpr const char* kPageExports[2] = {"page0", "page1"};  // i32, tracking cache
// The host function the rewritten module calls before writing memory: tarvik.mark(address, length).
inline constexpr const char* kMarkModule = "tarvik";
inline constexpr const char* kMarkName = "mark";

// Checks `wasm` against the module limits first, validates it (its imports must be host
// services, its segments must fit), injects the gas counter and its charges, the write
// tracking, the depth counter and NaN canonicalisation, caps the memory at
// `limits.max_memory_pages` and writes the result. With `coverage`, adds its probes too
// (coverage.hpp). Returns an error text, empty on success.
std::string meter_module(const Bytes& wasm, const GasSchedule& schedule, const Limits& limits, MeteredModule* out,
                         const CoverageRecorder* coverage = nullptr);

}  // namespace tarvik::sandbox
