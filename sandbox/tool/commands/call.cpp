// tarvik call / query: one export with a JSON argument (or its bytes), of the registry or of
// any contract deployed beside it; `query` saves nothing.
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/inputs.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/trace.hpp"

namespace tarvik::tool {
namespace {

// Runs one export against a saved state and reports the outcome as JSON or text. The two commands
// share one body and differ in the persist flag, which picks how the session is opened, which
// session method runs the export and whether a closing note may appear. The parser fills the
// arguments; call() then checks the input, opens the session, resolves the caller and the request
// against that session's names, runs the export and prints its record.
struct CallArgs {
  std::string export_name;
  std::string argument;
  std::string to;
  std::string hex;
  CLI::Option* hex_option = nullptr;
  std::string as = "pool";
  std::string gas_limit;
  bool trace = false;
};

int call(const GlobalOptions& options, const CallArgs& args, bool persist) {
  // Without --to the export must be in the built-in table, which can be checked before the state
  // is opened; with --to the name is left to read_request, which has the session at hand.
  if (args.to.empty() && find_export(args.export_name) == nullptr) return bad_input(unknown_export(args.export_name));
  Problem problem;
  std::uint64_t gas_limit = 0;
  if (!args.gas_limit.empty() && !decode_u64(Json(args.gas_limit), "--gas-limit", UINT64_MAX, gas_limit, problem))
    return bad_input(problem);

  std::string error;
  auto session = Session::open(options.state, persist, error, options.wait_ms());
  if (!session) return cannot_open(options.state, error);
  if (!check_deployed_module(options, *session, persist ? "call" : "query", problem)) return bad_input(problem);
  // `$name`s: the built-in ones, the state's contracts and the names registered at its hub.
  const std::map<std::string, Json> names = session_names(*session);
  Caller caller;
  CallRequest request;
  // count() tells a --hex given with no bytes from one not given at all; only the latter passes a
  // null pointer to read_request.
  const bool hex_given = args.hex_option->count() > 0;
  if (!resolve_caller(args.as, names, "--as", caller, problem) ||
      !read_request(*session, args.to, args.export_name, args.argument, hex_given ? &args.hex : nullptr, names, request,
                    problem))
    return bad_input(problem);
  request.gas_limit = gas_limit;
  CallRecord record;
  TraceRecorder recorder([&](const ContractId& id) { return session->label(id); });
  if (args.trace) session->trace(&recorder);
  bool called =
      persist ? session->call(caller, request, record, error) : session->query(caller, request, record, error);
  // The recorder is a local of this function, so the session lets go of it before any of the
  // returns below.
  session->trace(nullptr);
  // False means the call could not be carried out. An export that ran and aborted still has a
  // record, is printed like any other and ends in kFailed.
  if (!called) return broken(error);
  // Without --trace this is an empty array, and each trace step below is skipped by its empty()
  // test.
  Json trace = args.trace ? recorder.take() : Json::array();
  // As given, names and all.
  if (!trace.empty() && hex_of(record.argument) == nullptr) trace[0]["argument"] = record.argument;
  if (options.json) {
    Json out = record_json(record);
    if (!trace.empty()) out["trace"] = trace[0];
    print_json(out);
  } else {
    print_call(record, Abbreviator(), *session, options.state);
    if (!trace.empty()) {
      std::cout << "trace\n";
      print_trace(trace[0], Abbreviator(), std::cout, 1);
    }
  }
  if (std::string note = session->memory_limit_note(record); !note.empty()) std::cerr << "note: " << note << '\n';
  // Only a mutation that succeeded has a change to lose. Both notes go to standard error, so
  // --json output stays parseable.
  if (!persist && request.entry != nullptr && request.entry->kind == ExportKind::Mutation && record.ok())
    std::cerr << "note: a query saves nothing; `tarvik call " << request.entry->name << "` would save this change\n";
  return record.ok() ? kDone : kFailed;
}

Command call_or_query(CLI::App& parent, const char* name, const char* description, bool persist) {
  // The parser writes into these fields after this function has returned, so the returned lambda
  // shares ownership of them.
  auto args = std::make_shared<CallArgs>();
  auto* cmd = parent.add_subcommand(name, description);
  cmd->add_option("export", args->export_name, "the export's name")->required();
  cmd->add_option("argument", args->argument, "the argument as JSON, @file, or - for standard input");
  cmd->add_option("--to", args->to, "the contract to call (default the registry, substrate)");
  args->hex_option = cmd->add_option("--hex", args->hex, "the argument as hex bytes instead of JSON");
  cmd->add_option("--as", args->as, std::string("the caller: ") + kCallerChoices);
  cmd->add_option("--gas-limit", args->gas_limit, "gas limit (default " + group_digits(kDefaultGasLimit) + ")");
  cmd->add_flag("--trace", args->trace, "show the call tree: host services, nested calls, events, gas");
  return {cmd, [args, persist](const GlobalOptions& options) { return call(options, *args, persist); }};
}

}  // namespace

Command call_command(CLI::App& parent) {
  return call_or_query(parent, "call", "call an export and save the outcome", true);
}
Command query_command(CLI::App& parent) {
  return call_or_query(parent, "query", "call an export without saving anything (a dry run)", false);
}

}  // namespace tarvik::tool
