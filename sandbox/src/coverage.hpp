// Coverage probes, injected beside the metering (metering.cpp): before an instruction that a
// probe stands for, the rewritten module calls the host's tarvik.mark with the address
// kCoverageMark and the probe's number as the length. No write notice has that address (it is
// the last byte of a 4 GiB memory, and memory ends at least 64 KiB below it), so the host
// counts the probe instead of saving a page. The probes go in after the metering and the depth
// counter, so they cost no gas and no frame depth: gas is what it is without them.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/src/bytes.hpp"
#include "sandbox/src/sandbox.hpp"

namespace wabt {
class Expr;
struct Module;
}  // namespace wabt

namespace tarvik::sandbox {

inline constexpr std::uint32_t kCoverageMark = 0xFFFFFFFFu;

// Where the probes go, found on the module as read, before anything is added to it.
struct CoveragePlan {
  struct Placement {
    CoverageProbe probe;
    bool after = false;  // after the instruction (a br_if's fall-through), else before it
  };
  // Per instruction (of the module as read), its probes in order.
  std::unordered_map<const wabt::Expr*, std::vector<Placement>> at;
  // Instructions whose arm (an `if`'s then-arm) gets a probe first.
  std::unordered_map<const wabt::Expr*, CoverageProbe> then_arm;
};

// Plans a line probe before every instruction that starts at one of `line_offsets`, and the
// probes of every function's entry, `if` and `br_if`. `wasm` is the module's binary, whose
// instruction offsets the plan is made from.
CoveragePlan plan_coverage(const wabt::Module& module, const Bytes& wasm,
                           const std::vector<std::uint32_t>& line_offsets);

// Inserts the planned probes as calls of `mark` (the index of tarvik.mark) and returns them,
// numbered in the order the module reports them.
std::vector<CoverageProbe> add_coverage_probes(wabt::Module& module, std::uint32_t mark, const CoveragePlan& plan);

}  // namespace tarvik::sandbox
