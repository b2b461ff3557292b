// tarvik gas --diff A B: each side is a module (run on the scenarios), a gas snapshot file or
// a state (its call log).
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/gas_diff.hpp"
#include "sandbox/tool/commands/inputs.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/commands/scenario_runs.hpp"
#include "sandbox/tool/gas_diff.hpp"

namespace tarvik::tool {
namespace {

// Decides how a side's GasTable gets filled: a module has to be run on scenarios, while a snapshot
// or a state already holds its figures.
enum class Side { Module, Snapshot, State };

// Goes by the first bytes and not by the file's name. The buffer starts zeroed, so a file shorter
// than 16 bytes is compared with zeros after its end. Whatever matches neither header counts as a
// snapshot, which leaves it to the JSON reader to refuse other files.
Side kind_of(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char head[16] = {};
  file.read(head, sizeof head);
  // The length is spelled out because the literal starts with a zero byte: without it the view
  // would end there, be empty and match nothing.
  if (std::string_view(head, 4) == std::string_view("\0asm", 4)) return Side::Module;
  if (std::string_view(head, 15) == "SQLite format 3") return Side::State;
  return Side::Snapshot;
}

// The table is stored even when a scenario fails, so use it only when the returned status is
// kDone.
int run_on_module(const Bytes& module, const std::vector<Scenario>& scenarios, GasTable& out) {
  GasCollector collector;
  int status = run_fresh_quietly(module, scenarios, nullptr, [&](const Json& record) {
    collector.add(record["export"], record["outcome"] == "ok", record["gas"].get<std::uint64_t>());
  });
  out = collector.table();
  return status;
}

// group_digits takes an unsigned value, so the sign is written apart: -1500 becomes "-" followed
// by the grouped digits of 1500.
std::string signed_digits(std::int64_t value) {
  if (value == 0) return "0";
  return (value > 0 ? "+" : "-") + group_digits(static_cast<std::uint64_t>(value > 0 ? value : -value));
}

// An export found on one side only has nothing to be a percentage of, so it gets a word instead.
// Otherwise the sign is always shown, with one decimal: 2.54 gives "+2.5%" and 0 gives "+0.0%".
std::string percent_text(const GasDiffRow& row) {
  if (!row.in_old || !row.in_new) return row.in_old ? "gone" : "new";
  std::ostringstream text;
  text << std::showpos << std::fixed << std::setprecision(1) << row.percent << '%';
  return text.str();
}

}  // namespace

int gas_diff(const GlobalOptions& options, const std::vector<std::string>& sides, const std::vector<std::string>& files,
             double tolerance, bool fail_on_increase) {
  Problem problem;
  std::vector<std::string> scenario_files = files;
  GasTable tables[2];
  // Indexes of the sides that are modules. They run after the loop, because the scenarios may come
  // from a snapshot that is the second side.
  std::vector<std::size_t> modules;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& path = sides[i];
    // Tested before kind_of, which would take a file it cannot open for a snapshot.
    if (!std::filesystem::is_regular_file(path))
      return bad_input("--diff: " + path + (std::filesystem::exists(path) ? ": not a regular file" : ": no such file"));
    switch (kind_of(path)) {
      case Side::Module:
        modules.push_back(i);
        break;
      case Side::Snapshot: {
        Json json;
        std::map<std::string, GasStats> stats;
        std::vector<std::string> listed;
        bool split = false;
        if (!read_json_file(path, json, problem) || !read_snapshot(json, stats, listed, split, problem)) {
          // rfind(path, 0) tests for a prefix, so a place that already starts with the path does
          // not get it twice.
          if (problem.where.rfind(path, 0) != 0) problem.where = path + ": " + problem.where;
          return bad_input(problem);
        }
        tables[i] = table_from_snapshot(stats, split);
        // A module on the other side runs on the snapshot's scenarios, unless files are given.
        const bool for_module = std::filesystem::is_regular_file(sides[1 - i]) && kind_of(sides[1 - i]) == Side::Module;
        // Looked up only when a module needs them: two snapshots can be compared even if the
        // scenarios they list are gone.
        if (for_module && files.empty() && scenario_files.empty() &&
            !snapshot_scenarios(path, listed, scenario_files, problem))
          return bad_input(problem);
        break;
      }
      case Side::State: {
        std::string error;
        auto store = Store::open(path, Store::Mode::ReadOnly, error);
        if (!store) return bad_input("--diff: " + error);
        std::vector<CallRow> rows;
        if (!store->calls(rows)) return broken(store->error());
        GasCollector collector;
        // The same filter and key as in measure_call_log, so a state's calls are grouped here as
        // plain `tarvik gas` groups them.
        for (const CallRow& row : rows)
          if (!is_tool_entry(row.export_name))
            collector.add(gas_key(row.contract, row.export_name), row.outcome == "ok", row.gas);
        tables[i] = collector.table();
        break;
      }
    }
  }
  if (!modules.empty()) {
    if (scenario_files.empty())
      return bad_input("--diff: a module needs scenario files to run (give them, or diff against a gas snapshot)");
    // Loaded once, so that two modules run on the same scenarios and their figures can be
    // compared.
    std::vector<Scenario> scenarios;
    if (!load_all(scenario_files, scenarios, problem)) return bad_input(problem);
    for (std::size_t i : modules) {
      Bytes module;
      if (!read_module(sides[i], module, problem)) return bad_input(problem);
      if (int status = run_on_module(module, scenarios, tables[i]); status != kDone) return status;
    }
  }

  std::vector<GasDiffRow> rows = diff_tables(tables[0], tables[1]);
  // Counted before the output form is chosen, so the exit status does not depend on --json.
  std::size_t increases = 0;
  for (const GasDiffRow& row : rows) increases += static_cast<std::size_t>(figures_up(row, tolerance));
  if (options.json) {
    Json out = diff_json(rows, tolerance);
    print_json(out);
  } else {
    // Headings, flags and the cells added below go by position: a new column needs an entry in all
    // three.
    Table table({"export", "calls", "old median", "new median", "change", "%", "old max", "new max"},
                {false, false, true, true, true, true, true, true});
    for (const GasDiffRow& row : rows)
      table.add({row.export_name, row.calls, row.in_old ? group_digits(row.old_stats.median) : "-",
                 row.in_new ? group_digits(row.new_stats.median) : "-", signed_digits(row.change), percent_text(row),
                 row.in_old ? group_digits(row.old_stats.max) : "-",
                 row.in_new ? group_digits(row.new_stats.max) : "-"});
    table.print(std::cout);
    std::cout << "old " << sides[0] << ", new " << sides[1] << ": " << increases << " figure(s) went up"
              << (tolerance > 0 ? " by more than " + decimal_text(tolerance) + "%" : "") << '\n';
  }
  // Without the flag, increases are reported but the command still succeeds.
  return fail_on_increase && increases > 0 ? kFailed : kDone;
}

}  // namespace tarvik::tool
