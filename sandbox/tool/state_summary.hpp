// A summary of the registry in a state, gathered through the module's own queries: the
// pool-wide values, every operator with its attributes, the liquidations and the hub names.
// Rendering it is the caller's business (`tarvik state` prints tables or JSON).
#pragma once

#include <optional>
#include <vector>

#include "sandbox/tool/session.hpp"

namespace tarvik::tool {

struct StateSummary {
  // {"active_stake", "sync_block_height", "stake_fee_rates", "features", "manager", "treasury",
  //  "operators": [{"operator", "capacity", "constraint", "performance_fee_rate", "sync_data",
  //  "provisioners"}], "operators_sorted", "liquidations": [{"provisioner", "block_height"}],
  //  "hub_names"}
  Json json;
  std::vector<std::optional<Json>> liquidation_owners;  // operator_of each liquidated provisioner
  bool complete = true;                                 // false when a query did not succeed
};

StateSummary summarise(Session& session);

// A query with caller "none"; nullopt when it does not succeed.
std::optional<Json> ask(Session& session, std::string_view name, const Json& argument = nullptr);

}  // namespace tarvik::tool
