/*
 * Collects raw gas samples per export, reduces them to four figures, and prints them, saves them
 * as a snapshot or checks them against an earlier one. Samples are kept whole, with aborted calls
 * in a map of their own, and the figures are computed afresh whenever they are asked for. A saved
 * snapshot is read back into the same keyed form that `stats` returns, so the check compares two
 * maps of one shape. Contract and export share one string key, which is split again for the
 * printed table.
 */
#include "sandbox/tool/gas_report.hpp"

#include <algorithm>

#include "sandbox/tool/contracts.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {

namespace {

constexpr char kAbortedSuffix[] = " (aborted)";

// Takes a copy, so sorting leaves the stored samples in call order. The list must not be empty;
// the maps here satisfy that because `add` creates an entry and pushes its first sample together.
// For 10, 20, 30, 40 the median is index 4 / 2 = 2, which is 30.
GasStats stats_of(std::vector<std::uint64_t> gas) {
  std::sort(gas.begin(), gas.end());
  return GasStats{gas.front(), gas[gas.size() / 2], gas.back(), gas.size()};
}

Json stats_json(const GasStats& s) {
  return {{"min", s.min}, {"median", s.median}, {"max", s.max}, {"calls", s.calls}};
}

// Stops at the first failure, so the entry is not indexed unless its keys passed the check, and
// `problem` names the first bad field.
bool read_stats(const Json& entry, const std::string& where, GasStats& s, Problem& problem) {
  return check_keys(entry, where, {"min", "median", "max", "calls"}, problem) &&
         decode(entry["min"], field_path(where, "min"), s.min, problem) &&
         decode(entry["median"], field_path(where, "median"), s.median, problem) &&
         decode(entry["max"], field_path(where, "max"), s.max, problem) &&
         decode(entry["calls"], field_path(where, "calls"), s.calls, problem);
}

}  // namespace

std::string aborted_key(const std::string& export_name) { return export_name + kAbortedSuffix; }

std::string gas_key(const std::string& contract, const std::string& export_name) {
  return contract == kRegistryName ? export_name : contract + "." + export_name;
}

void GasReport::add(const std::string& export_name, std::uint64_t gas, bool aborted) {
  (aborted ? aborted_ : samples_)[export_name].push_back(gas);
}

std::map<std::string, GasStats> GasReport::stats(bool split) const {
  std::map<std::string, GasStats> out;
  if (split) {
    for (const auto& [name, gas] : samples_) out[name] = stats_of(gas);
    for (const auto& [name, gas] : aborted_) out[aborted_key(name)] = stats_of(gas);
    return out;
  }
  // The raw samples are merged before any figure is computed, because a median cannot be had from
  // two medians. Successful 10 and 30 with aborted 2 give min 2, median 10, max 30, calls 3.
  std::map<std::string, std::vector<std::uint64_t>> all = samples_;
  for (const auto& [name, gas] : aborted_) all[name].insert(all[name].end(), gas.begin(), gas.end());
  for (const auto& [name, gas] : all) out[name] = stats_of(gas);
  return out;
}

// Cuts at the first dot only: "pool.forward" gives {"pool", "forward"}, and a key without a dot
// belongs to the registry.
std::pair<std::string, std::string> split_gas_key(const std::string& key) {
  const auto dot = key.find('.');
  if (dot == std::string::npos) return {kRegistryName, key};
  return {key.substr(0, dot), key.substr(dot + 1)};
}

void GasReport::print(std::ostream& out) const {
  // By contract, then export.
  std::map<std::pair<std::string, std::string>, std::string> names;
  // An export with both kinds of calls falls on one key here and so gets one row.
  for (const auto& [name, gas] : samples_) names[split_gas_key(name)] = name;
  for (const auto& [name, gas] : aborted_) names[split_gas_key(name)] = name;
  // Calls of other contracts than the registry: a column names the contract of each export.
  const bool contracts =
      std::any_of(names.begin(), names.end(), [](const auto& name) { return name.first.first != kRegistryName; });
  std::vector<std::string> header = {"export",  "calls",     "min",          "median",   "max",
                                     "aborted", "abort min", "abort median", "abort max"};
  std::vector<bool> right = {false, true, true, true, true, true, true, true, true};
  if (contracts) {
    header.insert(header.begin(), "contract");
    right.insert(right.begin(), false);
  }
  Table table(header, right);
  for (const auto& [split, name] : names) {
    std::vector<std::string> row = {name};
    // Two cells in place of one, to match the extra header column.
    if (contracts) row = {split.first, split.second};
    // Four cells for each part, in the header's order: successful calls first, then aborted.
    for (const auto* part : {&samples_, &aborted_}) {
      auto found = part->find(name);
      if (found == part->end()) {
        row.insert(row.end(), {"0", "-", "-", "-"});
        continue;
      }
      GasStats s = stats_of(found->second);
      row.insert(row.end(),
                 {std::to_string(s.calls), group_digits(s.min), group_digits(s.median), group_digits(s.max)});
    }
    table.add(row);
  }
  table.print(out);
}

Json GasReport::snapshot(const std::vector<std::string>& scenarios) const {
  Json exports = Json::object();
  for (const auto& [name, gas] : samples_) exports[name]["ok"] = stats_json(stats_of(gas));
  for (const auto& [name, gas] : aborted_) exports[name]["aborted"] = stats_json(stats_of(gas));
  return {{"scenarios", scenarios}, {"exports", exports}};
}

bool read_snapshot(const Json& json, std::map<std::string, GasStats>& out, std::vector<std::string>& scenarios,
                   bool& split, Problem& problem) {
  if (!check_keys(json, "", {"scenarios", "exports"}, problem)) return false;
  if (!decode(json["scenarios"], "scenarios", scenarios, problem)) return false;
  if (!json["exports"].is_object())
    return fail(problem, "exports", "expected an object, got " + describe(json["exports"]));
  // The first format has the figures right under the export's name.
  split = true;
  // One entry with "min" decides the format for the whole snapshot, so this pass must finish
  // before any entry is read. Without exports, `split` stays true.
  for (const auto& [name, entry] : json["exports"].items())
    if (entry.is_object() && entry.contains("min")) split = false;
  for (const auto& [name, entry] : json["exports"].items()) {
    const std::string where = field_path("exports", name);
    if (!split) {
      if (!read_stats(entry, where, out[name], problem)) return false;
      continue;
    }
    if (!entry.is_object() || entry.empty())
      return fail(problem, where, "expected an object with \"ok\" and/or \"aborted\", got " + describe(entry));
    for (const auto& [part, figures] : entry.items()) {
      if (part != "ok" && part != "aborted")
        return fail(problem, field_path(where, part), "unknown field (expected ok, aborted)");
      // Figures go straight into `out`, under the plain name or the aborted key, so a failed read
      // can leave `out` partly filled.
      if (!read_stats(figures, field_path(where, part), out[part == "ok" ? name : aborted_key(name)], problem))
        return false;
    }
  }
  return true;
}

GasCheck check_against(const std::map<std::string, GasStats>& snapshot, const std::map<std::string, GasStats>& now,
                       double tolerance_percent) {
  GasCheck check;
  // A factor on the old figure: 25 percent gives 1.25, so 1000 may grow to 1250 and 1251 is a
  // regression.
  const double allowance = 1.0 + tolerance_percent / 100.0;
  for (const auto& [name, was] : snapshot) {
    auto found = now.find(name);
    if (found == now.end()) {
      check.notes.push_back(name + ": no longer called");
      continue;
    }
    const GasStats& is = found->second;
    const std::pair<const char*, std::pair<std::uint64_t, std::uint64_t>> figures[] = {
        {"min", {was.min, is.min}}, {"median", {was.median, is.median}}, {"max", {was.max, is.max}}};
    bool cheaper = false;
    for (const auto& [figure, values] : figures) {
      const auto [before, after] = values;
      // With a tolerance of zero or more, a figure that gets here has grown, so the unsigned
      // `after - before` cannot wrap.
      if (static_cast<double>(after) > static_cast<double>(before) * allowance)
        check.regressions.push_back(name + " " + figure + ": " + group_digits(before) + " -> " + group_digits(after) +
                                    " (+" + group_digits(after - before) + ")");
      // Gathered over the three figures, so an export gets at most one such note. It can still
      // have a regression too, when its min falls and its max rises.
      cheaper = cheaper || after < before;
    }
    if (cheaper) check.notes.push_back(name + ": cheaper than the snapshot (refresh it with --snapshot)");
  }
  for (const auto& [name, is] : now)
    if (!snapshot.count(name)) check.notes.push_back(name + ": not in the snapshot");
  return check;
}

}  // namespace tarvik::tool
