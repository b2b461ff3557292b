// Gas metering, injected into the module before it is loaded.
//
// Schedule (all prices come from GasSchedule):
//   * Every executed instruction of the original module costs `instruction`. The structural
//     markers `else` and `end` are not instructions and cost nothing; `block`, `loop` and `if`
//     cost one each time they are reached (a loop header is reached once, its body once per
//     iteration).
//   * memory.copy, memory.fill and memory.init cost `bulk_base + bulk_per_8_bytes * ceil(n / 8)`
//     for a length of n bytes, instead of `instruction`.
//   * memory.grow of n pages costs `memory_grow_page * n` on top of its `instruction`, whether
//     or not the memory can grow that far.
//   * Entering a function costs `local` per declared local (the engines zero them), charged
//     with the function's first segment.
//   * The host services, and the pages a call saves for rollback, cost their prices, charged by
//     the host when called (host_services.cpp).
//   * The injected code costs nothing.
//
// How: a mutable i64 global holding the remaining gas is added to the module. Code is cut into
// straight-line segments, which are entered only at their first instruction and which, barring
// a trap, run to their last: a function body, a block, loop or if/else arm starts one; the
// instruction after a block, loop, if, br_if, br, br_table, return or unreachable starts the
// next. The segment's whole cost is subtracted at its start (a segment that holds nothing but
// the opening of a block is paid by the block's first segment: nothing runs between the two).
// Calls do not end a segment (control comes back), so a trap inside a callee leaves the rest of
// the caller's segment paid but not run; that only matters for calls that fail, whose gas is all
// spent anyway in the out-of-gas case. A bulk instruction's length is saved in a scratch local
// and charged right before it.
//
// When the counter goes below zero the injected code executes `unreachable`; the host tells
// this trap from any other by the counter's sign. Since the counter is checked after each
// subtraction, a call whose cost equals its limit exactly succeeds.
//
// Instructions whose effects survive outside linear memory and the globals (table mutation,
// dropping segments) are refused, since rollback could not undo them; so are start functions,
// which would run unmetered at instantiation.
//
// NaN: every floating-point instruction that can make a NaN (arithmetic, rounding, min/max,
// promotion and demotion) is followed by injected code that replaces any NaN by the canonical
// one (0x7FC00000, 0x7FF8000000000000). Hardware and engines differ in the NaN bits they
// produce; with the canonical one, every engine gives the same bits, so results, memory and
// gas agree. Moves, loads, stores, abs, neg and copysign keep bits as they are on every engine.
//
// The passes below recurse into nested blocks; check_module_limits bounded the nesting before
// the module was read, so the recursion is shallow.
//
// Write tracking: before every store and bulk write the module calls the host's `tarvik.mark`
// with the bytes it is about to write, so that the host can save the page first; a store into
// one of the two pages the host last saw for this call (the globals "page0" and "page1") skips
// the call. Depth: each function keeps its level (the caller's plus one) in a local, traps
// beyond kMaxWasmFrames and puts the level back into the global after every call it makes.
// None of this code is charged, so gas does not depend on it.
#include "sandbox/src/metering.hpp"

#include "sandbox/src/module_limits.hpp"

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/cast.h>
#include <wabt/error-formatter.h>
#include <wabt/ir.h>
#include <wabt/stream.h>
#include <wabt/validator.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "sandbox/src/coverage.hpp"

namespace tarvik::sandbox {

namespace {

using wabt::Expr;
using wabt::ExprList;
using wabt::ExprType;
using wabt::Index;
using wabt::Location;
using wabt::Opcode;
using wabt::Var;

Var var_at(Index index) { return Var(index, Location()); }

std::int64_t saturate(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

std::uint64_t multiply_saturating(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::string errors_text(const wabt::Errors& errors) {
  std::string text = wabt::FormatErrorsToString(errors, Location::Type::Binary);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class Meter {
 public:
  Meter(const GasSchedule& schedule, Index gas_global) : schedule_(schedule), gas_global_(gas_global) {}

  // Returns an error text, empty on success.
  std::string instrument(wabt::Func& func) {
    func_ = &func;
    scratch_local_ = wabt::kInvalidIndex;
    std::uint64_t entry = multiply_saturating(func.local_types.size(), schedule_.local);
    instrument_list(func.exprs, entry);
    return error_;
  }

 private:
  template <typename T, typename... Args>
  static std::unique_ptr<Expr> make(Args&&... args) {
    return std::make_unique<T>(std::forward<Args>(args)...);
  }
  Var var(Index index) const { return Var(index, Location()); }

  // Inserts `code` before `position`; returns the first inserted instruction.
  static ExprList::iterator insert_all(ExprList& list, ExprList::iterator position,
                                       std::vector<std::unique_ptr<Expr>> code) {
    ExprList::iterator first = position;
    bool is_first = true;
    for (auto& expr : code) {
      auto inserted = list.insert(position, std::move(expr));
      if (is_first) first = inserted;
      is_first = false;
    }
    return first;
  }

  // gas -= <the i64 on the stack>; trap when it went negative.
  void append_subtract_and_check(std::vector<std::unique_ptr<Expr>>& code) const {
    code.push_back(make<wabt::BinaryExpr>(Opcode::I64Sub));
    code.push_back(make<wabt::GlobalSetExpr>(var(gas_global_)));
    code.push_back(make<wabt::GlobalGetExpr>(var(gas_global_)));
    code.push_back(make<wabt::ConstExpr>(wabt::Const::I64(0)));
    code.push_back(make<wabt::CompareExpr>(Opcode::I64LtS));
    auto out_of_gas = std::make_unique<wabt::IfExpr>();
    out_of_gas->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());
    code.push_back(std::move(out_of_gas));
  }

  void insert_charge(ExprList& list, ExprList::iterator before, std::uint64_t gas) {
    std::vector<std::unique_ptr<Expr>> code;
    code.push_back(make<wabt::GlobalGetExpr>(var(gas_global_)));
    code.push_back(make<wabt::ConstExpr>(wabt::Const::I64(static_cast<std::uint64_t>(saturate(gas)))));
    append_subtract_and_check(code);
    insert_all(list, before, std::move(code));
  }

  // The amount (an i32) is on top of the stack: keep it in the scratch local, charge
  // `base + per_unit * ceil(amount / 2^unit_shift)`, push it back. With the prices clamped as
  // below, and ceil(...) < 2^32, the charge stays under 2^62, so the subtraction cannot wrap.
  ExprList::iterator insert_amount_charge(ExprList& list, ExprList::iterator at, std::uint64_t base,
                                          std::uint64_t per_unit, int unit_shift) {
    if (scratch_local_ == wabt::kInvalidIndex) {
      scratch_local_ = func_->GetNumParamsAndLocals();
      func_->local_types.AppendDecl(wabt::Type::I32, 1);
    }
    std::vector<std::unique_ptr<Expr>> code;
    code.push_back(make<wabt::LocalSetExpr>(var(scratch_local_)));
    code.push_back(make<wabt::GlobalGetExpr>(var(gas_global_)));
    code.push_back(make<wabt::LocalGetExpr>(var(scratch_local_)));
    code.push_back(make<wabt::ConvertExpr>(Opcode::I64ExtendI32U));
    if (unit_shift > 0) {
      code.push_back(make<wabt::ConstExpr>(wabt::Const::I64((1u << unit_shift) - 1)));
      code.push_back(make<wabt::BinaryExpr>(Opcode::I64Add));
      code.push_back(make<wabt::ConstExpr>(wabt::Const::I64(static_cast<std::uint64_t>(unit_shift))));
      code.push_back(make<wabt::BinaryExpr>(Opcode::I64ShrU));
    }
    code.push_back(make<wabt::ConstExpr>(wabt::Const::I64(std::min<std::uint64_t>(per_unit, 1ull << 29))));
    code.push_back(make<wabt::BinaryExpr>(Opcode::I64Mul));
    code.push_back(make<wabt::ConstExpr>(wabt::Const::I64(std::min<std::uint64_t>(base, 1ull << 61))));
    code.push_back(make<wabt::BinaryExpr>(Opcode::I64Add));
    append_subtract_and_check(code);
    code.push_back(make<wabt::LocalGetExpr>(var(scratch_local_)));
    return insert_all(list, at, std::move(code));
  }

  void refuse(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " is not supported: the host could not roll it back";
  }

  // `gas` starts with what entering the list costs besides its instructions.
  void instrument_list(ExprList& list, std::uint64_t gas = 0) {
    auto segment_start = list.begin();
    auto end_segment = [&](ExprList::iterator next) {
      if (gas > 0) insert_charge(list, segment_start, gas);
      gas = 0;
      segment_start = next;
    };
    auto count_instruction = [&] { gas = std::max(gas, gas + schedule_.instruction); };
    for (auto it = list.begin(); it != list.end();) {
      auto next = std::next(it);
      Expr& expr = *it;
      switch (expr.type()) {
        case ExprType::Block:
          count_instruction();
          if (segment_start == it) {
            // Nothing runs between this segment's start and the block's first segment (a block
            // is entered unconditionally and does nothing itself): one charge, there, pays for
            // both, with the same gas before and after it, and the same outcome when it cannot
            // be paid. A function body that opens with a block saves a charge this way.
            instrument_list(wabt::cast<wabt::BlockExpr>(&expr)->block.exprs, gas);
            gas = 0;
            segment_start = next;
          } else {
            instrument_list(wabt::cast<wabt::BlockExpr>(&expr)->block.exprs);
            end_segment(next);
          }
          break;
        case ExprType::Loop:
          count_instruction();
          instrument_list(wabt::cast<wabt::LoopExpr>(&expr)->block.exprs);
          end_segment(next);
          break;
        case ExprType::If: {
          count_instruction();
          auto* if_expr = wabt::cast<wabt::IfExpr>(&expr);
          instrument_list(if_expr->true_.exprs);
          instrument_list(if_expr->false_);
          end_segment(next);
          break;
        }
        case ExprType::BrIf:
        case ExprType::Br:
        case ExprType::BrTable:
        case ExprType::Return:
        case ExprType::Unreachable:
          count_instruction();
          end_segment(next);
          break;
        case ExprType::MemoryCopy:
        case ExprType::MemoryFill:
        case ExprType::MemoryInit: {
          bool starts_segment = segment_start == it;
          auto charge = insert_amount_charge(list, it, schedule_.bulk_base, schedule_.bulk_per_8_bytes, 3);
          if (starts_segment) segment_start = charge;
          break;
        }
        case ExprType::MemoryGrow: {
          count_instruction();
          bool starts_segment = segment_start == it;
          auto charge = insert_amount_charge(list, it, 0, schedule_.memory_grow_page, 0);
          if (starts_segment) segment_start = charge;
          break;
        }
        case ExprType::TableSet:
        case ExprType::TableGrow:
        case ExprType::TableFill:
        case ExprType::TableCopy:
        case ExprType::TableInit:
          refuse("changing a table");
          break;
        case ExprType::ElemDrop:
        case ExprType::DataDrop:
          refuse("dropping a segment");
          break;
        case ExprType::CodeMetadata:
          break;
        default:
          count_instruction();
          break;
      }
      it = next;
    }
    end_segment(list.end());
  }

  const GasSchedule& schedule_;
  Index gas_global_;
  wabt::Func* func_ = nullptr;
  Index scratch_local_ = wabt::kInvalidIndex;
  std::string error_;
};

// Adds the write tracking and the depth counter to a metered module.
class Hooks {
 public:
  Hooks(wabt::Module& module, Index mark_function, Index depth_global, const Index (&page_globals)[2])
      : module_(module), mark_(mark_function), depth_(depth_global), pages_{page_globals[0], page_globals[1]} {}

  void instrument(wabt::Func& func) {
    func_ = &func;
    scratch_.clear();
    Index level = scratch(wabt::Type::I32);
    instrument_list(func.exprs, level);
    std::vector<std::unique_ptr<Expr>> prologue;
    prologue.push_back(make<wabt::GlobalGetExpr>(var(depth_)));
    prologue.push_back(make<wabt::ConstExpr>(wabt::Const::I32(1)));
    prologue.push_back(make<wabt::BinaryExpr>(Opcode::I32Add));
    prologue.push_back(make<wabt::LocalTeeExpr>(var(level)));
    prologue.push_back(make<wabt::GlobalSetExpr>(var(depth_)));
    prologue.push_back(make<wabt::LocalGetExpr>(var(level)));
    prologue.push_back(make<wabt::ConstExpr>(wabt::Const::I32(kMaxWasmFrames)));
    prologue.push_back(make<wabt::CompareExpr>(Opcode::I32GtU));
    auto too_deep = std::make_unique<wabt::IfExpr>();
    too_deep->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());
    prologue.push_back(std::move(too_deep));
    insert_before(func.exprs, func.exprs.begin(), std::move(prologue));
  }

 private:
  template <typename T, typename... Args>
  static std::unique_ptr<Expr> make(Args&&... args) {
    return std::make_unique<T>(std::forward<Args>(args)...);
  }
  static Var var(Index index) { return Var(index, Location()); }
  static void insert_before(ExprList& list, ExprList::iterator position, std::vector<std::unique_ptr<Expr>> code) {
    for (auto& expr : code) list.insert(position, std::move(expr));
  }

  // A fresh local per type and function, shared by all hooks of the function (they never nest).
  Index scratch(wabt::Type type, int slot = 0) {
    for (const auto& [key, index] : scratch_) {
      if (key.first == type && key.second == slot) return index;
    }
    Index index = func_->GetNumParamsAndLocals();
    func_->local_types.AppendDecl(type, 1);
    scratch_.push_back({{type, slot}, index});
    return index;
  }

  void instrument_list(ExprList& list, Index level) {
    for (auto it = list.begin(); it != list.end();) {
      auto next = std::next(it);
      Expr& expr = *it;
      switch (expr.type()) {
        case ExprType::Block:
          instrument_list(wabt::cast<wabt::BlockExpr>(&expr)->block.exprs, level);
          break;
        case ExprType::Loop:
          instrument_list(wabt::cast<wabt::LoopExpr>(&expr)->block.exprs, level);
          break;
        case ExprType::If: {
          auto* if_expr = wabt::cast<wabt::IfExpr>(&expr);
          instrument_list(if_expr->true_.exprs, level);
          instrument_list(if_expr->false_, level);
          break;
        }
        case ExprType::Call:
        case ExprType::CallIndirect: {
          std::vector<std::unique_ptr<Expr>> code;
          code.push_back(make<wabt::LocalGetExpr>(var(level)));
          code.push_back(make<wabt::GlobalSetExpr>(var(depth_)));
          insert_before(list, next, std::move(code));
          break;
        }
        case ExprType::Store:
          hook_store(list, it, *wabt::cast<wabt::StoreExpr>(&expr));
          break;
        case ExprType::MemoryCopy:
        case ExprType::MemoryFill:
        case ExprType::MemoryInit:
          hook_bulk(list, it);
          break;
        case ExprType::Binary:
        case ExprType::Unary:
        case ExprType::Convert: {
          Opcode opcode = expr.type() == ExprType::Binary  ? wabt::cast<wabt::BinaryExpr>(&expr)->opcode
                          : expr.type() == ExprType::Unary ? wabt::cast<wabt::UnaryExpr>(&expr)->opcode
                                                           : wabt::cast<wabt::ConvertExpr>(&expr)->opcode;
          if (may_make_nan(opcode)) canonicalise_nan(list, next, opcode.GetResultType());
          break;
        }
        default:
          break;
      }
      it = next;
    }
  }

  static bool may_make_nan(Opcode opcode) {
    switch (opcode) {
      case Opcode::F32Add:
      case Opcode::F32Sub:
      case Opcode::F32Mul:
      case Opcode::F32Div:
      case Opcode::F32Min:
      case Opcode::F32Max:
      case Opcode::F32Sqrt:
      case Opcode::F32Ceil:
      case Opcode::F32Floor:
      case Opcode::F32Trunc:
      case Opcode::F32Nearest:
      case Opcode::F32DemoteF64:
      case Opcode::F64Add:
      case Opcode::F64Sub:
      case Opcode::F64Mul:
      case Opcode::F64Div:
      case Opcode::F64Min:
      case Opcode::F64Max:
      case Opcode::F64Sqrt:
      case Opcode::F64Ceil:
      case Opcode::F64Floor:
      case Opcode::F64Trunc:
      case Opcode::F64Nearest:
      case Opcode::F64PromoteF32:
        return true;
      default:
        return false;
    }
  }

  // Before `position`, with a float of `type` on the stack: select(x, canonical NaN, x == x).
  void canonicalise_nan(ExprList& list, ExprList::iterator position, wabt::Type type) {
    bool single = type == wabt::Type::F32;
    Index value = scratch(type, 7);
    std::vector<std::unique_ptr<Expr>> code;
    code.push_back(make<wabt::LocalTeeExpr>(var(value)));
    code.push_back(
        make<wabt::ConstExpr>(single ? wabt::Const::F32(0x7FC00000u) : wabt::Const::F64(0x7FF8000000000000ull)));
    code.push_back(make<wabt::LocalGetExpr>(var(value)));
    code.push_back(make<wabt::LocalGetExpr>(var(value)));
    code.push_back(make<wabt::CompareExpr>(single ? Opcode::F32Eq : Opcode::F64Eq));
    code.push_back(make<wabt::SelectExpr>(wabt::TypeVector{}));
    insert_before(list, position, std::move(code));
  }

  // Stack before a store: address, value. The address is kept, checked against the cache and,
  // on a miss, handed to the host; then both are pushed back.
  void hook_store(ExprList& list, ExprList::iterator store, const wabt::StoreExpr& expr) {
    auto size = static_cast<std::uint32_t>(expr.opcode.GetMemorySize());
    Index value = scratch(expr.opcode.GetParamType2(), 6);
    Index address = scratch(wabt::Type::I32, 1);
    Index effective = scratch(wabt::Type::I32, 2);
    std::vector<std::unique_ptr<Expr>> code;
    code.push_back(make<wabt::LocalSetExpr>(var(value)));
    code.push_back(make<wabt::LocalTeeExpr>(var(address)));
    if (expr.offset != 0) {
      code.push_back(make<wabt::ConstExpr>(wabt::Const::I32(static_cast<std::uint32_t>(expr.offset))));
      code.push_back(make<wabt::BinaryExpr>(Opcode::I32Add));
    }
    code.push_back(make<wabt::LocalTeeExpr>(var(effective)));
    // (effective - page) < 4097 - size, unsigned: the write lies wholly inside the cached page.
    auto inside = [&](Index page_global, std::vector<std::unique_ptr<Expr>>& into) {
      into.push_back(make<wabt::GlobalGetExpr>(var(page_global)));
      into.push_back(make<wabt::BinaryExpr>(Opcode::I32Sub));
      into.push_back(make<wabt::ConstExpr>(wabt::Const::I32(4097 - size)));
      into.push_back(make<wabt::CompareExpr>(Opcode::I32GeU));
    };
    inside(pages_[0], code);
    auto miss = std::make_unique<wabt::IfExpr>();
    ExprList& slow = miss->true_.exprs;
    std::vector<std::unique_ptr<Expr>> second;
    second.push_back(make<wabt::LocalGetExpr>(var(effective)));
    inside(pages_[1], second);
    auto second_miss = std::make_unique<wabt::IfExpr>();
    second_miss->true_.exprs.push_back(make<wabt::LocalGetExpr>(var(effective)));
    second_miss->true_.exprs.push_back(make<wabt::ConstExpr>(wabt::Const::I32(size)));
    second_miss->true_.exprs.push_back(make<wabt::CallExpr>(var(mark_)));
    second.push_back(std::move(second_miss));
    insert_before(slow, slow.end(), std::move(second));
    code.push_back(std::move(miss));
    code.push_back(make<wabt::LocalGetExpr>(var(address)));
    code.push_back(make<wabt::LocalGetExpr>(var(value)));
    insert_before(list, store, std::move(code));
  }

  // Stack before memory.copy, memory.fill and memory.init: destination, an i32, length.
  void hook_bulk(ExprList& list, ExprList::iterator bulk) {
    Index length = scratch(wabt::Type::I32, 3);
    Index middle = scratch(wabt::Type::I32, 4);
    Index destination = scratch(wabt::Type::I32, 5);
    std::vector<std::unique_ptr<Expr>> code;
    code.push_back(make<wabt::LocalSetExpr>(var(length)));
    code.push_back(make<wabt::LocalSetExpr>(var(middle)));
    code.push_back(make<wabt::LocalTeeExpr>(var(destination)));
    code.push_back(make<wabt::LocalGetExpr>(var(length)));
    code.push_back(make<wabt::CallExpr>(var(mark_)));
    code.push_back(make<wabt::LocalGetExpr>(var(destination)));
    code.push_back(make<wabt::LocalGetExpr>(var(middle)));
    code.push_back(make<wabt::LocalGetExpr>(var(length)));
    insert_before(list, bulk, std::move(code));
  }

  wabt::Module& module_;
  Index mark_;
  Index depth_;
  Index pages_[2];
  wabt::Func* func_ = nullptr;
  std::vector<std::pair<std::pair<wabt::Type, int>, Index>> scratch_;
};

std::string cap_memory(wabt::Module& module, std::uint32_t max_memory_pages) {
  if (module.num_memory_imports > 0) return "the module imports its memory; it must define it";
  if (module.memories.size() != 1) return "the module must define exactly one memory";
  wabt::Limits& limits = module.memories[0]->page_limits;
  if (limits.is_64 || limits.is_shared) return "64-bit and shared memories are not supported";
  if (limits.initial > max_memory_pages) {
    return "the memory needs " + std::to_string(limits.initial) + " pages; the cap is " +
           std::to_string(max_memory_pages);
  }
  limits.max = limits.has_max ? std::min<std::uint64_t>(limits.max, max_memory_pages) : max_memory_pages;
  limits.has_max = true;
  return {};
}

// Active segments must lie inside the memory and tables as they are at instantiation; saying
// so here gives one message on every engine (offsets are constants: imported globals, the only
// other kind, are refused).
std::string check_segments(const wabt::Module& module) {
  auto offset_of = [](const ExprList& init) -> std::optional<std::uint64_t> {
    if (init.size() != 1) return std::nullopt;
    const auto* constant = wabt::dyn_cast<wabt::ConstExpr>(&init.front());
    if (constant == nullptr || constant->const_.type() != wabt::Type::I32) return std::nullopt;
    return constant->const_.u32();
  };
  std::uint64_t memory_bytes = module.memories[0]->page_limits.initial * 65536;
  for (std::size_t i = 0; i < module.data_segments.size(); ++i) {
    const wabt::DataSegment& segment = *module.data_segments[i];
    if (segment.kind != wabt::SegmentKind::Active) continue;
    std::optional<std::uint64_t> offset = offset_of(segment.offset);
    if (!offset || *offset + segment.data.size() > memory_bytes) {
      return "data segment " + std::to_string(i) + " (" + std::to_string(segment.data.size()) +
             " bytes) does not fit in the initial memory of " + std::to_string(memory_bytes) + " bytes";
    }
  }
  for (std::size_t i = 0; i < module.elem_segments.size(); ++i) {
    const wabt::ElemSegment& segment = *module.elem_segments[i];
    if (segment.kind != wabt::SegmentKind::Active) continue;
    Index table = segment.table_var.index();
    std::uint64_t entries = table < module.tables.size() ? module.tables[table]->elem_limits.initial : 0;
    std::optional<std::uint64_t> offset = offset_of(segment.offset);
    if (!offset || *offset + segment.elem_exprs.size() > entries) {
      return "element segment " + std::to_string(i) + " (" + std::to_string(segment.elem_exprs.size()) +
             " entries) does not fit in table " + std::to_string(table) + " of " + std::to_string(entries) + " entries";
    }
  }
  return {};
}

struct ServiceSignature {
  const char* name;
  std::vector<wabt::Type> params;
  std::vector<wabt::Type> results;
};

const std::vector<ServiceSignature>& service_signatures() {
  using wabt::Type;
  static const std::vector<ServiceSignature> table = {
      {"caller", {}, {Type::I32}},
      {"callstack", {}, {Type::I32}},
      {"c", {Type::I32, Type::I32, Type::I32, Type::I32, Type::I64}, {Type::I32}},
      {"emit", {Type::I32, Type::I32, Type::I32}, {}},
      {"panic", {Type::I32}, {}},
  };
  return table;
}

std::string signature_text(const wabt::TypeVector& params, const wabt::TypeVector& results) {
  auto list = [](const wabt::TypeVector& types) {
    std::string text = "(";
    for (std::size_t i = 0; i < types.size(); ++i) text += (i ? ", " : "") + types[i].GetName();
    return text + ")";
  };
  return list(params) + " -> " + list(results);
}

std::string check_imports(const wabt::Module& module, std::vector<std::string>* services) {
  for (const wabt::Import* import : module.imports) {
    std::string name = import->module_name + "." + import->field_name;
    if (import->module_name != "env") return "import " + name + ": the host provides only module \"env\"";
    const auto& table = service_signatures();
    auto service = std::find_if(table.begin(), table.end(),
                                [&](const ServiceSignature& s) { return import->field_name == s.name; });
    if (service == table.end()) {
      return "import " + name + " is not a host service (there are caller, callstack, c, emit and panic)";
    }
    const auto* function = wabt::dyn_cast<wabt::FuncImport>(import);
    if (function == nullptr) return "import " + name + " must be a function";
    const wabt::FuncSignature& sig = function->func.decl.sig;
    if (sig.param_types != service->params || sig.result_types != service->results) {
      return "import " + name + " has type " + signature_text(sig.param_types, sig.result_types) + "; the host's is " +
             signature_text(service->params, service->results);
    }
    services->push_back(import->field_name);
  }
  return {};
}

Index add_global(wabt::Module& module, wabt::Type type, wabt::Const initial) {
  auto index = static_cast<Index>(module.globals.size());
  auto field = std::make_unique<wabt::GlobalModuleField>();
  field->global.type = type;
  field->global.mutable_ = true;
  field->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(initial));
  module.AppendField(std::move(field));
  return index;
}

// Adds the import tarvik.mark (i32, i32) -> () as the last imported function; every function
// index after it moves up by one.
Index add_mark_import(wabt::Module& module) {
  Index mark = module.num_func_imports;
  auto shift = [&](Var& v) {
    if (v.is_index() && v.index() >= mark) v.set_index(v.index() + 1);
  };
  std::function<void(ExprList&)> shift_list = [&](ExprList& list) {
    for (Expr& expr : list) {
      switch (expr.type()) {
        case ExprType::Call:
          shift(wabt::cast<wabt::CallExpr>(&expr)->var);
          break;
        case ExprType::RefFunc:
          shift(wabt::cast<wabt::RefFuncExpr>(&expr)->var);
          break;
        case ExprType::Block:
          shift_list(wabt::cast<wabt::BlockExpr>(&expr)->block.exprs);
          break;
        case ExprType::Loop:
          shift_list(wabt::cast<wabt::LoopExpr>(&expr)->block.exprs);
          break;
        case ExprType::If:
          shift_list(wabt::cast<wabt::IfExpr>(&expr)->true_.exprs);
          shift_list(wabt::cast<wabt::IfExpr>(&expr)->false_);
          break;
        default:
          break;
      }
    }
  };
  for (wabt::Func* func : module.funcs) shift_list(func->exprs);
  for (wabt::Global* global : module.globals) shift_list(global->init_expr);
  for (wabt::ElemSegment* segment : module.elem_segments) {
    for (ExprList& list : segment->elem_exprs) shift_list(list);
  }
  for (wabt::Export* exported : module.exports) {
    if (exported->kind == wabt::ExternalKind::Func) shift(exported->var);
  }

  auto type = std::make_unique<wabt::FuncType>();
  type->sig.param_types = {wabt::Type::I32, wabt::Type::I32};
  auto type_index = static_cast<Index>(module.types.size());
  auto type_field = std::make_unique<wabt::TypeModuleField>();
  type_field->type = std::move(type);
  module.AppendField(std::move(type_field));

  auto import = std::make_unique<wabt::FuncImport>();
  import->module_name = kMarkModule;
  import->field_name = kMarkName;
  import->func.decl.has_func_type = true;
  import->func.decl.type_var = var_at(type_index);
  import->func.decl.sig.param_types = {wabt::Type::I32, wabt::Type::I32};
  module.AppendField(std::make_unique<wabt::ImportModuleField>(std::move(import)));
  // AppendField put the function last; it belongs right after the other imports.
  wabt::Func* added = module.funcs.back();
  module.funcs.pop_back();
  module.funcs.insert(module.funcs.begin() + mark, added);
  return mark;
}

void export_as(wabt::Module& module, const std::string& name, wabt::ExternalKind kind, Index index) {
  auto field = std::make_unique<wabt::ExportModuleField>();
  field->export_.name = name;
  field->export_.kind = kind;
  field->export_.var = var_at(index);
  module.AppendField(std::move(field));
}

// Replaces the module's exports by the host's: the callable functions, state globals, memory
// and the host's globals, under names every engine can use as identifiers.
std::string replace_exports(wabt::Module& module, const Index (&host_globals)[4], MeteredModule* out) {
  std::vector<std::pair<std::string, Index>> callable;
  bool has_buffer = false;
  for (const wabt::Export* exported : module.exports) {
    if (exported->kind == wabt::ExternalKind::Func) {
      const wabt::Func& func = *module.funcs[exported->var.index()];
      if (func.decl.sig.param_types == wabt::TypeVector{wabt::Type::I32} &&
          func.decl.sig.result_types == wabt::TypeVector{wabt::Type::I32}) {
        callable.emplace_back(exported->name, exported->var.index());
      }
    } else if (exported->name == "A") {
      const wabt::Global* global =
          exported->kind == wabt::ExternalKind::Global ? module.globals[exported->var.index()] : nullptr;
      const auto* constant = global != nullptr && global->init_expr.size() == 1
                                 ? wabt::dyn_cast<wabt::ConstExpr>(&global->init_expr.front())
                                 : nullptr;
      if (global == nullptr || global->type != wabt::Type::I32 || global->mutable_ || constant == nullptr) {
        return "export `A` must be an immutable i32 global (the buffer's address)";
      }
      out->buffer = constant->const_.u32();
      has_buffer = true;
    }
  }
  if (!has_buffer) return "the module must export the buffer's address as the global `A`";

  for (auto it = module.fields.begin(); it != module.fields.end();) {
    auto next = std::next(it);
    if (it->type() == wabt::ModuleFieldType::Export) module.fields.erase(it);
    it = next;
  }
  module.exports.clear();
  module.export_bindings.clear();

  for (std::size_t i = 0; i < callable.size(); ++i) {
    out->exports.push_back(callable[i].first);
    export_as(module, "e" + std::to_string(i), wabt::ExternalKind::Func, callable[i].second);
  }
  const char* host_names[4] = {kGasExport, kDepthExport, kPageExports[0], kPageExports[1]};
  for (int i = 0; i < 4; ++i) export_as(module, host_names[i], wabt::ExternalKind::Global, host_globals[i]);
  std::size_t state = 0;
  for (Index i = 0; i < module.globals.size(); ++i) {
    const wabt::Global& global = *module.globals[i];
    if (!global.mutable_ || std::find(std::begin(host_globals), std::end(host_globals), i) != std::end(host_globals))
      continue;
    switch (global.type) {
      case wabt::Type::I32:
        out->state_globals.push_back(GlobalKind::I32);
        break;
      case wabt::Type::I64:
        out->state_globals.push_back(GlobalKind::I64);
        break;
      case wabt::Type::F32:
        out->state_globals.push_back(GlobalKind::F32);
        break;
      case wabt::Type::F64:
        out->state_globals.push_back(GlobalKind::F64);
        break;
      default:
        return "mutable globals must be numbers (i32, i64, f32 or f64)";
    }
    export_as(module, "g" + std::to_string(state++), wabt::ExternalKind::Global, i);
  }
  export_as(module, "mem", wabt::ExternalKind::Memory, 0);
  return {};
}

}  // namespace

std::string meter_module(const Bytes& wasm, const GasSchedule& schedule, const Limits& limits, MeteredModule* out,
                         const CoverageRecorder* coverage) {
  if (std::string error = check_module_limits(wasm, limits.module); !error.empty()) return error;
  // Without SIMD: the ahead-of-time engine's translator does not support it.
  wabt::Features features;
  features.disable_simd();
  wabt::Errors errors;
  wabt::Module module;
  wabt::ReadBinaryOptions read_options(features, nullptr, false, true, false);
  if (wabt::Failed(wabt::ReadBinaryIr("contract.wasm", wasm.data(), wasm.size(), read_options, &errors, &module))) {
    return "invalid module: " + errors_text(errors);
  }
  wabt::ValidateOptions validate_options(features);
  if (wabt::Failed(wabt::ValidateModule(&module, &errors, validate_options))) {
    return "invalid module: " + errors_text(errors);
  }
  if (!module.starts.empty()) return "start functions are not supported (initialise in `init`)";
  if (std::string error = cap_memory(module, limits.max_memory_pages); !error.empty()) return error;
  if (std::string error = check_segments(module); !error.empty()) return error;
  if (std::string error = check_imports(module, &out->imported_services); !error.empty()) return error;
  CoveragePlan plan;
  if (coverage != nullptr) plan = plan_coverage(module, wasm, coverage->line_offsets());

  Index gas_global = add_global(module, wabt::Type::I64, wabt::Const::I64(0));
  Meter meter(schedule, gas_global);
  for (Index i = module.num_func_imports; i < module.funcs.size(); ++i) {
    if (std::string error = meter.instrument(*module.funcs[i]); !error.empty()) return error;
  }

  Index depth_global = add_global(module, wabt::Type::I32, wabt::Const::I32(0));
  Index page_globals[2] = {add_global(module, wabt::Type::I32, wabt::Const::I32(kNoCachedPage)),
                           add_global(module, wabt::Type::I32, wabt::Const::I32(kNoCachedPage))};
  Index mark = add_mark_import(module);
  Hooks hooks(module, mark, depth_global, page_globals);
  for (Index i = module.num_func_imports; i < module.funcs.size(); ++i) hooks.instrument(*module.funcs[i]);
  if (coverage != nullptr) out->coverage_probes = add_coverage_probes(module, mark, plan);

  const Index host_globals[4] = {gas_global, depth_global, page_globals[0], page_globals[1]};
  if (std::string error = replace_exports(module, host_globals, out); !error.empty()) return error;
  out->initial_bytes = module.memories[0]->page_limits.initial * 65536;

  if (wabt::Failed(wabt::ValidateModule(&module, &errors, validate_options))) {
    return "metering produced an invalid module: " + errors_text(errors);
  }
  wabt::MemoryStream stream;
  wabt::WriteBinaryOptions write_options(features, true, false, false);
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, &module, write_options))) return "cannot write the metered module";
  const auto& written = stream.output_buffer().data;
  out->wasm.assign(written.begin(), written.end());
  return {};
}

}  // namespace tarvik::sandbox
