// tarvik gas: gas per export over scenario files or the call log, written as a snapshot,
// checked against one, or two sides compared (--diff).
#include <filesystem>
#include <fstream>
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/gas_diff.hpp"
#include "sandbox/tool/commands/inputs.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/commands/scenario_runs.hpp"

namespace tarvik::tool {
namespace {

struct GasArgs {
  std::vector<std::string> files;
  std::string snapshot;
  std::string check;
  double tolerance = 0;
  std::vector<std::string> diff;
  bool fail_on_increase = false;
};

// A snapshot's figures and the scenarios it lists (as written in it).
bool read_snapshot_file(const std::string& snapshot_path, std::map<std::string, GasStats>& stats,
                        std::vector<std::string>& listed, bool& split, Problem& problem) {
  Json json;
  return read_json_file(snapshot_path, json, problem) && read_snapshot(json, stats, listed, split, problem);
}

// --diff OLD NEW.
int diff(const GlobalOptions& options, const GasArgs& args) {
  // CLI11 lets --diff swallow the scenario files that follow its two sides.
  std::vector<std::string> sides(args.diff.begin(), args.diff.begin() + 2), files = args.files;
  files.insert(files.end(), args.diff.begin() + 2, args.diff.end());
  return gas_diff(options, sides, files, args.tolerance, args.fail_on_increase);
}

// The figures --check compares with.
struct Baseline {
  std::map<std::string, GasStats> stats;
  bool split = true;  // successful and aborted calls apart
};

// The scenarios to run: those given, else those of the --check snapshot, else (refreshing a
// snapshot in place) those of the --snapshot file; none means the state's call log.
bool choose_scenarios(const GasArgs& args, std::vector<std::string>& files, Baseline& baseline, Problem& problem) {
  files = args.files;
  if (!args.check.empty()) {
    std::vector<std::string> listed;
    if (!read_snapshot_file(args.check, baseline.stats, listed, baseline.split, problem)) {
      if (problem.where.rfind(args.check, 0) != 0) problem.where = args.check + ": " + problem.where;
      return false;
    }
    if (files.empty() && !snapshot_scenarios(args.check, listed, files, problem)) return false;
  }
  if (files.empty() && !args.snapshot.empty() && std::filesystem::exists(args.snapshot)) {
    std::map<std::string, GasStats> ignored;
    std::vector<std::string> listed;
    bool ignored_split = true;
    if (!read_snapshot_file(args.snapshot, ignored, listed, ignored_split, problem) ||
        !snapshot_scenarios(args.snapshot, listed, files, problem))
      return false;
  }
  return true;
}

// Each scenario on a fresh state of the module; one that does not pass fails the command.
int measure_scenarios(const GlobalOptions& options, const std::vector<std::string>& files, GasReport& report) {
  Problem problem;
  std::vector<Scenario> scenarios;
  Bytes module;
  if (!load_all(files, scenarios, problem) || !read_module(options.module, module, problem)) return bad_input(problem);
  return run_fresh_quietly(module, scenarios, nullptr, [&](const Json& record) {
    report.add(record["export"], record["gas"].get<std::uint64_t>(), record["outcome"] != "ok");
  });
}

int measure_call_log(const GlobalOptions& options, GasReport& report) {
  std::string error;
  auto store = Store::open(options.state, Store::Mode::ReadOnly, error);
  if (!store) return cannot_open(options.state, error);
  std::vector<CallRow> rows;
  if (!store->calls(rows)) return broken(store->error());
  for (const CallRow& row : rows)
    if (!is_tool_entry(row.export_name))
      report.add(gas_key(row.contract, row.export_name), row.gas, row.outcome != "ok");
  return kDone;
}

// --snapshot FILE: the report, with its scenarios relative to the file.
int write_snapshot(const std::string& path, const std::vector<std::string>& files, const GasReport& report) {
  std::vector<std::string> relative;
  auto base = std::filesystem::absolute(path).parent_path();
  for (const std::string& file : files)
    relative.push_back(std::filesystem::relative(std::filesystem::absolute(file), base).generic_string());
  std::ofstream out(path);
  out << report.snapshot(relative).dump(2) << '\n';
  if (!out) return broken("cannot write " + path);
  return kDone;
}

// --check FILE: kFailed when a figure went up by more than the tolerance.
int check(const GasArgs& args, const Baseline& baseline, const GasReport& report) {
  // A snapshot of the first format holds successful and aborted calls together: so are the
  // figures it is compared with.
  GasCheck check = check_against(baseline.stats, report.stats(baseline.split), args.tolerance);
  if (!baseline.split)
    std::cerr << "note: " << args.check
              << " has successful and aborted calls together; refresh it with --snapshot to check them apart\n";
  for (const std::string& note : check.notes) std::cerr << "note: " << note << '\n';
  for (const std::string& regression : check.regressions) std::cerr << "more expensive: " << regression << '\n';
  if (!check.regressions.empty()) {
    std::cerr << "gas check against " << args.check << " failed: " << check.regressions.size() << " figure(s) went up"
              << (args.tolerance > 0 ? " by more than " + decimal_text(args.tolerance) + "%" : "") << '\n';
    return kFailed;
  }
  std::cerr << "gas check against " << args.check << " passed\n";
  return kDone;
}

int gas(const GlobalOptions& options, const GasArgs& args) {
  if (!args.diff.empty() && options.module_given)
    return bad_input("--module: with --diff the modules are its two sides; leave --module out");
  if (!args.diff.empty()) return diff(options, args);
  Problem problem;
  std::vector<std::string> files;
  Baseline baseline;
  if (!choose_scenarios(args, files, baseline, problem)) return bad_input(problem);
  if (files.empty() && options.module_given)
    return bad_input("--module: gas over the state's call log runs no module; give scenario files for it to run");
  GasReport report;
  const int measured = files.empty() ? measure_call_log(options, report) : measure_scenarios(options, files, report);
  if (measured != kDone) return measured;
  if (!args.snapshot.empty())
    if (int status = write_snapshot(args.snapshot, files, report); status != kDone) return status;
  if (options.json)
    print_json(report.snapshot(files)["exports"]);
  else
    report.print(std::cout);
  if (!args.snapshot.empty() && !options.json) std::cout << "snapshot written to " << args.snapshot << '\n';
  return args.check.empty() ? kDone : check(args, baseline, report);
}

}  // namespace

Command gas_command(CLI::App& parent) {
  auto args = std::make_shared<GasArgs>();
  auto* cmd = parent.add_subcommand("gas", "gas per export, over scenario files or the state's call log");
  cmd->add_option("files", args->files, "scenario files, each run on a fresh state");
  cmd->add_option("--snapshot", args->snapshot, "write the report to this file");
  cmd->add_option("--check", args->check, "fail if any export costs more than in this snapshot");
  cmd->add_option("--diff", args->diff, "compare OLD NEW: modules (on the scenarios), gas snapshots or states")
      ->expected(2, CLI::detail::expected_max_vector_size);
  cmd->add_flag("--fail-on-increase", args->fail_on_increase, "with --diff: exit 1 when any figure went up");
  cmd->add_option("--tolerance", args->tolerance, "allowed increase in percent")
      ->check(number_check("a percentage", 0, std::nullopt));
  return {cmd, [args](const GlobalOptions& options) { return gas(options, *args); }};
}

}  // namespace tarvik::tool
