// tarvik profile: where the gas of a call, a query or scenarios goes, per function of the
// module: folded stacks, an SVG flame graph and a table of the top functions.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/inputs.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/commands/scenario_runs.hpp"
#include "sandbox/tool/profile.hpp"
#include "sandbox/tool/progress.hpp"

namespace tarvik::tool {
namespace {

// Filled by CLI11 through pointers and references into this object, so it has to stay at one
// address from registration until the handler runs.
struct ProfileArgs {
  std::string export_name;
  std::string argument;
  std::string to;
  std::string hex;
  // Kept so that an explicit but empty --hex, meaning no bytes, can be told from the option not
  // being given; the string alone is empty in both cases.
  CLI::Option* hex_option = nullptr;
  std::string as = "pool";
  std::vector<std::string> scenarios;
  std::string names;  // a module to take function names from
  std::string out = "profile";
  // Limits the printed table only; the JSON answer lists every function.
  std::size_t top = 15;
  // Stays text until the handler decodes it, so an empty string can mean that no limit was given.
  std::string gas_limit;
};

// Where the function names come from: --names, else the build's named twin beside the module
// when it runs the same code, else the profiled module itself (its export names).
struct NameSource {
  Bytes module;
  std::string path;  // empty: the profiled module
  std::string note;  // why functions are numbered, when they are
};

// Function names live in a custom section, so a named build and a stripped one compare equal once
// those sections are removed. If either module can't be stripped, the answer is false.
bool same_code(const Bytes& a, const Bytes& b) {
  auto code_a = without_custom_sections(a), code_b = without_custom_sections(b);
  return code_a && code_b && *code_a == *code_b;
}

// The two ways of finding names fail differently. A module named with --names must be readable and
// match, or the command ends; a missing or unsuitable twin only leaves a note, and profiling goes
// on.
bool choose_names(const ProfileArgs& args, const std::string& module_path, const Bytes& profiled, NameSource& source,
                  Problem& problem) {
  if (!args.names.empty()) {
    if (!read_module(args.names, source.module, problem)) return false;
    if (!same_code(source.module, profiled))
      return fail(problem, "--names " + args.names,
                  "its code differs from the profiled module's, so its names would be wrong");
    source.path = args.names;
    return true;
  }
  // The profiled module is set first as the fallback, and just the last branch below replaces it.
  // The others keep it and record why in `note`.
  source.module = profiled;
  const std::string twin = named_twin_path(module_path);
  std::error_code ignored;
  Bytes named;
  // A separate `Problem` keeps an unreadable twin from filling the caller's, since that case is
  // not a failure.
  Problem unreadable;
  if (!std::filesystem::exists(twin, ignored))
    source.note = "no named twin at " + twin;
  else if (!read_module(twin, named, unreadable))
    source.note = unreadable.text();
  else if (!same_code(named, profiled))
    source.note = "the named twin " + twin + " has other code than the profiled module";
  else
    source = {std::move(named), twin, ""};
  return true;
}

// Both routes end here, scenarios and a single call. The folded stacks are the source of the flame
// graph, while the table and the JSON rows come from the profile's per-function figures.
int report(const GlobalOptions& options, const ProfileArgs& args, const GasProfile& profile, const NameSource& source,
           const std::string& title) {
  FunctionNames names(source.module);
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
    Json answer = {{"gas", total},
                   {"folded", folded_path},
                   {"svg", svg_path},
                   {"names", names.from_name_section() ? "name section" : "exports"},
                   {"names_from", source.path.empty() ? Json() : Json(source.path)},
                   {"functions", rows}};
    // Present only when the twin was looked for and not used, so a consumer can tell why names
    // come from exports.
    if (!source.note.empty()) answer["note"] = source.note;
    print_json(answer);
    return kDone;
  }
  // The names last: a symbol of a few hundred characters leaves the figures aligned.
  Table table({"self gas", "self %", "total gas", "total %", "function"}, {true, true, true, true, false});
  // Integer arithmetic that cuts off rather than rounds: 1,234 of 10,000 gives 100 * 1234 / 10000
  // = 12 and 1000 * 1234 / 10000 % 10 = 3, so "12.3%". A total of 0 gives "-" and avoids dividing
  // by it.
  auto percent = [&](std::uint64_t gas) {
    return total == 0 ? std::string("-")
                      : std::to_string(100 * gas / total) + "." + std::to_string(1000 * gas / total % 10) + "%";
  };
  // Stops at the shorter of the list and --top; with --top 0 the table has no rows.
  for (std::size_t i = 0; i < functions.size() && i < args.top; ++i)
    table.add({group_digits(functions[i].self), percent(functions[i].self), group_digits(functions[i].total),
               percent(functions[i].total), functions[i].name});
  std::cout << title << ": " << group_digits(total) << " gas in the module's functions\n";
  table.print(std::cout);
  // Explains numbered functions: the twin's note if there is one, else the plain lack of a name
  // section.
  if (!names.from_name_section())
    std::cout << "(" << (source.note.empty() ? "no name section" : source.note)
              << ": functions other than exports are numbered; --names takes a named twin)\n";
  std::cout << "folded stacks in " << folded_path << ", flame graph in " << svg_path << '\n';
  return kDone;
}

// Takes one of two routes: scenarios on throw-away states, always profiling the registry, or one
// call on the opened state, profiling the contract it goes to. Conflicting arguments are refused
// before any module or state is read.
int profile(const GlobalOptions& options, const ProfileArgs& args) {
  // Chosen before either route opens a session, so that the profiled sessions run on it.
  Session::use_engine(sandbox::EngineKind::Interp);  // only the interpreter traces instructions
  Problem problem;
  NameSource names;
  // Tied to the registry's id and used by the scenario route only; a single call makes its own
  // further down, once its target is known.
  GasProfile profile(substrate_id());
  if (!args.scenarios.empty()) {
    if (!args.export_name.empty()) return bad_input("profile: give an export or --scenario files, not both");
    if (!args.to.empty()) return bad_input("profile --scenario profiles the registry; --to is for one call");
    std::vector<Scenario> scenarios;
    Bytes module;
    if (!load_all(args.scenarios, scenarios, problem) || !read_module(options.module, module, problem))
      return bad_input(problem);
    if (!choose_names(args, options.module, module, names, problem)) return bad_input(problem);
    // One profile is handed to all the scenarios, so the report covers them together. The records
    // are dropped by the empty callback, and a scenario that doesn't pass ends the command without
    // a report.
    if (int status = run_fresh_quietly(module, scenarios, &profile, [](const Json&) {}); status != kDone) return status;
    return report(options, args, profile, names, "scenarios");
  }
  if (args.export_name.empty()) return bad_input("profile: give an export to call, or --scenario files");
  std::uint64_t gas_limit = 0;
  // Without the option the limit stays 0 and is handed on as 0 in the request.
  if (!args.gas_limit.empty() && !decode_u64(Json(args.gas_limit), "--gas-limit", UINT64_MAX, gas_limit, problem))
    return bad_input(problem);
  // Just the registry's exports are known at this point; with --to the name goes on to
  // `read_request`, which has the session at hand.
  if (args.to.empty() && find_export(args.export_name) == nullptr)
    return bad_input("unknown export \"" + args.export_name + "\" (`tarvik exports` lists them)");
  std::string error;
  auto session = Session::open(options.state, false, error);
  if (!session) return cannot_open(options.state, error);
  if (!check_deployed_module(options, *session, "profile " + args.export_name, problem)) return bad_input(problem);
  // The session's names are needed by both the caller and the argument, so they are gathered once
  // before either is resolved.
  const std::map<std::string, Json> values = session_names(*session);
  Caller caller;
  CallRequest request;
  if (!resolve_caller(args.as, values, "--as", caller, problem) ||
      !read_request(*session, args.to, args.export_name, args.argument,
                    args.hex_option->count() > 0 ? &args.hex : nullptr, values, request, problem))
    return bad_input(problem);
  // The pointer is followed unchecked, which counts on `read_request` having settled
  // `request.contract` on a contract of this session. Keep this after that call.
  const ContractInfo& target = *session->find_contract(request.contract);
  if (!target.wasm) return bad_input("--to " + target.name + ": a native contract runs no wasm to profile");
  // Another contract's functions are named from its own module (its name section, else its
  // exports), or from --names; the build's named twin is the registry's.
  const bool registry = target.id == substrate_id();
  // Stays true in the last branch, where the target's own module supplies the names and nothing
  // can fail. The empty path in the middle branch is never looked at, because --names is set
  // there.
  bool named = true;
  if (registry)
    named = choose_names(args, options.module, target.module, names, problem);
  else if (!args.names.empty())
    named = choose_names(args, "", target.module, names, problem);
  else
    names.module = target.module;
  if (!named) return bad_input(problem);
  // Filters on the target's id, which may be another contract than the registry.
  GasProfile profiled(target.id);
  CallRecord record;
  session->profile(&profiled);
  request.gas_limit = gas_limit;
  // Declared outside the block because the progress display has to end before anything is
  // reported, while the result is still needed afterwards.
  bool called = false;
  {
    Progress progress("profiling " + request.export_name + " (every instruction is traced, so it is slow)");
    called = session->query(caller, request, record, error);
  }
  // Detached before the result is checked, so it happens on failure too. `profiled` is declared
  // after `session` and is destroyed first; the session must not be left with a pointer to it.
  session->profile(nullptr);
  if (!called) return broken(error);
  // Carries the outcome, so the figures of a call that panicked or ran out of gas can't be
  // mistaken for those of a complete one. A call of pool would start with "pool.".
  std::string title = (registry ? "" : target.name + ".") + request.export_name + " as " + args.as + ": " +
                      std::string(outcome_label(record.outcome));
  return report(options, args, profiled, names, title);
}

}  // namespace

Command profile_command(CLI::App& parent) {
  auto args = std::make_shared<ProfileArgs>();
  auto* cmd = parent.add_subcommand(
      "profile", "gas per function of one call (a dry run on the state) or of scenarios: table, folded stacks, SVG");
  cmd->add_option("export", args->export_name, "the export to call");
  cmd->add_option("argument", args->argument, "its argument as JSON, @file, or -");
  cmd->add_option("--to", args->to, "the contract to call (default the registry); its own functions are profiled");
  // The option object belongs to the CLI app. Its count is meaningful once parsing is done, which
  // is when the handler reads it.
  args->hex_option = cmd->add_option("--hex", args->hex, "the argument as hex bytes instead of JSON");
  cmd->add_option("--as", args->as, std::string("the caller: ") + kCallerChoices);
  cmd->add_option("--scenario", args->scenarios, "scenario files instead, each on a fresh state")
      ->check(CLI::ExistingFile);
  cmd->add_option("--names", args->names,
                  "take function names from this module, a named twin with the same code (default: the build's "
                  "twin X.named.wasm beside the module X.wasm, when its code matches)");
  cmd->add_option("--out", args->out, "write OUT.folded and OUT.svg (default profile)");
  cmd->add_option("--gas-limit", args->gas_limit,
                  "gas limit of the call (default " + group_digits(kDefaultGasLimit) + "; traced, so slow)");
  cmd->add_option("--top", args->top, "rows of the table (default 15)")
      ->check(number_check("a count", 0, std::nullopt, true));
  return {cmd, [args](const GlobalOptions& options) { return profile(options, *args); }};
}

}  // namespace tarvik::tool
