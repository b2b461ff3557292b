/*
 * Holds the steps that subcommands share: reporting errors, reading modules, arguments and
 * scenarios, building log filters and running scenarios. Helpers that take a Problem describe the
 * failure in it and return false, leaving the caller to print it and choose a status. Those that
 * return an int have already printed the error when they return a failing status. Scenarios run
 * either on an in-memory session each or one after another on a single saved state.
 */
#include "sandbox/tool/commands/support.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sandbox/tool/events.hpp"

namespace tarvik::tool {

int bad_input(const std::string& message) {
  std::cerr << "tarvik: " << message << '\n';
  return kBadInput;
}
int bad_input(const Problem& problem) { return bad_input(problem.text()); }
int broken(const std::string& message) {
  std::cerr << "tarvik: " << message << '\n';
  return kBroken;
}
// A path with nothing at it is the user's mistake and gives kBadInput. A file that is there but
// does not open gives kBroken, and so does ":memory:", which names no file.
int cannot_open(const std::string& path, const std::string& message) {
  return path != ":memory:" && !std::filesystem::exists(path) ? bad_input(message) : broken(message);
}

// Bytes that are not valid UTF-8 come out as the replacement character; the default handler would
// throw in the middle of a command.
void print_json(const Json& value) { std::cout << value.dump(2, ' ', false, Json::error_handler_t::replace) << '\n'; }

bool remove_state(const std::string& path, const std::string& flag, Problem& problem) {
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return true;
  if (!Store::is_state_file(path))
    return fail(problem, flag, path + " is not a tarvik state file; it is left as it is");
  // Reached only for a file recognised as a state, so a mistyped path does not cost the user some
  // other file.
  Store::remove_files(path);
  return true;
}

std::string default_module() {
  std::error_code ignored;
  // /proc/self/exe links to the running program, so the module beside it is found from any working
  // directory and wins over the built-in path. If the link cannot be read the path turns relative,
  // which is why the error is tested before exists.
  auto beside = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "tarvik_substrate.wasm";
  if (!ignored && std::filesystem::exists(beside)) return beside.string();
  return TARVIK_DEFAULT_MODULE;
}

bool read_module(const std::string& path, Bytes& out, Problem& problem) {
  std::error_code ignored;
  // On Linux a directory can be opened as a stream and fails only when read, so it is refused here
  // with a clearer message.
  if (std::filesystem::is_directory(path, ignored)) return fail(problem, path, "is a directory, not a wasm module");
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return fail(problem, path, "cannot read the module (build it with `cmake --build build`, or pass --module)");
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (!file.eof() && file.fail()) return fail(problem, path, "cannot read the module");
  // A module that does not load is the user's file, not a broken state: say so up front.
  sandbox::Sandbox scratch;
  // A trial deployment into a throw-away sandbox, where an empty string means success. Only the
  // bytes in out are kept for the caller.
  if (std::string failure = scratch.deploy_wasm(substrate_id(), out); !failure.empty())
    return fail(problem, path, "not a usable wasm module: " + failure);
  return true;
}

bool read_argument(const std::string& given, const ExportEntry& entry, const std::map<std::string, Json>& names,
                   Json& json, Bytes& bytes, Problem& problem) {
  // Text is taken literally unless it is "-", for standard input, or starts with "@": "@arg.json"
  // reads arg.json and makes that name the source shown in parse errors.
  std::string text = given, source = "argument";
  if (given == "-" || given.starts_with("@")) {
    std::stringstream content;
    if (given == "-") {
      content << std::cin.rdbuf();
    } else {
      source = given.substr(1);
      std::ifstream file(source, std::ios::binary);
      if (!file) return fail(problem, source, "cannot read the file");
      content << file.rdbuf();
    }
    text = content.str();
  }
  // An empty argument, an empty file and empty standard input all end up here. They are refused
  // when the export takes an argument and otherwise stand for null.
  if (text.empty()) {
    if (entry.takes_argument)
      return fail(problem, "argument",
                  "missing: " + std::string(entry.name) + " takes " + type_label(entry.argument_type));
    json = nullptr;
  } else if (!parse_json(text, source, json, problem)) {
    return false;
  }
  // Names are replaced before encoding, so the bytes and the JSON handed back both hold the
  // expanded values. If the expansion fails, nothing is encoded.
  return expand_names(json, names, "argument", problem) && entry.encode_argument(json, "argument", bytes, problem);
}

void print_call(const CallRecord& record, const Abbreviator& names, const Session& session, const std::string& path) {
  std::cout << record.export_name << " as " << record.caller << ": " << outcome_label(record.outcome) << '\n';
  if (!record.argument.is_null()) std::cout << "  argument  " << names.show(record.argument) << '\n';
  if (record.ok())
    std::cout << "  result    " << names.show(record.result) << '\n';
  else
    std::cout << "  message   " << record.message << '\n';
  for (const Json& event : record.events) std::cout << "  event     " << event_line(event, names) << '\n';
  std::cout << "  gas       " << group_digits(record.gas) << '\n';
  // The call number is shown only for a writable session, as no call is saved in a read-only one.
  if (session.writable()) std::cout << "  saved     call #" << record.seq << " in " << path << '\n';
}

// Stops at the first file that does not load. Scenarios read before it stay in the vector, so the
// list is complete only when the result is true.
bool load_all(const std::vector<std::string>& files, std::vector<Scenario>& scenarios, Problem& problem) {
  for (const std::string& file : files) {
    Scenario scenario;
    if (!load_scenario(file, scenario, problem)) return false;
    scenarios.push_back(std::move(scenario));
  }
  return true;
}

// The parser keeps references to these fields and writes them while parsing, so this object must
// outlive it.
void LogArgs::add_to(CLI::App* command) {
  command->add_option("--export", exports, "only calls of this export (repeatable)");
  command->add_option("--outcome", outcome, "ok, panic, out_of_gas, does_not_exist or aborted (any but ok)");
  command->add_option("--as", caller, "only calls made as this caller (as given to --as)");
  command->add_option("--topic", topic, "only this event topic (log: calls that emitted one)");
  command->add_option("--attribute", attribute, "only events of this attribute or lifecycle kind");
  command->add_option("--account", account, "only what mentions this account (JSON, $name, 64 or 386 hex)");
  command->add_option("--calls", calls, "call numbers: 7, 5..9, 5.. or ..9");
  command->add_option("--limit", limit, "at most this many, the first ones");
  command->add_option("--tail", tail, "at most this many, the last ones");
}

// Copies the plain options and parses the rest, skipping those left empty. On false the filter may
// be partly filled, and problem holds the first failure, since each && stops the checks after it.
bool LogArgs::apply(LogFilter& filter, Problem& problem) const {
  filter.exports = exports;
  for (const std::string& name : exports)
    if (find_export(name) == nullptr)
      return fail(problem, "--export", "unknown export \"" + name + "\" (`tarvik exports` lists them)");
  filter.caller = caller;
  filter.topic = topic;
  filter.attribute = attribute;
  filter.limit = limit;
  filter.tail = tail;
  return (outcome.empty() || set_outcome(outcome, "--outcome", filter, problem)) &&
         (account.empty() || set_account(account, "--account", filter, problem)) &&
         (calls.empty() || set_calls_range(calls, "--calls", filter, problem));
}

namespace {

// The hub's id is passed for initialisation only when the scenario asks for it; otherwise the
// deploy options keep their default.
std::unique_ptr<Session> fresh_session(const std::string& path, const Bytes& module, const Scenario& scenario,
                                       std::string& error) {
  DeployOptions deploy;
  if (scenario.init) deploy.init = hub_id();
  return Session::create(path, module, deploy, error);
}

}  // namespace

int run_fresh_quietly(const Bytes& module, const std::vector<Scenario>& scenarios, sandbox::GasProfiler* profiler,
                      const std::function<void(const Json&)>& each) {
  for (const Scenario& scenario : scenarios) {
    std::string error;
    auto session = fresh_session(":memory:", module, scenario, error);
    if (!session) return broken(error);
    RunOptions quiet;
    quiet.quiet = true;
    // The records have to be kept in the summary, because they are handed to `each` from there
    // once the run is over.
    quiet.keep_records = true;
    // A stream without a buffer drops whatever is written to it, which silences the progress
    // output.
    std::ostream discard(nullptr);
    RunSummary summary;
    if (profiler != nullptr) session->profile(profiler);
    bool ran = run_scenario(*session, scenario, quiet, discard, nullptr, summary, error);
    // The profiler is detached before either result is looked at, so the early returns below do
    // not skip it.
    session->profile(nullptr);
    if (!ran) return broken(error);
    // `each` sees a scenario's records only after it has passed. When a later scenario fails, the
    // records of the earlier ones have already been delivered.
    if (!summary.passed) {
      std::cerr << scenario.path << ": " << summary.failure;
      return kFailed;
    }
    for (const Json& record : summary.records) each(record);
  }
  return kDone;
}

int run_all(const std::vector<Scenario>& scenarios, const Bytes& module, const std::string* saved_state, bool fresh,
            const RunOptions& run_options, bool json, GasReport* gas, std::ostream& out, int wait_ms) {
  // Set only when a saved state is named. All scenarios then run on it in order, so a later one
  // can meet what an earlier one left there.
  std::unique_ptr<Session> shared;
  std::string error;
  if (saved_state != nullptr) {
    if (fresh) {
      Problem problem;
      if (!remove_state(*saved_state, "--fresh", problem)) return bad_input(problem);
      // The new state is set up as the first scenario asks, so the list must not be empty here,
      // and the init setting of later scenarios has no effect on it.
      shared = fresh_session(*saved_state, module, scenarios.front(), error);
      if (!shared) return broken(error);
    } else {
      // With revert the state is opened without write access. The wait applies only here, where an
      // existing state is opened.
      shared = Session::open(*saved_state, !run_options.revert, error, wait_ms);
      if (!shared) return cannot_open(*saved_state, error);
    }
  }
  Json reports = Json::array();
  // With JSON, standard output has to hold a single document, so progress lines move to standard
  // error.
  std::ostream& progress = json ? std::cerr : out;
  for (const Scenario& scenario : scenarios) {
    std::unique_ptr<Session> own;
    if (!shared) {
      own = fresh_session(":memory:", module, scenario, error);
      if (!own) return broken(error);
    }
    Session& session = shared ? *shared : *own;
    if (!run_options.quiet || !json)
      progress << "scenario " << scenario.path << (scenario.description.empty() ? "" : ": " + scenario.description)
               << '\n';
    RunSummary summary;
    // False means the run itself broke, which ends everything without a report. A scenario that
    // merely fails returns true with passed unset, and the loop goes on to the next.
    if (!run_scenario(session, scenario, run_options, progress, gas, summary, error)) return broken(error);
    // Added before the result is examined, so failed scenarios are in the report too; failure is
    // null for those that passed.
    reports.push_back({{"scenario", scenario.path},
                       {"passed", summary.passed},
                       {"steps", summary.steps},
                       {"calls", summary.calls},
                       {"aborted", summary.aborted},
                       {"gas", summary.gas},
                       {"failure", summary.passed ? Json() : Json(summary.failure)},
                       {"records", summary.records}});
    if (!summary.passed) {
      std::cerr << summary.failure;
      if (!json) out << "FAILED: " << scenario.path << "\n\n";
      continue;
    }
    if (!json)
      out << "passed: " << summary.steps << " steps, " << summary.calls << " calls (" << summary.aborted
          << " aborted as expected), " << group_digits(summary.gas) << " gas\n\n";
  }
  std::size_t failed = 0;
  // With three reports of which one did not pass, failed is 1: the table ends with "2 passed, 1
  // failed" and the status is kFailed.
  for (const Json& report : reports) failed += report["passed"] ? 0 : 1;
  if (json) {
    print_json(reports);
  } else if (scenarios.size() > 1) {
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
