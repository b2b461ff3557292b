// A summary of the registry in a state, gathered through the module's own queries: the
// pool-wide values, every operator with its attributes, the liquidations, the hub names and the
// contracts of the state.
// Rendering it is the caller's business (`tarvik state` prints tables or JSON).
//
// A list whose answer does not fit the module's result buffer (hundreds of operators, or
// thousands of provisioners of one operator) cannot be queried whole: its members are then
// taken from the event log and each confirmed by a query of its own, and a note says so.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sandbox/tool/session.hpp"

namespace tarvik::tool {

struct StateSummary {
  // {"active_stake", "sync_block_height", "stake_fee_rates", "features", "manager", "treasury",
  //  "operators": [{"operator", "capacity", "constraint", "performance_fee_rate", "sync_data",
  //  "provisioners"}], "operators_sorted", "liquidations": [{"provisioner", "block_height",
  //  "operator"}], "hub_names", "contracts" (as `contracts_summary`), "notes": [what was left
  //  out or found another way, and why]}
  // A value that could not be read at all is null, with a note.
  Json json;
  bool complete = true;  // false when something could not be read at all
};

StateSummary summarise(Session& session);

// Parts of the summary on their own (the explorer shows them page by page); what could not be
// read is null, with a note added to `notes`.
// {"active_stake", "sync_block_height", "stake_fee_rates", "features", "manager", "treasury"}
Json pool_values(Session& session, Json& notes);
// {"operator", "capacity", "constraint", "performance_fee_rate", "sync_data"}: an operator's
// entry of "operators" without its provisioners.
Json operator_record(Session& session, const Json& account, Json& notes);
// The contracts of a session: [{"name", "id", "kind", "sha256", "bytes", "memory_bytes",
// "exports"}], kind "wasm", "native" (the hub) or "caller" (a pool without code: an id that
// only calls; sha256 and the sizes are then null).
Json contracts_summary(const Session& session);

// A query with caller "none": its result, or the abort message in `message`.
std::optional<Json> ask(Session& session, std::string_view name, const Json& argument = nullptr,
                        std::string* message = nullptr);

}  // namespace tarvik::tool
