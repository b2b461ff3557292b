// tarvik state: the summary of the registry, as tables or JSON. Long lists are cut to a page
// (`--all` shows them whole); what the summary could not show is said at the end.
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/inputs.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/state_summary.hpp"

namespace tarvik::tool {
namespace {

constexpr std::size_t kPage = 20;  // list items shown without --all

// A numerator of 5 and a denominator of 100 give "5/100". A rate that is not an object goes to
// compact as it is.
std::string rate_text(const Json& rate) {
  return rate.is_object() ? compact(rate["numerator"]) + "/" + compact(rate["denominator"]) : compact(rate);
}

// Only unsigned integers get grouped digits; strings, null and negative numbers go to compact
// unchanged.
std::string number_text(const Json& value) {
  return value.is_number_unsigned() ? group_digits(value.get<std::uint64_t>()) : compact(value);
}

// The first `page` items of a list, one per line, and how many more there are.
void print_list(std::ostream& out, const std::string& indent, const Json& items, const Abbreviator& names,
                std::size_t page) {
  // With a page of 20 and 25 items the loop stops with shown at 20, and the last line reports 5
  // more. A list of exactly 20 gets no such line.
  std::size_t shown = 0;
  for (const Json& item : items) {
    if (shown == page) break;
    out << indent << names.show(item) << '\n';
    ++shown;
  }
  if (items.size() > shown)
    out << indent << "... and " << group_digits(items.size() - shown) << " more (--all shows them, --json too)\n";
}

void print_tables(const Json& state, bool all, std::ostream& out) {
  Abbreviator names;
  // SIZE_MAX is a count no list reaches, so with --all the same comparisons never cut anything.
  const std::size_t page = all ? SIZE_MAX : kPage;
  out << "pool-wide values\n";
  Table pool({"value", "now"});
  pool.add({"active stake", number_text(state["active_stake"])});
  pool.add({"sync block height", number_text(state["sync_block_height"])});
  pool.add({"stake deposit fee rate", rate_text(state["stake_fee_rates"]["deposit"])});
  pool.add({"stake reward fee rate", rate_text(state["stake_fee_rates"]["reward"])});
  pool.add({"maintenance feature", compact(state["features"]["maintenance"])});
  pool.add({"synchronization feature", compact(state["features"]["synchronization"])});
  pool.add({"manager", names.show(state["manager"])});
  pool.add({"treasury", names.show(state["treasury"])});
  pool.print(out, "  ");

  const Json& operators = state["operators"];
  out << "\noperators (" << operators.size() << ")\n";
  Table table({"operator", "current", "maximum", "fee rate", "constraint", "sync data", "provisioners"},
              {false, true, true, true, true, false, true});
  // Counts the rows printed against the page, and is set back to zero for each later section that
  // is cut.
  std::size_t rows = 0;
  for (const Json& entry : operators) {
    if (rows == page) break;
    ++rows;
    const Json& capacity = entry["capacity"];
    const Json& sync = entry["sync_data"];
    // Indexing a const Json that is not an object throws, so capacity and sync data are tested
    // first and show "?" when they hold something else.
    table.add({names.show(entry["operator"]), capacity.is_object() ? number_text(capacity["current"]) : "?",
               capacity.is_object() ? number_text(capacity["maximum"]) : "?", rate_text(entry["performance_fee_rate"]),
               compact(entry["constraint"]),
               sync.is_object() ? compact(sync["first"]) + "," + compact(sync["second"]) : "?",
               group_digits(entry["provisioners"].size())});
  }
  table.print(out, "  ");
  if (operators.size() > rows)
    out << "  ... and " << group_digits(operators.size() - rows) << " more (--all shows them, --json too)\n";
  // The section is left out when the summary holds no array here.
  if (state["operators_sorted"].is_array()) {
    out << "\n  by maximum capacity:\n";
    print_list(out, "    ", state["operators_sorted"], names, page);
  }
  rows = 0;
  for (const Json& entry : operators) {
    // Operators without provisioners are passed over before the count, so they use up none of the
    // page. Without --all that allows 20 operators here, each with up to 20 provisioners.
    if (entry["provisioners"].empty()) continue;
    if (rows == page) break;
    ++rows;
    out << "\n  provisioners of " << names.show(entry["operator"]) << " (" << group_digits(entry["provisioners"].size())
        << ")\n";
    print_list(out, "    ", entry["provisioners"], names, page);
  }

  const Json& liquidations = state["liquidations"];
  out << "\nliquidations (" << liquidations.size() << ")\n";
  Table liquidated({"provisioner", "block height", "assigned to"}, {false, true, false});
  rows = 0;
  for (const Json& entry : liquidations) {
    if (rows == page) break;
    ++rows;
    // An entry whose operator is null, one assigned to nobody, shows "-".
    liquidated.add({names.show(entry["provisioner"]), number_text(entry["block_height"]),
                    entry["operator"].is_null() ? "-" : names.show(entry["operator"])});
  }
  liquidated.print(out, "  ");
  if (liquidations.size() > rows)
    out << "  ... and " << group_digits(liquidations.size() - rows) << " more (--all shows them, --json too)\n";
  out << "\nhub names\n";
  // Hub names are printed whole, with or without --all. Each name passes through printable for
  // this stream, while the id has to be a string, or get throws.
  for (const auto& [name, id] : state["hub_names"].items())
    out << "  " << printable(out, name) << "  " << id.get<std::string>() << '\n';
  out << "\ncontracts\n";
  print_contracts(state["contracts"], out, "  ");
  if (!state["notes"].empty()) {
    out << "\nnotes\n";
    for (const Json& note : state["notes"]) out << "  " << printable(out, note.get<std::string>()) << '\n';
  }
}

int show_state(const GlobalOptions& options, bool all) {
  std::string error;
  auto session = Session::open(options.state, false, error);
  if (!session) return cannot_open(options.state, error);
  Problem problem;
  // The deployed module is checked before the summary, which gets its values by querying that
  // module.
  if (!check_deployed_module(options, *session, "state", problem)) return bad_input(problem);
  // The summary is always built as JSON; the tables are only another view of it, so both forms
  // show the same values.
  StateSummary summary = summarise(*session);
  if (options.json)
    print_json(summary.json);
  else
    print_tables(summary.json, all, std::cout);
  // What could be read has been printed by now, as tables or JSON, and only then does the exit
  // status report the gap. A script therefore has to look at the status as well as the output.
  if (!summary.complete) return broken("part of the state could not be read (see the notes); the state may be damaged");
  return kDone;
}

}  // namespace

Command state_command(CLI::App& parent) {
  // Shared with the callback because the parser sets the flag after this function has returned.
  auto all = std::make_shared<bool>(false);
  auto* cmd = parent.add_subcommand("state", "a summary of the registry through its queries");
  cmd->add_flag("--all", *all, "show long lists whole (otherwise " + std::to_string(kPage) + " items each)");
  return {cmd, [all](const GlobalOptions& options) { return show_state(options, *all); }};
}

}  // namespace tarvik::tool
