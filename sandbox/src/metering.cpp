// Gas metering, injected into the module before it is loaded.
//
// Schedule (all prices come from GasSchedule):
//   * Every executed instruction of the original module costs `instruction`. The structural
//     markers `else` and `end` are not instructions and cost nothing; `block`, `loop` and `if`
//     cost one each time they are reached (a loop header is reached once, its body once per
//     iteration).
//   * memory.copy, memory.fill and memory.init cost `bulk_base + bulk_per_8_bytes * ceil(n / 8)`
//     for a length of n bytes, instead of `instruction`.
//   * The host services cost their fixed prices, charged by the host when called (engine).
//   * The injected code costs nothing.
//
// How: a mutable i64 global holding the remaining gas is added to the module. Code is cut into
// straight-line segments, which are entered only at their first instruction and which, barring
// a trap, run to their last: a function body, a block, loop or if/else arm starts one; the
// instruction after a block, loop, if, br_if, br, br_table, return or unreachable starts the
// next. The segment's whole cost is subtracted at its start. Calls do not end a segment (control
// comes back), so a trap inside a callee leaves the rest of the caller's segment paid but not
// run; that only matters for calls that fail, whose gas is all spent anyway in the out-of-gas
// case. A bulk instruction's length is saved in a scratch local and charged right before it.
//
// When the counter goes below zero the injected code executes `unreachable`; the host tells
// this trap from any other by the counter's sign. Since the counter is checked after each
// subtraction, a call whose cost equals its limit exactly succeeds.
//
// Instructions whose effects survive outside linear memory and the globals (table mutation,
// dropping segments) are refused, since rollback could not undo them; so are start functions,
// which would run unmetered at instantiation.
#include "sandbox/src/metering.hpp"

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/cast.h>
#include <wabt/error-formatter.h>
#include <wabt/ir.h>
#include <wabt/stream.h>
#include <wabt/validator.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace tarvik::sandbox {

namespace {

using wabt::Expr;
using wabt::ExprList;
using wabt::ExprType;
using wabt::Index;
using wabt::Location;
using wabt::Opcode;
using wabt::Var;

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
    instrument_list(func.exprs);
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

  void insert_charge(ExprList& list, ExprList::iterator before, std::uint64_t instructions) {
    std::vector<std::unique_ptr<Expr>> code;
    code.push_back(make<wabt::GlobalGetExpr>(var(gas_global_)));
    auto cost = saturate(multiply_saturating(instructions, schedule_.instruction));
    code.push_back(make<wabt::ConstExpr>(wabt::Const::I64(static_cast<std::uint64_t>(cost))));
    append_subtract_and_check(code);
    insert_all(list, before, std::move(code));
  }

  // The length (an i32) is on top of the stack: keep it in the scratch local, charge, push it back.
  ExprList::iterator insert_bulk_charge(ExprList& list, ExprList::iterator bulk) {
    if (scratch_local_ == wabt::kInvalidIndex) {
      scratch_local_ = func_->GetNumParamsAndLocals();
      func_->local_types.AppendDecl(wabt::Type::I32, 1);
    }
    std::vector<std::unique_ptr<Expr>> code;
    code.push_back(make<wabt::LocalSetExpr>(var(scratch_local_)));
    code.push_back(make<wabt::GlobalGetExpr>(var(gas_global_)));
    code.push_back(make<wabt::LocalGetExpr>(var(scratch_local_)));
    code.push_back(make<wabt::ConvertExpr>(Opcode::I64ExtendI32U));
    code.push_back(make<wabt::ConstExpr>(wabt::Const::I64(7)));
    code.push_back(make<wabt::BinaryExpr>(Opcode::I64Add));
    code.push_back(make<wabt::ConstExpr>(wabt::Const::I64(3)));
    code.push_back(make<wabt::BinaryExpr>(Opcode::I64ShrU));
    // ceil(n / 8) <= 2^29: with the prices clamped as below the charge stays under 2^62, so the
    // subtraction cannot wrap.
    code.push_back(
        make<wabt::ConstExpr>(wabt::Const::I64(std::min<std::uint64_t>(schedule_.bulk_per_8_bytes, 1ull << 32))));
    code.push_back(make<wabt::BinaryExpr>(Opcode::I64Mul));
    code.push_back(make<wabt::ConstExpr>(wabt::Const::I64(std::min<std::uint64_t>(schedule_.bulk_base, 1ull << 61))));
    code.push_back(make<wabt::BinaryExpr>(Opcode::I64Add));
    append_subtract_and_check(code);
    code.push_back(make<wabt::LocalGetExpr>(var(scratch_local_)));
    return insert_all(list, bulk, std::move(code));
  }

  void refuse(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " is not supported: the host could not roll it back";
  }

  void instrument_list(ExprList& list) {
    auto segment_start = list.begin();
    std::uint64_t count = 0;
    auto end_segment = [&](ExprList::iterator next) {
      if (count > 0) insert_charge(list, segment_start, count);
      count = 0;
      segment_start = next;
    };
    for (auto it = list.begin(); it != list.end();) {
      auto next = std::next(it);
      Expr& expr = *it;
      switch (expr.type()) {
        case ExprType::Block:
          ++count;
          instrument_list(wabt::cast<wabt::BlockExpr>(&expr)->block.exprs);
          end_segment(next);
          break;
        case ExprType::Loop:
          ++count;
          instrument_list(wabt::cast<wabt::LoopExpr>(&expr)->block.exprs);
          end_segment(next);
          break;
        case ExprType::If: {
          ++count;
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
          ++count;
          end_segment(next);
          break;
        case ExprType::MemoryCopy:
        case ExprType::MemoryFill:
        case ExprType::MemoryInit: {
          bool starts_segment = segment_start == it;
          auto charge = insert_bulk_charge(list, it);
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
          ++count;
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

}  // namespace

std::string meter_module(const Bytes& wasm, const GasSchedule& schedule, std::uint32_t max_memory_pages,
                         MeteredModule* out) {
  wabt::Features features;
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
  if (std::string error = cap_memory(module, max_memory_pages); !error.empty()) return error;

  auto gas_global = static_cast<Index>(module.globals.size());
  auto counter = std::make_unique<wabt::GlobalModuleField>();
  counter->global.type = wabt::Type::I64;
  counter->global.mutable_ = true;
  counter->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(0)));
  module.AppendField(std::move(counter));

  Meter meter(schedule, gas_global);
  for (Index i = module.num_func_imports; i < module.funcs.size(); ++i) {
    if (std::string error = meter.instrument(*module.funcs[i]); !error.empty()) return error;
  }

  if (wabt::Failed(wabt::ValidateModule(&module, &errors, validate_options))) {
    return "metering produced an invalid module: " + errors_text(errors);
  }
  wabt::MemoryStream stream;
  wabt::WriteBinaryOptions write_options(features, true, false, false);
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, &module, write_options))) return "cannot write the metered module";
  const auto& written = stream.output_buffer().data;
  out->wasm.assign(written.begin(), written.end());
  out->gas_global = gas_global;
  return {};
}

}  // namespace tarvik::sandbox
