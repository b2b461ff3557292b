/*
 * Works in two passes over a wabt module. The first walks each function's instruction tree with a
 * byte cursor and records, keyed by instruction address, which probes belong before it, after it
 * or at the head of its then-arm. The second walks the tree again and splices in a call for each
 * planned probe. Because the plan holds pointers, the planned instructions must stay alive and in
 * the module between the passes, while instructions added meanwhile are not in the plan and get no
 * probes.
 */
#include "sandbox/src/coverage.hpp"

#include <wabt/cast.h>
#include <wabt/ir.h>

#include <set>

namespace tarvik::sandbox {
namespace {

using wabt::Expr;
using wabt::ExprList;
using wabt::ExprType;

// Bytes in the shortest LEB128 encoding, seven bits to a byte: 127 takes 1, 128 takes 2, 16384
// takes 3.
std::uint32_t leb_size(std::uint64_t value) {
  std::uint32_t bytes = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++bytes;
  }
  return bytes;
}

// Where the code section's contents start in the binary (0 when there is none).
std::uint32_t code_section_start(const Bytes& wasm) {
  std::size_t at = 8;  // magic and version
  while (at < wasm.size()) {
    const std::uint8_t id = wasm[at++];
    std::uint64_t size = 0;
    for (int shift = 0; at < wasm.size(); shift += 7) {
      const std::uint8_t byte = wasm[at++];
      size |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) break;
    }
    // Section 10 is the code section, and `at` is already past its size field. Other sections are
    // skipped by their size.
    if (id == 10) return static_cast<std::uint32_t>(at);
    at += size;
  }
  return 0;
}

// The plan is made from where each instruction starts. The reader gives each instruction the
// offset where it ends, and each block the offset after its `end` (an `if`'s then-arm: after its
// `else` or `end`), so the start of an instruction is where the one before it ended, or where
// its block began.
class Planner {
 public:
  Planner(CoveragePlan& plan, std::uint32_t code_start, const std::vector<std::uint32_t>& offsets)
      : plan_(plan), code_start_(code_start), lines_(offsets.begin(), offsets.end()) {}

  void function(const wabt::Func& func, std::uint32_t index) {
    function_ = index;
    // Steps over the local declarations to the first instruction: a count of groups, then per
    // group its own count and one type byte. A single group of three locals takes 1 + 1 + 1 = 3
    // bytes.
    std::uint32_t cursor = static_cast<std::uint32_t>(func.loc.offset) + leb_size(func.local_types.decls().size());
    for (const auto& [type, count] : func.local_types.decls()) cursor += leb_size(count) + 1;
    entry_ = true;
    list(func.exprs, cursor);
  }

 private:
  void add(const Expr& expr, CoverageProbe::Kind kind, std::uint32_t at, bool after = false) {
    plan_.at[&expr].push_back({{kind, at - code_start_, function_}, after});
  }

  // The cursor is shared with the nested lists, so that after a block it stands behind the block's
  // `end`, where the next sibling starts.
  void list(const ExprList& exprs, std::uint32_t& cursor) {
    for (const Expr& expr : exprs) {
      const std::uint32_t start = cursor;
      // Only the first instruction of the outermost list gets the entry probe; a function with an
      // empty body gets none.
      if (entry_) add(expr, CoverageProbe::Kind::FunctionEntry, start);
      entry_ = false;
      if (lines_.count(start - code_start_) != 0) add(expr, CoverageProbe::Kind::Line, start);
      cursor = static_cast<std::uint32_t>(expr.loc.offset);
      switch (expr.type()) {
        case ExprType::Block: {
          const auto& block = wabt::cast<wabt::BlockExpr>(&expr)->block;
          list(block.exprs, cursor);
          cursor = static_cast<std::uint32_t>(block.end_loc.offset);
          break;
        }
        case ExprType::Loop: {
          const auto& block = wabt::cast<wabt::LoopExpr>(&expr)->block;
          list(block.exprs, cursor);
          cursor = static_cast<std::uint32_t>(block.end_loc.offset);
          break;
        }
        case ExprType::If: {
          const auto* branch = wabt::cast<wabt::IfExpr>(&expr);
          add(expr, CoverageProbe::Kind::IfReached, start);
          // The cursor is now past the `if` header, so the arm's probe carries the address of the
          // arm's first instruction.
          plan_.then_arm[&expr] = {CoverageProbe::Kind::IfThen, cursor - code_start_, function_};
          list(branch->true_.exprs, cursor);
          cursor = static_cast<std::uint32_t>(branch->true_.end_loc.offset);
          // Without an `else` the then-arm's end was already the end of the whole `if`, and the
          // cursor must stay there.
          if (branch->false_end_loc.offset != 0 && branch->false_end_loc.offset != wabt::kInvalidOffset) {
            list(branch->false_, cursor);
            cursor = static_cast<std::uint32_t>(branch->false_end_loc.offset);
          }
          break;
        }
        case ExprType::BrIf:
          add(expr, CoverageProbe::Kind::BrIfReached, start);
          // Code directly behind a br_if runs only when the branch is not taken, so reached minus
          // fallen through gives the branches taken.
          add(expr, CoverageProbe::Kind::BrIfFallthrough, cursor, true);
          break;
        default:
          break;
      }
    }
  }

  CoveragePlan& plan_;
  std::uint32_t code_start_;
  std::set<std::uint32_t> lines_;
  std::uint32_t function_ = 0;
  bool entry_ = false;
};

class Inserter {
 public:
  Inserter(const CoveragePlan& plan, std::uint32_t mark) : plan_(plan), mark_(mark) {}

  void list(ExprList& exprs) {
    for (auto it = exprs.begin(); it != exprs.end(); ++it) {
      Expr& expr = *it;
      bool after = false;
      if (auto found = plan_.at.find(&expr); found != plan_.at.end()) {
        for (const CoveragePlan::Placement& placement : found->second) {
          if (placement.after) {
            after = true;
            continue;
          }
          // Inserting before `it` leaves `it` on the instruction, so the probes keep their planned
          // order and are not visited themselves.
          exprs.insert(it, probe(placement.probe));
        }
      }
      switch (expr.type()) {
        case ExprType::Block:
          list(wabt::cast<wabt::BlockExpr>(&expr)->block.exprs);
          break;
        case ExprType::Loop:
          list(wabt::cast<wabt::LoopExpr>(&expr)->block.exprs);
          break;
        case ExprType::If: {
          auto* branch = wabt::cast<wabt::IfExpr>(&expr);
          // Put in before the arm is walked, so its number precedes those of the probes inside the
          // arm.
          if (auto arm = plan_.then_arm.find(&expr); arm != plan_.then_arm.end())
            branch->true_.exprs.push_front(probe(arm->second));
          list(branch->true_.exprs);
          list(branch->false_);
          break;
        }
        default:
          break;
      }
      if (after)
        for (const CoveragePlan::Placement& placement : plan_.at.find(&expr)->second)
          if (placement.after) it = exprs.insert(std::next(it), probe(placement.probe));
    }
  }

  std::vector<CoverageProbe> take() { return std::move(probes_); }

 private:
  // `i32.const kCoverageMark; i32.const N; call mark`: calls and consts only, nothing charged.
  std::unique_ptr<Expr> probe(const CoverageProbe& probe) {
    // The number is the probe's index in the list that take() hands over, so take() comes last.
    const auto number = static_cast<std::uint32_t>(probes_.size());
    probes_.push_back(probe);
    // A block makes the probe a single node to insert. It takes and leaves no operands, so a
    // condition already on the stack for an `if` or `br_if` stays untouched beneath it.
    auto block = std::make_unique<wabt::BlockExpr>();
    block->block.exprs.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I32(kCoverageMark)));
    block->block.exprs.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I32(number)));
    block->block.exprs.push_back(std::make_unique<wabt::CallExpr>(wabt::Var(mark_, wabt::Location())));
    return block;
  }

  const CoveragePlan& plan_;
  std::uint32_t mark_;
  std::vector<CoverageProbe> probes_;
};

}  // namespace

CoveragePlan plan_coverage(const wabt::Module& module, const Bytes& wasm,
                           const std::vector<std::uint32_t>& line_offsets) {
  CoveragePlan plan;
  Planner planner(plan, code_section_start(wasm), line_offsets);
  // Imported functions come first in the index space and have no body to walk.
  for (wabt::Index i = module.num_func_imports; i < module.funcs.size(); ++i) planner.function(*module.funcs[i], i);
  return plan;
}

std::vector<CoverageProbe> add_coverage_probes(wabt::Module& module, std::uint32_t mark, const CoveragePlan& plan) {
  Inserter inserter(plan, mark);
  for (wabt::Index i = module.num_func_imports; i < module.funcs.size(); ++i) inserter.list(module.funcs[i]->exprs);
  return inserter.take();
}

}  // namespace tarvik::sandbox
