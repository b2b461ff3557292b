// tarvik events: the event log, filtered by topic, operator, provisioner or call.
#include <algorithm>
#include <iostream>

#include "sandbox/tool/commands/support.hpp"
#include "sandbox/tool/events.hpp"

namespace tarvik::tool {
namespace {

struct EventArgs {
  std::string topic;
  std::string operator_account;
  std::string provisioner;
  std::int64_t call = 0;
};

int show_events(const GlobalOptions& options, const EventArgs& args) {
  Json operator_filter, provisioner_filter;
  Problem problem;
  const std::vector<std::string> topics = {topic::runtime_update, topic::operator_update, topic::provisioner_update,
                                           topic::operator_lifecycle};
  if (!args.topic.empty() && std::find(topics.begin(), topics.end(), args.topic) == topics.end())
    return bad_input("--topic: unknown topic \"" + args.topic + "\"" + did_you_mean(args.topic, topics) +
                     " (the topics are runtime_update, operator_update, provisioner_update, operator_lifecycle)");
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

}  // namespace

Command events_command(CLI::App& parent) {
  auto args = std::make_shared<EventArgs>();
  auto* cmd = parent.add_subcommand("events", "the event log");
  cmd->add_option("--topic", args->topic, "only this topic");
  cmd->add_option("--operator", args->operator_account, "only events of this operator (account JSON)");
  cmd->add_option("--provisioner", args->provisioner, "only events of this provisioner (386 hex)");
  cmd->add_option("--call", args->call, "only events of this call");
  return {cmd, [args](const GlobalOptions& options) { return show_events(options, *args); }};
}

}  // namespace tarvik::tool
