// tarvik state: the summary of the registry, as tables or JSON.
#include <iostream>

#include "sandbox/tool/commands/support.hpp"
#include "sandbox/tool/state_summary.hpp"

namespace tarvik::tool {
namespace {

std::string rate_text(const Json& rate) {
  return rate.is_object() ? compact(rate["numerator"]) + "/" + compact(rate["denominator"]) : compact(rate);
}

void print_tables(const StateSummary& summary, std::ostream& out) {
  const Json& state = summary.json;
  Abbreviator names;
  out << "pool-wide values\n";
  Table pool({"value", "now"});
  pool.add({"active stake", group_digits(state["active_stake"].get<std::uint64_t>())});
  pool.add({"sync block height", group_digits(state["sync_block_height"].get<std::uint64_t>())});
  pool.add({"stake deposit fee rate", rate_text(state["stake_fee_rates"]["deposit"])});
  pool.add({"stake reward fee rate", rate_text(state["stake_fee_rates"]["reward"])});
  pool.add({"maintenance feature", compact(state["features"]["maintenance"])});
  pool.add({"synchronization feature", compact(state["features"]["synchronization"])});
  pool.add({"manager", names.show(state["manager"])});
  pool.add({"treasury", names.show(state["treasury"])});
  pool.print(out, "  ");
  const Json& operators = state["operators"];
  out << "\noperators (" << operators.size() << ", by maximum capacity: ";
  for (std::size_t i = 0; i < state["operators_sorted"].size(); ++i)
    out << (i ? ", " : "") << names.show(state["operators_sorted"][i]);
  out << ")\n";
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
  table.print(out, "  ");
  const Json& liquidations = state["liquidations"];
  out << "\nliquidations (" << liquidations.size() << ")\n";
  Table liquidated({"provisioner", "block height", "assigned to"}, {false, true, false});
  for (std::size_t i = 0; i < liquidations.size(); ++i) {
    const auto& owner = summary.liquidation_owners[i];
    liquidated.add({names.show(liquidations[i]["provisioner"]), compact(liquidations[i]["block_height"]),
                    owner ? names.show(*owner) : "?"});
  }
  liquidated.print(out, "  ");
  out << "\nhub names\n";
  for (const auto& [name, id] : state["hub_names"].items())
    out << "  " << name << "  " << id.get<std::string>() << '\n';
}

int show_state(const GlobalOptions& options) {
  std::string error;
  auto session = Session::open(options.state, false, error);
  if (!session) return cannot_open(options.state, error);
  StateSummary summary = summarise(*session);
  if (!summary.complete) return broken("a query of the state did not succeed; the state may be damaged");
  if (options.json)
    print_json(summary.json);
  else
    print_tables(summary, std::cout);
  return kDone;
}

}  // namespace

Command state_command(CLI::App& parent) {
  auto* cmd = parent.add_subcommand("state", "a summary of the registry through its queries");
  return {cmd, [](const GlobalOptions& options) { return show_state(options); }};
}

}  // namespace tarvik::tool
