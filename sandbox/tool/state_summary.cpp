#include "sandbox/tool/state_summary.hpp"

namespace tarvik::tool {

std::optional<Json> ask(Session& session, std::string_view name, const Json& argument) {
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

StateSummary summarise(Session& session) {
  StateSummary summary;
  Json& state = summary.json;
  state = Json::object();
  auto value = [&](std::string_view name, const Json& argument = nullptr) {
    auto answer = ask(session, name, argument);
    summary.complete = summary.complete && answer.has_value();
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
  for (const auto& [name, id] : session.hub_names()) hub[name] = sandbox::to_hex(id);
  state["hub_names"] = hub;
  if (summary.complete)
    for (const Json& entry : liquidations)
      summary.liquidation_owners.push_back(ask(session, "operator_of", entry["provisioner"]));
  return summary;
}

}  // namespace tarvik::tool
