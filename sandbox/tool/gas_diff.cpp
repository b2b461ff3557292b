/*
 * Turns gas figures into tables keyed by export and outcome, joins an old and a new table into
 * rows, and renders those rows as JSON. A table is built either from calls gathered one at a time
 * or from a snapshot's stats. The join first settles which outcomes both sides can offer, then
 * works out each row's median change and sorts.
 */
#include "sandbox/tool/gas_diff.hpp"

#include <algorithm>

namespace tarvik::tool {

// Stores the call twice, under its outcome and in the lump, so the table can also meet a side that
// knows no outcomes.
void GasCollector::add(const std::string& export_name, bool ok, std::uint64_t gas) {
  (ok ? ok_ : aborted_).add(export_name, gas);
  all_.add(export_name, gas);
}

GasTable GasCollector::table() const {
  GasTable out;
  for (const auto& [name, s] : ok_.stats()) out[{name, "ok"}] = s;
  for (const auto& [name, s] : aborted_.stats()) out[{name, "aborted"}] = s;
  for (const auto& [name, s] : all_.stats()) out[{name, "all"}] = s;
  return out;
}

GasTable table_from_snapshot(const std::map<std::string, GasStats>& snapshot, bool split) {
  GasTable out;
  for (const auto& [key, s] : snapshot) {
    if (!split) {
      out[{key, "all"}] = s;
      continue;
    }
    // `aborted_key("")` yields the bare suffix, so "stake (aborted)" becomes {"stake", "aborted"}.
    // A key that is nothing but the suffix stays a name.
    const std::string suffix = aborted_key("");
    const bool aborted = key.size() > suffix.size() && key.ends_with(suffix);
    const std::string name = aborted ? key.substr(0, key.size() - suffix.size()) : key;
    out[{name, aborted ? "aborted" : "ok"}] = s;
  }
  return out;
}

namespace {

bool split(const GasTable& table) {
  return std::any_of(table.begin(), table.end(), [](const auto& row) { return row.first.second != "all"; });
}

}  // namespace

std::vector<GasDiffRow> diff_tables(const GasTable& old_table, const GasTable& new_table) {
  const bool by_outcome = split(old_table) && split(new_table);
  // With outcomes on both sides the "all" rows are left out, or each call would show up twice.
  auto wanted = [&](const std::string& calls) { return by_outcome ? calls != "all" : calls == "all"; };
  std::map<std::pair<std::string, std::string>, GasDiffRow> rows;
  for (const auto& [key, s] : old_table) {
    if (!wanted(key.second)) continue;
    GasDiffRow& row = rows[key];
    row.in_old = true;
    row.old_stats = s;
  }
  for (const auto& [key, s] : new_table) {
    if (!wanted(key.second)) continue;
    GasDiffRow& row = rows[key];
    row.in_new = true;
    row.new_stats = s;
  }
  std::vector<GasDiffRow> out;
  for (auto& [key, row] : rows) {
    row.export_name = key.first;
    row.calls = key.second;
    if (row.in_old && row.in_new) {
      // Signed, since a median can fall: 200 to 150 gives -50 and -25 percent.
      row.change = static_cast<std::int64_t>(row.new_stats.median) - static_cast<std::int64_t>(row.old_stats.median);
      row.percent = row.old_stats.median == 0
                        ? 0
                        : 100.0 * static_cast<double>(row.change) / static_cast<double>(row.old_stats.median);
    }
    out.push_back(row);
  }
  // Biggest increase first; exports only on one side at the end.
  std::stable_sort(out.begin(), out.end(), [](const GasDiffRow& a, const GasDiffRow& b) {
    bool a_both = a.in_old && a.in_new, b_both = b.in_old && b.in_new;
    // One-sided rows keep change 0, so without this test they would sort between rises and falls.
    if (a_both != b_both) return a_both;
    return a.change > b.change;
  });
  return out;
}

int figures_up(const GasDiffRow& row, double tolerance_percent) {
  if (!row.in_old || !row.in_new) return 0;
  const double allowance = 1.0 + tolerance_percent / 100.0;
  // Strictly above the limit: at 50 percent, 100 to 150 is not counted but 151 is.
  auto up = [&](std::uint64_t before, std::uint64_t after) {
    return static_cast<double>(after) > static_cast<double>(before) * allowance ? 1 : 0;
  };
  return up(row.old_stats.median, row.new_stats.median) + up(row.old_stats.max, row.new_stats.max);
}

Json diff_json(const std::vector<GasDiffRow>& rows, double tolerance_percent) {
  Json out = Json::array();
  auto stats = [](bool present, const GasStats& s) {
    return present ? Json{{"min", s.min}, {"median", s.median}, {"max", s.max}, {"calls", s.calls}} : Json();
  };
  for (const GasDiffRow& row : rows)
    out.push_back({{"export", row.export_name},
                   {"calls", row.calls},
                   {"old", stats(row.in_old, row.old_stats)},
                   {"new", stats(row.in_new, row.new_stats)},
                   {"change", row.change},
                   {"percent", row.percent},
                   {"increased", increased(row, tolerance_percent)}});
  return out;
}

}  // namespace tarvik::tool
