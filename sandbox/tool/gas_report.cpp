#include "sandbox/tool/gas_report.hpp"

#include <algorithm>

#include "sandbox/tool/text.hpp"

namespace tarvik::tool {

void GasReport::add(const std::string& export_name, std::uint64_t gas) { samples_[export_name].push_back(gas); }

std::map<std::string, GasStats> GasReport::stats() const {
  std::map<std::string, GasStats> out;
  for (auto [name, gas] : samples_) {
    std::sort(gas.begin(), gas.end());
    out[name] = GasStats{gas.front(), gas[gas.size() / 2], gas.back(), gas.size()};
  }
  return out;
}

void GasReport::print(std::ostream& out) const {
  Table table({"export", "min", "median", "max", "calls"}, {false, true, true, true, true});
  for (const auto& [name, s] : stats())
    table.add({name, group_digits(s.min), group_digits(s.median), group_digits(s.max), std::to_string(s.calls)});
  table.print(out);
}

Json GasReport::snapshot(const std::vector<std::string>& scenarios) const {
  Json exports = Json::object();
  for (const auto& [name, s] : stats())
    exports[name] = {{"min", s.min}, {"median", s.median}, {"max", s.max}, {"calls", s.calls}};
  return {{"scenarios", scenarios}, {"exports", exports}};
}

bool read_snapshot(const Json& json, std::map<std::string, GasStats>& out, std::vector<std::string>& scenarios,
                   Problem& problem) {
  if (!check_keys(json, "", {"scenarios", "exports"}, problem)) return false;
  if (!decode(json["scenarios"], "scenarios", scenarios, problem)) return false;
  if (!json["exports"].is_object())
    return fail(problem, "exports", "expected an object, got " + describe(json["exports"]));
  for (const auto& [name, entry] : json["exports"].items()) {
    std::string where = field_path("exports", name);
    GasStats s;
    if (!check_keys(entry, where, {"min", "median", "max", "calls"}, problem) ||
        !decode(entry["min"], field_path(where, "min"), s.min, problem) ||
        !decode(entry["median"], field_path(where, "median"), s.median, problem) ||
        !decode(entry["max"], field_path(where, "max"), s.max, problem) ||
        !decode(entry["calls"], field_path(where, "calls"), s.calls, problem))
      return false;
    out[name] = s;
  }
  return true;
}

GasCheck check_against(const std::map<std::string, GasStats>& snapshot, const std::map<std::string, GasStats>& now,
                       double tolerance_percent) {
  GasCheck check;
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
      if (static_cast<double>(after) > static_cast<double>(before) * allowance)
        check.regressions.push_back(name + " " + figure + ": " + group_digits(before) + " -> " + group_digits(after) +
                                    " (+" + group_digits(after - before) + ")");
      cheaper = cheaper || after < before;
    }
    if (cheaper) check.notes.push_back(name + ": cheaper than the snapshot (refresh it with --snapshot)");
  }
  for (const auto& [name, is] : now)
    if (!snapshot.count(name)) check.notes.push_back(name + ": not in the snapshot");
  return check;
}

}  // namespace tarvik::tool
