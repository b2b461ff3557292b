// wabt's binary reader is a loop over the bytes that calls back for every declaration and
// instruction; the callbacks below only count, and stop the reading at the first limit passed.
#include "sandbox/src/module_limits.hpp"

#include <wabt/binary-reader-nop.h>
#include <wabt/binary-reader.h>

namespace tarvik::sandbox {

namespace {

using wabt::Index;
using wabt::Result;

// Totals for the whole module stand beside two that belong to the function being read,
// function_locals_ and nesting_. The limits are held by reference, so the ModuleLimits given must
// outlive the counter.
class LimitCounter : public wabt::BinaryReaderNop {
 public:
  explicit LimitCounter(const ModuleLimits& limits) : limits_(limits) {}

  const std::string& violation() const { return violation_; }

  // The full reader after this one reports malformed bytes; nothing is printed here.
  bool OnError(const wabt::Error&) override { return true; }

  // Imports arrive one at a time and share functions_ with the declared count: under the default
  // limit of 10000, 9999 imports and 2 defined functions make 10001 and are refused.
  Result OnImportFunc(Index, std::string_view, std::string_view, Index, Index) override {
    return count(functions_, 1, limits_.max_functions, "functions");
  }
  Result OnFunctionCount(Index declared) override {
    return count(functions_, declared, limits_.max_functions, "functions");
  }
  Result OnImportGlobal(Index, std::string_view, std::string_view, Index, wabt::Type, bool) override {
    return count(globals_, 1, limits_.max_globals, "globals");
  }
  Result OnGlobalCount(Index declared) override { return count(globals_, declared, limits_.max_globals, "globals"); }
  Result OnImportTable(Index, std::string_view, std::string_view, Index, wabt::Type,
                       const wabt::Limits* limits) override {
    return table(*limits);
  }
  Result OnTable(Index, wabt::Type, const wabt::Limits* limits) override { return table(*limits); }

  // Starts the per-function counts afresh; locals_ is left alone because it runs over all bodies.
  Result BeginFunctionBody(Index index, wabt::Offset) override {
    function_ = index;
    function_locals_ = 0;
    nesting_ = 0;
    return Result::Ok;
  }
  Result OnLocalDecl(Index, Index declared, wabt::Type) override {
    // Both limits are needed: 17 functions of 4096 locals each keep the per-function default, but
    // the seventeenth brings the total to 69632, past 65536. `declared` is the length of a run of
    // locals, so a few bytes can claim a huge number.
    if (Result result = count(function_locals_, declared, limits_.max_locals_per_function,
                              "locals in function " + std::to_string(function_));
        wabt::Failed(result)) {
      return result;
    }
    return count(locals_, declared, limits_.max_locals, "locals in all functions together");
  }
  Result OnBlockExpr(wabt::Type) override { return enter(); }
  Result OnLoopExpr(wabt::Type) override { return enter(); }
  Result OnIfExpr(wabt::Type) override { return enter(); }
  Result OnTryExpr(wabt::Type) override { return enter(); }
  Result OnEndExpr() override {
    // The depth is unsigned: an `end` without a counted block would otherwise wrap it round to a
    // huge number, and the next block would be misjudged.
    if (nesting_ > 0) --nesting_;
    return Result::Ok;
  }
  Result OnBrTableExpr(Index targets, Index*, Index) override {
    // Each br_table is judged by itself, so its count starts from a throwaway zero instead of a
    // member.
    std::uint64_t none = 0;
    return count(none, targets, limits_.max_br_table_targets,
                 "targets of a br_table in function " + std::to_string(function_));
  }

  Result OnDataSegmentData(Index, const void*, wabt::Address size) override {
    return count(data_bytes_, size, limits_.max_data_bytes, "bytes in data segments");
  }
  Result OnElemSegmentElemExprCount(Index, Index declared) override {
    return count(element_entries_, declared, limits_.max_element_entries, "entries in element segments");
  }

 private:
  // Adds `amount` to `total`; past `limit`, records why and stops the reading.
  Result count(std::uint64_t& total, std::uint64_t amount, std::uint64_t limit, const std::string& what) {
    total += amount;
    // Reaching the limit exactly is allowed; one more is not.
    if (total <= limit) return Result::Ok;
    if (violation_.empty()) violation_ = "the module exceeds the host's limit of " + std::to_string(limit) + " " + what;
    return Result::Error;
  }
  Result table(const wabt::Limits& limits) {
    // Only the initial size counts, not the declared maximum, and each table starts from zero, so
    // several tables are not added up.
    std::uint64_t entries = 0;
    return count(entries, limits.initial, limits_.max_table_entries, "entries in a table");
  }
  Result enter() {
    std::uint64_t depth = ++nesting_;
    std::uint64_t none = 0;
    // Compared here first, so that the message is built only for the block that goes too deep;
    // count then fails for certain, as `depth` is already past the limit.
    if (depth <= limits_.max_nesting) return Result::Ok;
    return count(none, depth, limits_.max_nesting,
                 "nested blocks, loops and ifs in function " + std::to_string(function_));
  }

  const ModuleLimits& limits_;
  std::string violation_;
  std::uint64_t functions_ = 0, globals_ = 0, locals_ = 0, data_bytes_ = 0, element_entries_ = 0;
  std::uint64_t function_locals_ = 0, nesting_ = 0;
  Index function_ = 0;
};

}  // namespace

std::string check_module_limits(const Bytes& wasm, const ModuleLimits& limits) {
  if (wasm.size() > limits.max_module_bytes) {
    return "the module exceeds the host's limit of " + std::to_string(limits.max_module_bytes) + " bytes (it has " +
           std::to_string(wasm.size()) + ")";
  }
  wabt::Features features;
  features.disable_simd();
  // No log stream, no debug names, stop at the first error, and tolerate broken custom sections.
  // Stopping matters: an Error from the counter has to end the whole read, not just the current
  // section.
  wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
  LimitCounter counter(limits);
  // The reader's own result is dropped because it is an error for malformed bytes as well as for a
  // passed limit; only the latter leaves a violation text.
  wabt::ReadBinary(wasm.data(), wasm.size(), &counter, options);
  return counter.violation();
}

}  // namespace tarvik::sandbox
