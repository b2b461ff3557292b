// tarvik: the registry module in the sandbox, from the command line.
//
// Exit status: 0 done; 1 the call aborted, a scenario did not match or gas went up;
// 2 bad input (nothing was changed); 3 the state could not be read or written.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sandbox/tool/events.hpp"
#include "sandbox/tool/gas_report.hpp"
#include "sandbox/tool/scenario.hpp"
#include "sandbox/tool/session.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {
namespace {

enum Status { kDone = 0, kFailed = 1, kBadInput = 2, kBroken = 3 };

struct Options {
  std::string state = ".tarvik/sandbox.db";
  bool json = false;
  std::string module;
};

int bad_input(const std::string& message) {
  std::cerr << "tarvik: " << message << '\n';
  return kBadInput;
}
int bad_input(const Problem& problem) { return bad_input(problem.text()); }
int broken(const std::string& message) {
  std::cerr << "tarvik: " << message << '\n';
  return kBroken;
}
// Opening a state fails as bad input when the file is missing, as broken otherwise.
int cannot_open(const std::string& path, const std::string& message) {
  return path != ":memory:" && !std::filesystem::exists(path) ? bad_input(message) : broken(message);
}

void print_json(const Json& value) { std::cout << value.dump(2, ' ', false, Json::error_handler_t::replace) << '\n'; }

std::string default_module() {
  std::error_code ignored;
  auto beside = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "tarvik_substrate.wasm";
  if (!ignored && std::filesystem::exists(beside)) return beside.string();
  return TARVIK_DEFAULT_MODULE;
}

bool read_module(const std::string& path, Bytes& out, Problem& problem) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return fail(problem, path, "cannot read the module (build it with `cmake --build build`, or pass --module)");
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

// An argument given on the command line: JSON text, "@file" or "-" for standard input.
bool read_argument(const std::string& given, const ExportEntry& entry, Json& json, Bytes& bytes, Problem& problem) {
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
  if (text.empty()) {
    if (entry.takes_argument)
      return fail(problem, "argument",
                  "missing: " + std::string(entry.name) + " takes " + type_label(entry.argument_type));
    json = nullptr;
  } else if (!parse_json(text, source, json, problem)) {
    return false;
  }
  return expand_names(json, builtin_names(), "argument", problem) &&
         entry.encode_argument(json, "argument", bytes, problem);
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
  if (session.writable()) std::cout << "  saved     call #" << record.seq << " in " << path << '\n';
}

// ---- deploy ----

struct DeployArgs {
  std::string init = "$hub";
  bool no_init = false;
  bool reset = false;
  std::string as = "pool";
};

int deploy(const Options& options, const DeployArgs& args) {
  Problem problem;
  Bytes module;
  if (!read_module(options.module, module, problem)) return bad_input(problem);
  DeployOptions deploy_options;
  deploy_options.init_caller = args.as;
  if (!parse_caller(args.as))
    return bad_input(std::string("--as: unknown caller \"") + args.as + "\" (expected " + kCallerChoices + ")");
  if (!args.no_init) {
    Json init = args.init;
    tarvik::ContractId hub{};
    if (!expand_names(init, builtin_names(), "--init", problem) || !decode(init, "--init", hub, problem))
      return bad_input(problem);
    deploy_options.init.emplace();
    std::copy(std::begin(hub.bytes), std::end(hub.bytes), deploy_options.init->begin());
  }
  if (args.reset) {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(options.state + suffix, ignored);
  }
  std::string error;
  auto session = Session::create(options.state, module, deploy_options, error);
  if (!session) return std::filesystem::exists(options.state) ? bad_input(error) : broken(error);
  Json out = {{"state", options.state},
              {"module", options.module},
              {"substrate", sandbox::to_hex(substrate_id())},
              {"hub", sandbox::to_hex(hub_id())},
              {"pool", sandbox::to_hex(pool_id())},
              {"init", deploy_options.init ? Json(sandbox::to_hex(*deploy_options.init)) : Json()}};
  if (options.json) {
    print_json(out);
  } else {
    std::cout << "deployed " << options.module << " into " << options.state << '\n';
    Table table({"contract", "id", "role"});
    table.add({"substrate", out["substrate"], "the registry module"});
    table.add({"hub", out["hub"], "answers \"contract\" with the id registered under a name"});
    table.add({"pool", out["pool"], "registered at the hub as \"pool\"; the only accepted mutator"});
    table.print(std::cout, "  ");
    std::cout << (deploy_options.init ? "  init ran with the hub id\n" : "  init did not run (--no-init)\n");
  }
  return kDone;
}

// ---- call / query ----

struct CallArgs {
  std::string export_name;
  std::string argument;
  std::string as = "pool";
  std::uint64_t gas_limit = 0;
};

int call(const Options& options, const CallArgs& args, bool persist) {
  const ExportEntry* entry = find_export(args.export_name);
  if (entry == nullptr) return bad_input("unknown export \"" + args.export_name + "\" (`tarvik exports` lists them)");
  auto caller = parse_caller(args.as);
  if (!caller) return bad_input("--as: unknown caller \"" + args.as + "\" (expected " + kCallerChoices + ")");
  Json argument;
  Bytes bytes;
  Problem problem;
  if (!read_argument(args.argument, *entry, argument, bytes, problem)) return bad_input(problem);

  std::string error;
  auto session = Session::open(options.state, persist, error);
  if (!session) return cannot_open(options.state, error);
  CallRecord record;
  if (!session->call(*caller, *entry, argument, bytes, args.gas_limit, record, error)) return broken(error);
  if (options.json)
    print_json(record_json(record));
  else
    print_call(record, Abbreviator(), *session, options.state);
  return record.ok() ? kDone : kFailed;
}

// ---- state ----

// A query with caller "none"; nullopt when it does not succeed.
std::optional<Json> ask(Session& session, std::string_view name, const Json& argument = nullptr) {
  const ExportEntry* entry = find_export(name);
  Bytes bytes;
  Problem problem;
  std::string error;
  CallRecord record;
  if (entry == nullptr || !entry->encode_argument(argument, "", bytes, problem)) return std::nullopt;
  if (!session.call(*parse_caller("none"), *entry, argument, bytes, 0, record, error) || !record.ok())
    return std::nullopt;
  return record.result;
}

std::string rate_text(const Json& rate) {
  return rate.is_object() ? compact(rate["numerator"]) + "/" + compact(rate["denominator"]) : compact(rate);
}

int show_state(const Options& options) {
  std::string error;
  auto session = Session::open(options.state, false, error);
  if (!session) return cannot_open(options.state, error);
  Session& s = *session;
  Json state = Json::object();
  bool complete = true;
  auto value = [&](std::string_view name, const Json& argument = nullptr) {
    auto answer = ask(s, name, argument);
    complete = complete && answer.has_value();
    return answer.value_or(Json());
  };
  state["active_stake"] = value("active_stake");
  state["sync_block_height"] = value("sync_block_height");
  state["stake_fee_rates"] = {{"deposit", value("stake_fee_rate", "deposit")},
                              {"reward", value("stake_fee_rate", "reward")}};
  state["features"] = {{"maintenance", value("is_feature_enabled", "maintenance")},
                       {"synchronization", value("is_feature_enabled", "synchronization")}};
  state["manager"] = value("manager");
  state["treasury"] = value("treasury");
  Json operators = Json::array();
  for (const Json& account : value("operators")) {
    operators.push_back(
        {{"operator", account},
         {"capacity", value("capacity_of", account)},
         {"constraint", value("constraint_of", account)},
         {"performance_fee_rate", value("operator_fee_rate", {{"operator", account}, {"kind", "performance"}})},
         {"sync_data", value("sync_data_of", account)},
         {"provisioners", value("provisioners_of", account)}});
  }
  state["operators"] = operators;
  state["operators_sorted"] = value("operators_sorted");
  Json liquidations = Json::array();
  for (const Json& provisioner : value("liquidated_provisioners"))
    liquidations.push_back(
        {{"provisioner", provisioner}, {"block_height", value("liquidated_provisioner_block_height", provisioner)}});
  state["liquidations"] = liquidations;
  Json hub = Json::object();
  for (const auto& [name, id] : s.hub_names()) hub[name] = sandbox::to_hex(id);
  state["hub_names"] = hub;
  if (!complete) return broken("a query of the state did not succeed; the state may be damaged");

  if (options.json) {
    print_json(state);
    return kDone;
  }
  Abbreviator names;
  std::cout << "pool-wide values\n";
  Table pool({"value", "now"});
  pool.add({"active stake", group_digits(state["active_stake"].get<std::uint64_t>())});
  pool.add({"sync block height", group_digits(state["sync_block_height"].get<std::uint64_t>())});
  pool.add({"stake deposit fee rate", rate_text(state["stake_fee_rates"]["deposit"])});
  pool.add({"stake reward fee rate", rate_text(state["stake_fee_rates"]["reward"])});
  pool.add({"maintenance feature", compact(state["features"]["maintenance"])});
  pool.add({"synchronization feature", compact(state["features"]["synchronization"])});
  pool.add({"manager", names.show(state["manager"])});
  pool.add({"treasury", names.show(state["treasury"])});
  pool.print(std::cout, "  ");
  std::cout << "\noperators (" << operators.size() << ", by maximum capacity: ";
  for (std::size_t i = 0; i < state["operators_sorted"].size(); ++i)
    std::cout << (i ? ", " : "") << names.show(state["operators_sorted"][i]);
  std::cout << ")\n";
  Table table({"operator", "current", "maximum", "fee rate", "constraint", "sync data", "provisioners"},
              {false, true, true, true, true, false, false});
  for (const Json& entry : operators) {
    const Json& sync = entry["sync_data"];
    std::string provisioners;
    for (const Json& p : entry["provisioners"]) provisioners += (provisioners.empty() ? "" : " ") + names.show(p);
    table.add({names.show(entry["operator"]), group_digits(entry["capacity"]["current"].get<std::uint64_t>()),
               group_digits(entry["capacity"]["maximum"].get<std::uint64_t>()),
               rate_text(entry["performance_fee_rate"]), compact(entry["constraint"]),
               compact(sync["first"]) + "," + compact(sync["second"]), provisioners.empty() ? "-" : provisioners});
  }
  table.print(std::cout, "  ");
  std::cout << "\nliquidations (" << liquidations.size() << ")\n";
  Table liquidated({"provisioner", "block height", "assigned to"}, {false, true, false});
  for (const Json& entry : liquidations) {
    auto owner = ask(s, "operator_of", entry["provisioner"]);
    liquidated.add(
        {names.show(entry["provisioner"]), compact(entry["block_height"]), owner ? names.show(*owner) : "?"});
  }
  liquidated.print(std::cout, "  ");
  std::cout << "\nhub names\n";
  for (const auto& [name, id] : hub.items()) std::cout << "  " << name << "  " << id.get<std::string>() << '\n';
  return kDone;
}

// ---- events and the call log ----

struct EventArgs {
  std::string topic;
  std::string operator_account;
  std::string provisioner;
  std::int64_t call = 0;
};

int show_events(const Options& options, const EventArgs& args) {
  Json operator_filter, provisioner_filter;
  Problem problem;
  if (!args.operator_account.empty()) {
    Account account;
    if (!parse_json(args.operator_account, "--operator", operator_filter, problem) ||
        !expand_names(operator_filter, builtin_names(), "--operator", problem) ||
        !decode(operator_filter, "--operator", account, problem))
      return bad_input(problem);
    operator_filter = encode(account);  // lower-case hex, as decoded events have it
  }
  if (!args.provisioner.empty()) {
    Provisioner provisioner;
    if (!decode(Json(args.provisioner), "--provisioner", provisioner, problem)) return bad_input(problem);
    provisioner_filter = encode(provisioner);
  }
  std::string error;
  auto store = Store::open(options.state, Store::Mode::ReadOnly, error);
  if (!store) return cannot_open(options.state, error);
  std::vector<EventRow> rows;
  if (!store->events(rows)) return broken(store->error());

  Json selected = Json::array();
  for (const EventRow& row : rows) {
    if (!args.topic.empty() && row.topic != args.topic) continue;
    if (args.call != 0 && row.call != args.call) continue;
    Json event = decode_event(row.topic, row.payload);
    if (!operator_filter.is_null() && !concerns_operator(event, operator_filter)) continue;
    if (!provisioner_filter.is_null() && !concerns_provisioner(event, provisioner_filter)) continue;
    ContractId source{};
    if (row.source.size() == source.size()) std::copy(row.source.begin(), row.source.end(), source.begin());
    Json entry = {{"event", row.seq}, {"call", row.call}, {"source", contract_label(source)}};
    entry.update(event);
    selected.push_back(entry);
  }
  if (options.json) {
    print_json(selected);
    return kDone;
  }
  Abbreviator names;
  Table table({"event", "call", "what"}, {true, true, false});
  for (const Json& entry : selected)
    table.add({"#" + compact(entry["event"]), "#" + compact(entry["call"]), event_line(entry, names)});
  table.print(std::cout);
  std::cout << selected.size() << " of " << rows.size() << " events\n";
  return kDone;
}

int show_log(const Options& options) {
  std::string error;
  auto store = Store::open(options.state, Store::Mode::ReadOnly, error);
  if (!store) return cannot_open(options.state, error);
  std::vector<CallRow> rows;
  if (!store->calls(rows)) return broken(store->error());
  if (options.json) {
    Json out = Json::array();
    for (const CallRow& row : rows)
      out.push_back({{"call", row.seq},
                     {"export", row.export_name},
                     {"as", row.caller},
                     {"argument", Json::parse(row.argument, nullptr, false)},
                     {"outcome", row.outcome},
                     {row.outcome == "ok" ? "result" : "message",
                      row.outcome == "ok" ? Json::parse(row.result, nullptr, false) : Json(row.result)},
                     {"gas", row.gas}});
    print_json(out);
    return kDone;
  }
  Abbreviator names;
  Table table({"call", "export", "as", "outcome", "gas", "result or message"},
              {true, false, false, false, true, false});
  for (const CallRow& row : rows) {
    std::string detail = row.outcome == "ok" ? names.show(Json::parse(row.result, nullptr, false)) : row.result;
    if (detail.size() > 60) detail = detail.substr(0, 57) + "...";
    table.add({"#" + std::to_string(row.seq), row.export_name, row.caller, row.outcome, group_digits(row.gas), detail});
  }
  table.print(std::cout);
  return kDone;
}

// ---- scenarios and gas ----

struct RunArgs {
  std::vector<std::string> files;
  bool fresh = false;
  bool verbose = false;
  bool quiet = false;
  bool gas_report = false;
};

bool load_all(const std::vector<std::string>& files, std::vector<Scenario>& scenarios, Problem& problem) {
  for (const std::string& file : files) {
    Scenario scenario;
    if (!load_scenario(file, scenario, problem)) return false;
    scenarios.push_back(std::move(scenario));
  }
  return true;
}

std::unique_ptr<Session> fresh_session(const std::string& path, const Bytes& module, const Scenario& scenario,
                                       std::string& error) {
  DeployOptions deploy;
  if (scenario.init) deploy.init = hub_id();
  return Session::create(path, module, deploy, error);
}

// Runs the scenarios, each on a fresh throw-away state unless `saved_state` names one.
int run_all(const std::vector<Scenario>& scenarios, const Bytes& module, const std::string* saved_state, bool fresh,
            const RunOptions& run_options, bool json, GasReport* gas) {
  std::unique_ptr<Session> shared;
  std::string error;
  if (saved_state != nullptr) {
    if (fresh) {
      std::error_code ignored;
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(*saved_state + suffix, ignored);
      shared = fresh_session(*saved_state, module, scenarios.front(), error);
      if (!shared) return broken(error);
    } else {
      shared = Session::open(*saved_state, true, error);
      if (!shared) return cannot_open(*saved_state, error);
    }
  }
  Json reports = Json::array();
  std::ostream& out = json ? std::cerr : std::cout;
  for (const Scenario& scenario : scenarios) {
    std::unique_ptr<Session> own;
    if (!shared) {
      own = fresh_session(":memory:", module, scenario, error);
      if (!own) return broken(error);
    }
    Session& session = shared ? *shared : *own;
    if (!run_options.quiet || !json)
      out << "scenario " << scenario.path << (scenario.description.empty() ? "" : ": " + scenario.description) << '\n';
    RunSummary summary;
    if (!run_scenario(session, scenario, run_options, json ? std::cerr : std::cout, gas, summary, error))
      return broken(error);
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
      if (json) print_json(reports);
      return kFailed;
    }
    if (!json)
      std::cout << "passed: " << summary.steps << " steps, " << summary.calls << " calls (" << summary.aborted
                << " aborted as expected), " << group_digits(summary.gas) << " gas\n\n";
  }
  if (json) print_json(reports);
  return kDone;
}

int run(const Options& options, const RunArgs& args, bool state_given) {
  Problem problem;
  std::vector<Scenario> scenarios;
  if (!load_all(args.files, scenarios, problem)) return bad_input(problem);
  Bytes module;
  if (!read_module(options.module, module, problem)) return bad_input(problem);
  RunOptions run_options;
  run_options.verbose = args.verbose;
  run_options.quiet = args.quiet;
  run_options.progress = isatty(STDERR_FILENO) != 0;
  run_options.keep_records = options.json;
  GasReport gas;
  int status = run_all(scenarios, module, state_given ? &options.state : nullptr, args.fresh, run_options, options.json,
                       args.gas_report ? &gas : nullptr);
  if (status == kDone && args.gas_report && !options.json) gas.print(std::cout);
  return status;
}

struct GasArgs {
  std::vector<std::string> files;
  std::string snapshot;
  std::string check;
  double tolerance = 0;
};

int gas(const Options& options, const GasArgs& args) {
  Problem problem;
  GasReport report;
  std::vector<std::string> files = args.files;
  std::map<std::string, GasStats> snapshot;
  if (!args.check.empty()) {
    Json json;
    std::vector<std::string> listed;
    if (!read_json_file(args.check, json, problem) || !read_snapshot(json, snapshot, listed, problem)) {
      if (problem.where.rfind(args.check, 0) != 0) problem.where = args.check + ": " + problem.where;
      return bad_input(problem);
    }
    // The snapshot's own scenarios, relative to the snapshot file, unless others are given.
    if (files.empty() && !listed.empty())
      for (const std::string& file : listed)
        files.push_back((std::filesystem::path(args.check).parent_path() / file).string());
  }
  // Refreshing a snapshot in place reruns the scenarios it lists.
  if (files.empty() && !args.snapshot.empty() && std::filesystem::exists(args.snapshot)) {
    Json json;
    std::map<std::string, GasStats> ignored;
    std::vector<std::string> listed;
    if (!read_json_file(args.snapshot, json, problem) || !read_snapshot(json, ignored, listed, problem))
      return bad_input(problem);
    for (const std::string& file : listed)
      files.push_back((std::filesystem::path(args.snapshot).parent_path() / file).string());
  }
  if (!files.empty()) {
    std::vector<Scenario> scenarios;
    Bytes module;
    if (!load_all(files, scenarios, problem) || !read_module(options.module, module, problem))
      return bad_input(problem);
    RunOptions quiet;
    quiet.quiet = true;
    std::ostringstream discard;
    std::streambuf* saved = std::cout.rdbuf(discard.rdbuf());
    int status = run_all(scenarios, module, nullptr, false, quiet, false, &report);
    std::cout.rdbuf(saved);
    if (status != kDone) return status;
  } else {
    std::string error;
    auto store = Store::open(options.state, Store::Mode::ReadOnly, error);
    if (!store) return cannot_open(options.state, error);
    std::vector<CallRow> rows;
    if (!store->calls(rows)) return broken(store->error());
    for (const CallRow& row : rows) report.add(row.export_name, row.gas);
  }

  if (!args.snapshot.empty()) {
    std::vector<std::string> relative;
    auto base = std::filesystem::absolute(args.snapshot).parent_path();
    for (const std::string& file : files)
      relative.push_back(std::filesystem::relative(std::filesystem::absolute(file), base).generic_string());
    std::ofstream out(args.snapshot);
    out << report.snapshot(relative).dump(2) << '\n';
    if (!out) return broken("cannot write " + args.snapshot);
  }
  if (options.json)
    print_json(report.snapshot(files)["exports"]);
  else
    report.print(std::cout);
  if (!args.snapshot.empty() && !options.json) std::cout << "snapshot written to " << args.snapshot << '\n';
  if (args.check.empty()) return kDone;

  GasCheck check = check_against(snapshot, report.stats(), args.tolerance);
  for (const std::string& note : check.notes) std::cerr << "note: " << note << '\n';
  for (const std::string& regression : check.regressions) std::cerr << "more expensive: " << regression << '\n';
  if (!check.regressions.empty()) {
    std::cerr << "gas check against " << args.check << " failed: " << check.regressions.size() << " figure(s) went up"
              << (args.tolerance > 0 ? " by more than " + std::to_string(args.tolerance) + "%" : "") << '\n';
    return kFailed;
  }
  std::cerr << "gas check against " << args.check << " passed\n";
  return kDone;
}

// ---- hub and exports ----

struct HubArgs {
  std::string name;
  std::string id;
  bool remove = false;
};

int hub(const Options& options, const HubArgs& args) {
  std::optional<ContractId> id;
  if (!args.name.empty() && !args.remove) {
    if (args.id.empty()) return bad_input("hub: give the id to register under \"" + args.name + "\", or --remove");
    Json given = args.id;
    Problem problem;
    tarvik::ContractId decoded{};
    if (!expand_names(given, builtin_names(), "id", problem) || !decode(given, "id", decoded, problem))
      return bad_input(problem);
    id.emplace();
    std::copy(std::begin(decoded.bytes), std::end(decoded.bytes), id->begin());
  }
  std::string error;
  auto session = Session::open(options.state, !args.name.empty(), error);
  if (!session) return cannot_open(options.state, error);
  if (!args.name.empty() && !session->set_hub_name(args.name, id, error)) return broken(error);
  Json names = Json::object();
  for (const auto& [name, registered] : session->hub_names()) names[name] = sandbox::to_hex(registered);
  if (options.json) {
    print_json(names);
  } else {
    for (const auto& [name, registered] : names.items())
      std::cout << name << "  " << registered.get<std::string>() << '\n';
    if (names.empty()) std::cout << "(no names registered at the hub)\n";
  }
  return kDone;
}

int list_exports(const Options& options, const std::string& name) {
  Json out = Json::array();
  for (const ExportEntry& entry : exports()) {
    if (!name.empty() && entry.name != name) continue;
    out.push_back({{"name", entry.name},
                   {"kind", kind_name(entry.kind)},
                   {"argument", type_label(entry.argument_type)},
                   {"result", type_label(entry.result_type)},
                   {"example", entry.argument_example()}});
  }
  if (out.empty()) return bad_input("unknown export \"" + name + "\"");
  if (options.json) {
    print_json(out);
    return kDone;
  }
  Table table({"export", "kind", "argument", "result"});
  for (const Json& e : out) table.add({e["name"], e["kind"], e["argument"], e["result"]});
  table.print(std::cout);
  if (!name.empty()) std::cout << "\nexample argument: " << compact(out[0]["example"]) << '\n';
  return kDone;
}

int main_with(int argc, char** argv) {
  Options options;
  options.module = default_module();
  CLI::App app{"tarvik: the registry module in the sandbox, with persistent state"};
  app.require_subcommand(1);
  app.fallthrough();  // --json, --state and --module also after the subcommand
  auto* state_option =
      app.add_option("--state", options.state, "state database (default .tarvik/sandbox.db)")->envname("TARVIK_STATE");
  app.add_flag("--json", options.json, "machine-readable output");
  app.add_option("--module", options.module, "the module to deploy or run scenarios with");
  std::string engine = "interp";
  app.add_option("--engine", engine, "aot (compiled once, fast) or interp (the default)")
      ->check(CLI::IsMember({"aot", "interp"}))
      ->envname("TARVIK_ENGINE");

  DeployArgs deploy_args;
  auto* deploy_cmd =
      app.add_subcommand("deploy", "create a state: the hub with \"pool\" registered, the module, its init");
  deploy_cmd->add_option("--init", deploy_args.init, "hub id handed to init (default $hub)");
  deploy_cmd->add_flag("--no-init", deploy_args.no_init, "leave the module uninitialised");
  deploy_cmd->add_flag("--reset", deploy_args.reset, "replace an existing state");
  deploy_cmd->add_option("--as", deploy_args.as, "caller of init");

  CallArgs call_args;
  auto* call_cmd = app.add_subcommand("call", "call an export and save the outcome");
  auto* query_cmd = app.add_subcommand("query", "call an export without saving anything (a dry run)");
  for (auto* cmd : {call_cmd, query_cmd}) {
    cmd->add_option("export", call_args.export_name, "the export's name")->required();
    cmd->add_option("argument", call_args.argument, "the argument as JSON, @file, or - for standard input");
    cmd->add_option("--as", call_args.as, std::string("the caller: ") + kCallerChoices);
    cmd->add_option("--gas-limit", call_args.gas_limit, "gas limit (0: the sandbox default)");
  }

  EventArgs event_args;
  auto* events_cmd = app.add_subcommand("events", "the event log");
  events_cmd->add_option("--topic", event_args.topic, "only this topic");
  events_cmd->add_option("--operator", event_args.operator_account, "only events of this operator (account JSON)");
  events_cmd->add_option("--provisioner", event_args.provisioner, "only events of this provisioner (386 hex)");
  events_cmd->add_option("--call", event_args.call, "only events of this call");

  auto* log_cmd = app.add_subcommand("log", "the call log");
  auto* state_cmd = app.add_subcommand("state", "a summary of the registry through its queries");

  RunArgs run_args;
  auto* run_cmd = app.add_subcommand("run", "run scenario files (on a fresh throw-away state unless --state is given)");
  run_cmd->add_option("files", run_args.files, "scenario files")->required()->check(CLI::ExistingFile);
  run_cmd->add_flag("--fresh", run_args.fresh, "with --state: start that state over");
  run_cmd->add_flag("-v,--verbose", run_args.verbose, "show arguments, results and events of every step");
  run_cmd->add_flag("-q,--quiet", run_args.quiet, "show only the summary and failures");
  run_cmd->add_flag("--gas-report", run_args.gas_report, "print gas per export at the end");

  GasArgs gas_args;
  auto* gas_cmd = app.add_subcommand("gas", "gas per export, over scenario files or the state's call log");
  gas_cmd->add_option("files", gas_args.files, "scenario files, each run on a fresh state");
  gas_cmd->add_option("--snapshot", gas_args.snapshot, "write the report to this file");
  gas_cmd->add_option("--check", gas_args.check, "fail if any export costs more than in this snapshot");
  gas_cmd->add_option("--tolerance", gas_args.tolerance, "allowed increase in percent")->check(CLI::NonNegativeNumber);

  HubArgs hub_args;
  auto* hub_cmd = app.add_subcommand("hub", "list, register or remove hub names");
  hub_cmd->add_option("name", hub_args.name, "the name to change");
  hub_cmd->add_option("id", hub_args.id, "the contract id to register (64 hex, or $pool, $hub, ...)");
  hub_cmd->add_flag("--remove", hub_args.remove, "remove the name");

  std::string export_name;
  auto* exports_cmd = app.add_subcommand("exports", "the module's exports with their argument and result forms");
  exports_cmd->add_option("name", export_name, "show one export with an example argument");

  // CLI11 only says "a subcommand is required" for a misspelt one: name it.
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--state" || word == "--module" || word == "--engine") {
      ++i;
      continue;
    }
    if (word.starts_with("-")) continue;
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == word;
    if (known) break;
    std::string names;
    for (const CLI::App* sub : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
    return bad_input("unknown command \"" + std::string(word) + "\" (expected one of " + names + ")");
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? kDone : kBadInput;
  }
  Session::use_engine(*sandbox::parse_engine(engine));

  if (deploy_cmd->parsed()) return deploy(options, deploy_args);
  if (call_cmd->parsed()) return call(options, call_args, true);
  if (query_cmd->parsed()) return call(options, call_args, false);
  if (events_cmd->parsed()) return show_events(options, event_args);
  if (log_cmd->parsed()) return show_log(options);
  if (state_cmd->parsed()) return show_state(options);
  if (run_cmd->parsed())
    return run(options, run_args, state_option->count() > 0 || std::getenv("TARVIK_STATE") != nullptr);
  if (gas_cmd->parsed()) return gas(options, gas_args);
  if (hub_cmd->parsed()) return hub(options, hub_args);
  if (exports_cmd->parsed()) return list_exports(options, export_name);
  return kBadInput;
}

}  // namespace
}  // namespace tarvik::tool

int main(int argc, char** argv) {
  try {
    return tarvik::tool::main_with(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "tarvik: internal error: " << error.what() << '\n';
    return tarvik::tool::kBroken;
  }
}
