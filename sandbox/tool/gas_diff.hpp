// Gas diffs: per export, successful and aborted calls apart, the median and maximum of one
// side against the other's, with the change, sorted by change.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/tool/gas_report.hpp"

namespace tarvik::tool {

// "ok" and "aborted" when the calls' outcomes are known, "all" when only the lump is (a gas
// snapshot of the first format keeps no outcomes).
using GasTable = std::map<std::pair<std::string, std::string>, GasStats>;

// Collects calls as (export, outcome, gas).
class GasCollector {
 public:
  void add(const std::string& export_name, bool ok, std::uint64_t gas);
  GasTable table() const;

 private:
  GasReport ok_, aborted_, all_;
};

// A snapshot as `read_snapshot` gives it: split by `aborted_key`, or all calls together.
GasTable table_from_snapshot(const std::map<std::string, GasStats>& snapshot, bool split);

struct GasDiffRow {
  std::string export_name, calls;  // calls: "ok", "aborted" or "all"
  bool in_old = false, in_new = false;
  GasStats old_stats, new_stats;
  std::int64_t change = 0;  // of the median
  double percent = 0;
};

// Both sides by outcome when both know outcomes, else both as "all".
std::vector<GasDiffRow> diff_tables(const GasTable& old_table, const GasTable& new_table);
// How many of the row's two figures, median and maximum, went up by more than
// `tolerance_percent` (what `gas --diff` counts, as `gas --check` counts its figures).
int figures_up(const GasDiffRow& row, double tolerance_percent);
inline bool increased(const GasDiffRow& row, double tolerance_percent) {
  return figures_up(row, tolerance_percent) > 0;
}
// The rows as `gas --diff --json` prints them: [{"export", "calls", "old", "new", "change",
// "percent", "increased"}], "old"/"new" {"min", "median", "max", "calls"} or null.
Json diff_json(const std::vector<GasDiffRow>& rows, double tolerance_percent);

}  // namespace tarvik::tool
