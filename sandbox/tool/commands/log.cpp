// tarvik log: every call made through a writing session, aborted ones included, filtered.
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/log_filter_args.hpp"
#include "sandbox/tool/commands/printing.hpp"

namespace tarvik::tool {
namespace {

int show_log(const GlobalOptions& options, const LogArgs& args) {
  LogFilter filter;
  Problem problem;
  // The filters are checked before the state is opened, so a mistyped option is reported even if
  // the state couldn't be opened.
  if (!args.apply(filter, problem)) return bad_input(problem);
  std::string error;
  auto store = Store::open(options.state, Store::Mode::ReadOnly, error);
  if (!store) return cannot_open(options.state, error);
  Json selected;
  std::size_t total = 0;
  if (!select_calls(*store, filter, selected, total)) return broken(store->error());
  // The JSON answer carries whole values; the shortening and abbreviating below are for the table
  // alone.
  if (options.json) {
    print_json(selected);
    return kDone;
  }
  Abbreviator names;
  Table table({"call", "export", "as", "outcome", "gas", "result or message"},
              {true, false, false, false, true, false});
  for (const Json& row : selected) {
    const bool ok = row["outcome"] == "ok";
    const std::string export_name = row["export"];
    const bool tool_entry = is_tool_entry(export_name);
    // A row that has a "_hex" twin of the key shows those raw bytes with 0x in front; otherwise
    // the value goes through the abbreviator.
    auto shown = [&](const std::string& key) {
      return row.contains(key + "_hex") ? "0x" + row[key + "_hex"].get<std::string>() : names.show(row[key]);
    };
    // A tool entry shows its argument whatever its outcome. Other calls show their result when ok,
    // else their message.
    std::string detail = tool_entry ? shown("argument") : ok ? shown("result") : row["message"].get<std::string>();
    // A detail of 61 bytes becomes its first 57 and three dots, so the column stays within 60.
    if (detail.size() > 60) detail = detail.substr(0, 57) + "...";
    // Calls of other contracts than the registry name them: pool.forward.
    const bool registry = row["to"] == kRegistryName;
    table.add({"#" + compact(row["call"]),
               tool_entry || registry ? export_name : row["to"].get<std::string>() + "." + export_name, row["as"],
               row["outcome"], group_digits(row["gas"].get<std::uint64_t>()), detail});
  }
  table.print(std::cout);
  // Tells the reader that the table is not the whole selection, for example after --limit or
  // --tail.
  if (selected.size() != total) std::cout << selected.size() << " of " << total << " calls\n";
  return kDone;
}

}  // namespace

Command log_command(CLI::App& parent) {
  auto args = std::make_shared<LogArgs>();
  auto* cmd = parent.add_subcommand("log", "the call log");
  args->add_to(cmd);
  return {cmd, [args](const GlobalOptions& options) { return show_log(options, *args); }, false};
}

}  // namespace tarvik::tool
