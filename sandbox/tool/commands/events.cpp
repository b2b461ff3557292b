// tarvik events: the event log, filtered.
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/log_filter_args.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/events.hpp"
#include "sandbox/tool/scenario.hpp"

namespace tarvik::tool {
namespace {

struct EventArgs {
  LogArgs common;
  std::string source;
  std::string operator_account;
  std::string provisioner;
  std::string call;
};

// The filter is completed first and the state opened afterwards, so a bad filter value is reported
// even when the state is missing.
int show_events(const GlobalOptions& options, const EventArgs& args) {
  LogFilter filter;
  Problem problem;
  if (!args.common.apply(filter, problem, args.source)) return bad_input(problem);
  if (!args.operator_account.empty()) {
    // The account is given as JSON text, in which built-in names are expanded before decoding.
    // Encoding it again gives one canonical spelling, since the filter is compared with decoded
    // events as text.
    Account account;
    Json given;
    if (!parse_json(args.operator_account, "--operator", given, problem) ||
        !expand_names(given, builtin_names(), "--operator", problem) || !decode(given, "--operator", account, problem))
      return bad_input(problem);
    filter.operator_account = encode(account);  // lower-case hex, as decoded events have it
  }
  if (!args.provisioner.empty()) {
    Provisioner provisioner;
    // Wrapped as a JSON string, so the hex needs no quotes on the command line; it is then brought
    // to canonical form like the operator.
    if (!decode(Json(args.provisioner), "--provisioner", provisioner, problem)) return bad_input(problem);
    filter.provisioner = encode(provisioner);
  }
  if (!args.call.empty()) {
    std::uint64_t call = 0;
    // The INT64_MAX bound keeps the cast below from changing the value, and 0 is refused because
    // calls count from 1.
    if (!decode_u64(Json(args.call), "--call", INT64_MAX, call, problem) || call == 0)
      return bad_input("--call: expected a call number from 1, got " + args.call);
    // One call is a range with equal ends: `--call 7` sets both to 7, replacing whatever the
    // common options put there, so this has to come after apply.
    filter.from = filter.to = static_cast<std::int64_t>(call);
  }
  filter.source = args.source;
  std::string error;
  // Listing changes nothing, so the store is opened read-only.
  auto store = Store::open(options.state, Store::Mode::ReadOnly, error);
  if (!store) return cannot_open(options.state, error);
  Json selected;
  std::size_t total = 0;
  if (!select_events(*store, filter, selected, total)) return broken(store->error());
  if (options.json) {
    print_json(selected);
    return kDone;
  }
  Abbreviator names;
  Table table({"event", "call", "source", "what"}, {true, true, false, false});
  for (const Json& entry : selected)
    table.add({"#" + compact(entry["event"]), "#" + compact(entry["call"]), entry["source"], event_line(entry, names)});
  table.print(std::cout);
  std::cout << selected.size() << " of " << total << " events\n";
  return kDone;
}

}  // namespace

Command events_command(CLI::App& parent) {
  auto args = std::make_shared<EventArgs>();
  auto* cmd = parent.add_subcommand("events", "the event log");
  args->common.add_to(cmd);
  cmd->add_option("--source", args->source, "only events this contract emitted (substrate, pool, ...)");
  cmd->add_option("--operator", args->operator_account, "only events of this operator (account JSON)");
  cmd->add_option("--provisioner", args->provisioner, "only events of this provisioner (386 hex)");
  cmd->add_option("--call", args->call, "only events of this call");
  // The false is the command's takes_module: the dispatcher refuses an explicit --module here, as
  // only the state's records are read.
  return {cmd, [args](const GlobalOptions& options) { return show_events(options, *args); }, false};
}

}  // namespace tarvik::tool
