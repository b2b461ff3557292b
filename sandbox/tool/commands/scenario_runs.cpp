/*
 * Runs scenarios on sessions, either quietly for a caller that wants the records or a profile, or
 * with reports for people or as JSON. Without a saved state each scenario gets its own in-memory
 * session; with one, all share a single session in the order given, so later scenarios see what
 * earlier ones left unless the run reverts. A shared state must hold the contracts a scenario
 * declares before that scenario starts. The quiet route stops at the first scenario that doesn't
 * pass, while the reporting route goes on and sums up at the end.
 */
#include "sandbox/tool/commands/scenario_runs.hpp"

#include <iostream>

#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/commands/state_file.hpp"
#include "sandbox/tool/contracts.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {
namespace {

// The scenario decides what is deployed: its contracts, and the hub as init if it asks for one.
// `replace` has to be set for a path that already holds a state to be started over.
std::unique_ptr<Session> fresh_session(const std::string& path, const Bytes& module, const Scenario& scenario,
                                       std::string& error, DeployFailure* failure = nullptr, bool replace = false) {
  DeployOptions deploy;
  if (scenario.init) deploy.init = hub_id();
  deploy.contracts = scenario.contracts;
  deploy.replace = replace;
  deploy.gas_advice = "";  // a scenario's init runs with the default limit
  return Session::create(path, module, deploy, error, failure);
}

// A saved state runs a scenario only when it holds the contracts the scenario declares, with
// their code: empty, or what is missing or different.
std::string missing_contracts(const Session& session, const Scenario& scenario) {
  // Returns at the first mismatch. Contracts that the state holds beyond the declared ones don't
  // matter.
  for (const ContractFile& contract_file : scenario.contracts) {
    const ContractInfo* deployed = session.find_contract(contract_file.name);
    // The null test comes first, so the id and the module are compared only for a contract that
    // was found. The whole module is compared, not a hash.
    if (deployed == nullptr || deployed->id != contract_file.id || deployed->module != contract_file.module)
      return scenario.path + ": contracts." + contract_file.name + ": the state " +
             (deployed == nullptr
                  ? "has no contract of that name"
                  : "has another " + std::string(deployed->id != contract_file.id ? "id" : "module") + " under it") +
             " (deploy it with `tarvik contract add " + contract_file.name + "=" + contract_file.path +
             "`, or run on a fresh state)";
  }
  return "";
}

}  // namespace

// `each` gets a scenario's records only after it has passed as a whole. Records of earlier
// scenarios have been handed over by then, even if a later one fails.
int run_fresh_quietly(const Bytes& module, const std::vector<Scenario>& scenarios, sandbox::GasProfiler* profiler,
                      const std::function<void(const Json&)>& each) {
  for (const Scenario& scenario : scenarios) {
    std::string error;
    // The value that stands if creation fails without setting a more precise kind.
    DeployFailure failure = DeployFailure::Broken;
    auto session = fresh_session(":memory:", module, scenario, error, &failure);
    if (!session) return refused_deployment(failure, error);
    RunOptions quiet;
    quiet.quiet = true;
    // Without this the summary would have no records to hand to `each`.
    quiet.keep_records = true;
    quiet.progress = true;
    // A stream without a buffer drops whatever is written to it, so the run's text goes nowhere.
    std::ostream discard(nullptr);
    RunSummary summary;
    if (profiler != nullptr) session->profile(profiler);
    bool ran = run_scenario(*session, scenario, quiet, discard, nullptr, summary, error);
    // Detached before the result is checked, so the session lets go of the profiler on failure as
    // well.
    session->profile(nullptr);
    if (!ran) return broken(error);
    if (!summary.passed) return report_error(kFailed, scenario.path + " did not pass", summary.failure);
    for (const Json& record : summary.records) each(record);
  }
  return kDone;
}

// Returns `kDone` only if every scenario passed. `saved_state` and `gas` may be null; `wait_ms`
// counts only when an existing state is opened.
int run_all(const std::vector<Scenario>& scenarios, const Bytes& module, const std::string* saved_state, bool fresh,
            const RunOptions& run_options, bool json, GasReport* gas, std::ostream& out, int wait_ms) {
  std::unique_ptr<Session> shared;
  std::string error;
  DeployFailure failure = DeployFailure::Broken;
  if (saved_state != nullptr) {
    if (fresh) {
      Problem problem;
      // Must come before the session is created, since creating it with `replace` starts the state
      // at that path over.
      if (!may_replace(*saved_state, "--fresh", problem)) return bad_input(problem);
      // The new state is set up from the first scenario alone, so the list must not be empty. A
      // later scenario that declares other contracts is refused by the check in the loop.
      shared = fresh_session(*saved_state, module, scenarios.front(), error, &failure, true);
      if (!shared) return refused_deployment(failure, error);
    } else {
      // Opened for writing unless the run is to leave the state as it was.
      shared = Session::open(*saved_state, !run_options.revert, error, wait_ms);
      if (!shared) return cannot_open(*saved_state, error);
    }
  }
  Json reports = Json::array();
  // With JSON, standard output is reserved for the one document, so progress lines go to standard
  // error.
  std::ostream& progress = json ? std::cerr : out;
  for (const Scenario& scenario : scenarios) {
    // Lives for one iteration, so a scenario without a shared state leaves nothing behind for the
    // next.
    std::unique_ptr<Session> own;
    if (!shared) {
      own = fresh_session(":memory:", module, scenario, error, &failure);
      if (!own) return refused_deployment(failure, error);
    }
    Session& session = shared ? *shared : *own;
    // Checked when the scenario's turn comes, not up front: with a shared state, earlier scenarios
    // have already run by then.
    if (std::string missing = missing_contracts(session, scenario); !missing.empty()) return bad_input(missing);
    // The heading is dropped only when both quiet and JSON are set; a quiet text run still shows
    // it.
    if (!run_options.quiet || !json)
      progress << "scenario "
               << printable(progress, scenario.path + (scenario.description.empty() ? "" : ": " + scenario.description))
               << '\n';
    RunSummary summary;
    // False means the run itself broke, which ends everything; a scenario that ran but didn't meet
    // its expectations returns true with `passed` unset.
    if (!run_scenario(session, scenario, run_options, progress, gas, summary, error)) return broken(error);
    reports.push_back({{"scenario", scenario.path},
                       {"passed", summary.passed},
                       {"steps", summary.steps},
                       {"calls", summary.calls},
                       {"aborted", summary.aborted},
                       {"gas", summary.gas},
                       {"failure", summary.passed ? Json() : Json(summary.failure)},
                       {"records", summary.records}});
    if (!summary.passed) {
      // Goes to standard error in both modes, and the loop carries on, so one failure doesn't hide
      // the results of the rest.
      std::cerr << summary.failure;
      if (!json) out << "FAILED: " << printable(out, scenario.path) << "\n\n";
      continue;
    }
    if (!json)
      out << "passed: " << summary.steps << " steps, " << summary.calls << " calls (" << summary.aborted
          << " aborted as expected), " << group_digits(summary.gas) << " gas\n\n";
  }
  std::size_t failed = 0;
  // Counted from the reports, so three scenarios with one failure give "2 passed, 1 failed" and
  // `kFailed`.
  for (const Json& report : reports) failed += report["passed"] ? 0 : 1;
  if (json) {
    print_json(reports);
  } else if (scenarios.size() > 1) {
    // A single scenario has already printed its result above, so the table is for two or more.
    Table table({"scenario", "result", "steps", "gas"}, {false, false, true, true});
    for (const Json& report : reports)
      table.add({report["scenario"], report["passed"] ? "passed" : "FAILED", compact(report["steps"]),
                 group_digits(report["gas"].get<std::uint64_t>())});
    table.print(out);
    out << reports.size() - failed << " passed, " << failed << " failed\n";
  }
  return failed == 0 ? kDone : kFailed;
}

}  // namespace tarvik::tool
