// tarvik profile: where the gas of a call, a query or scenarios goes, per function of the
// module: folded stacks, an SVG flame graph and a table of the top functions.
#include <fstream>
#include <iostream>

#include "sandbox/tool/commands/support.hpp"
#include "sandbox/tool/profile.hpp"

namespace tarvik::tool {
namespace {

struct ProfileArgs {
  std::string export_name;
  std::string argument;
  std::string as = "pool";
  std::vector<std::string> scenarios;
  std::string names;  // a module to take function names from
  std::string out = "profile";
  std::size_t top = 15;
};

int report(const GlobalOptions& options, const ProfileArgs& args, const GasProfile& profile, const Bytes& named,
           const std::string& title) {
  FunctionNames names(named);
  const std::string folded = profile.folded(names);
  const std::string folded_path = args.out + ".folded", svg_path = args.out + ".svg";
  std::ofstream(folded_path) << folded;
  std::ofstream svg(svg_path);
  svg << flame_graph_svg(folded, title);
  if (!svg) return broken("cannot write " + svg_path);
  const auto functions = profile.functions(names);
  const std::uint64_t total = profile.total();
  if (options.json) {
    Json rows = Json::array();
    for (const auto& f : functions) rows.push_back({{"function", f.name}, {"self", f.self}, {"total", f.total}});
    print_json({{"gas", total},
                {"folded", folded_path},
                {"svg", svg_path},
                {"names", names.from_name_section() ? "name section" : "exports"},
                {"functions", rows}});
    return kDone;
  }
  Table table({"function", "self gas", "self %", "total gas", "total %"}, {false, true, true, true, true});
  auto percent = [&](std::uint64_t gas) {
    return total == 0 ? std::string("-")
                      : std::to_string(100 * gas / total) + "." + std::to_string(1000 * gas / total % 10) + "%";
  };
  for (std::size_t i = 0; i < functions.size() && i < args.top; ++i)
    table.add({functions[i].name, group_digits(functions[i].self), percent(functions[i].self),
               group_digits(functions[i].total), percent(functions[i].total)});
  std::cout << title << ": " << group_digits(total) << " gas in the module's functions\n";
  table.print(std::cout);
  if (!names.from_name_section())
    std::cout << "(no name section: functions other than exports are numbered; --names takes a named twin)\n";
  std::cout << "folded stacks in " << folded_path << ", flame graph in " << svg_path << '\n';
  return kDone;
}

int profile(const GlobalOptions& options, const ProfileArgs& args) {
  Session::use_engine(sandbox::EngineKind::Interp);  // only the interpreter traces instructions
  Problem problem;
  Bytes named;
  if (!args.names.empty() && !read_module(args.names, named, problem)) return bad_input(problem);
  GasProfile profile(substrate_id());
  if (!args.scenarios.empty()) {
    if (!args.export_name.empty()) return bad_input("profile: give an export or --scenario files, not both");
    std::vector<Scenario> scenarios;
    Bytes module;
    if (!load_all(args.scenarios, scenarios, problem) || !read_module(options.module, module, problem))
      return bad_input(problem);
    if (named.empty()) named = module;
    if (int status = run_fresh_quietly(module, scenarios, &profile, [](const Json&) {}); status != kDone) return status;
    return report(options, args, profile, named, "scenarios");
  }
  if (args.export_name.empty()) return bad_input("profile: give an export to call, or --scenario files");
  const ExportEntry* entry = find_export(args.export_name);
  if (entry == nullptr) return bad_input("unknown export \"" + args.export_name + "\" (`tarvik exports` lists them)");
  std::string error;
  auto session = Session::open(options.state, false, error);
  if (!session) return cannot_open(options.state, error);
  const std::map<std::string, Json> names = session_names(*session);
  Caller caller;
  Json argument;
  Bytes bytes;
  if (!resolve_caller(args.as, names, "--as", caller, problem) ||
      !read_argument(args.argument, *entry, names, argument, bytes, problem))
    return bad_input(problem);
  if (named.empty()) named = session->module();
  CallRecord record;
  session->profile(&profile);
  bool called = session->query(caller, *entry, argument, bytes, 0, record, error);
  session->profile(nullptr);
  if (!called) return broken(error);
  std::string title = std::string(entry->name) + " as " + args.as + ": " + std::string(outcome_label(record.outcome));
  return report(options, args, profile, named, title);
}

}  // namespace

Command profile_command(CLI::App& parent) {
  auto args = std::make_shared<ProfileArgs>();
  auto* cmd = parent.add_subcommand(
      "profile", "gas per function of one call (a dry run on the state) or of scenarios: table, folded stacks, SVG");
  cmd->add_option("export", args->export_name, "the export to call");
  cmd->add_option("argument", args->argument, "its argument as JSON, @file, or -");
  cmd->add_option("--as", args->as, std::string("the caller: ") + kCallerChoices);
  cmd->add_option("--scenario", args->scenarios, "scenario files instead, each on a fresh state")
      ->check(CLI::ExistingFile);
  cmd->add_option("--names", args->names, "take function names from this module (a named twin)");
  cmd->add_option("--out", args->out, "write OUT.folded and OUT.svg (default profile)");
  cmd->add_option("--top", args->top, "rows of the table (default 15)");
  return {cmd, [args](const GlobalOptions& options) { return profile(options, *args); }};
}

}  // namespace tarvik::tool
