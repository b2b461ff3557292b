// tarvik run: scenario files, each on a fresh throw-away state unless --state is given.
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/inputs.hpp"
#include "sandbox/tool/commands/scenario_runs.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {
namespace {

// The switches of one run; most are copied into `RunOptions`, while `fresh` and `gas_report`
// become separate arguments of `run_all`.
struct RunArgs {
  std::vector<std::string> files;
  bool fresh = false;
  bool verbose = false;
  bool quiet = false;
  bool gas_report = false;
  bool revert = false;
  bool trace = false;
};

// Checks run from cheap to costly: flag combinations, then the scenario files, then the module.
// All of them precede `run_all`, so a mistake in any file is found before a saved state is opened
// or replaced.
int run(const GlobalOptions& options, const RunArgs& args) {
  if (args.fresh && !options.state_given)
    return bad_input("--fresh starts a saved state over: give it with --state (without it every run is fresh)");
  // Starting a state over and leaving it as it was contradict each other, hence the check after
  // this one too.
  if (args.revert && !options.state_given) return bad_input("--revert: needs --state (without it every run is fresh)");
  if (args.revert && args.fresh) return bad_input("--revert: cannot be combined with --fresh");
  Problem problem;
  std::vector<Scenario> scenarios;
  if (!load_all(args.files, scenarios, problem)) return bad_input(problem);
  Bytes module;
  if (!read_module(options.module, module, problem)) return bad_input(problem);
  RunOptions run_options;
  run_options.verbose = args.verbose;
  run_options.quiet = args.quiet;
  run_options.progress = true;  // shown only on a terminal
  // Records are kept for the JSON answer alone, where each report carries them; the text output
  // doesn't need them held in memory.
  run_options.keep_records = options.json;
  run_options.revert = args.revert;
  run_options.trace = args.trace;
  GasReport gas;
  // TARVIK_STATE names the saved state as --state does; a run that commits into it says so,
  // since without either it runs on a throw-away state.
  if (options.state_from_environment && !args.revert)
    std::cerr << "note: the scenarios' calls are saved in " << printable(std::cerr, options.state)
              << ", which TARVIK_STATE names (--revert leaves it as it was)\n";
  // Null pointers switch things off here: no state path means a throw-away state per scenario, and
  // no gas report means none is collected.
  int status = run_all(scenarios, module, options.state_given ? &options.state : nullptr, args.fresh, run_options,
                       options.json, args.gas_report ? &gas : nullptr, std::cout, options.wait_ms());
  // Printed only if every scenario passed, since one failure makes the status differ from `kDone`.
  // With --json it is left out, because the answer must stay a single document.
  if (status == kDone && args.gas_report && !options.json) gas.print(std::cout);
  return status;
}

}  // namespace

Command run_command(CLI::App& parent) {
  // Shared with the handler, because the options write into it after this function has returned.
  auto args = std::make_shared<RunArgs>();
  auto* cmd = parent.add_subcommand(
      "run", "run scenario files (on a fresh throw-away state unless --state or TARVIK_STATE names one)");
  cmd->add_option("files", args->files, "scenario files")->required()->check(CLI::ExistingFile);
  cmd->add_flag("--fresh", args->fresh, "with --state: start that state over");
  auto* verbose = cmd->add_flag("-v,--verbose", args->verbose, "show arguments, results and events of every step");
  // CLI11 refuses the two flags together at parse time, so `run` needs no check of its own for
  // them.
  cmd->add_flag("-q,--quiet", args->quiet, "show only the summary and failures")->excludes(verbose);
  cmd->add_flag("--trace", args->trace, "print the call tree of every call (with --json: in each record)");
  cmd->add_flag("--revert", args->revert, "with --state: run on it and leave it as it was");
  cmd->add_flag("--gas-report", args->gas_report, "print gas per export at the end");
  return {cmd, [args](const GlobalOptions& options) { return run(options, *args); }};
}

}  // namespace tarvik::tool
