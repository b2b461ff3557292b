// tarvik log: every call made through a writing session, aborted ones included.
#include <iostream>

#include "sandbox/tool/commands/support.hpp"

namespace tarvik::tool {
namespace {

// A stored JSON text, or the text itself as a string when it does not parse (an old or
// damaged entry): the output stays JSON either way.
Json stored_json(const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  return value.is_discarded() ? Json{{"unreadable", text}} : value;
}

int show_log(const GlobalOptions& options) {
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
                     {"argument", stored_json(row.argument)},
                     {"outcome", row.outcome},
                     {row.outcome == "ok" ? "result" : "message",
                      row.outcome == "ok" ? stored_json(row.result) : Json(row.result)},
                     {"gas", row.gas}});
    print_json(out);
    return kDone;
  }
  Abbreviator names;
  Table table({"call", "export", "as", "outcome", "gas", "result or message"},
              {true, false, false, false, true, false});
  for (const CallRow& row : rows) {
    std::string detail = row.export_name == kHubChange ? names.show(stored_json(row.argument))
                         : row.outcome == "ok"         ? names.show(stored_json(row.result))
                                                       : row.result;
    if (detail.size() > 60) detail = detail.substr(0, 57) + "...";
    table.add({"#" + std::to_string(row.seq), row.export_name, row.caller, row.outcome, group_digits(row.gas), detail});
  }
  table.print(std::cout);
  return kDone;
}

}  // namespace

Command log_command(CLI::App& parent) {
  auto* cmd = parent.add_subcommand("log", "the call log");
  return {cmd, [](const GlobalOptions& options) { return show_log(options); }};
}

}  // namespace tarvik::tool
