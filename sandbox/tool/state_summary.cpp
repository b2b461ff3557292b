/*
 * Gathers the registry's state into one JSON object by putting queries to the module through
 * `ask`. Single values come from `value_or_note`, which turns a missing answer into null plus a
 * note. Lists are asked for whole first; when that fails, `summarise` takes candidates from the
 * event log, keeps those that a query confirms and puts them in order. The `notes` array is shared
 * by these steps, and its growth is also how `summarise` detects a value that could not be read.
 */
#include "sandbox/tool/state_summary.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "sandbox/tool/events.hpp"
#include "sandbox/tool/profile.hpp"
#include "sandbox/tool/sha256.hpp"

namespace tarvik::tool {
namespace {

// Accounts and provisioners the event log ever mentioned, in order of first mention, and each
// operator's provisioner list as the module keeps it: the list it was inserted with, each
// assignment appended, each removal filled by the last entry (swap-removal).
struct Mentioned {
  std::vector<Json> accounts, provisioners;
  std::map<std::string, std::vector<Json>> lists;  // by the operator's compact JSON
};

// Applies one event to the operator lists, so events must arrive in log order. Lists are keyed by
// the operator's compact JSON, the same form `summarise` looks them up by.
void replay_list(const Json& event, Mentioned& out) {
  const std::string topic = event.value("topic", "");
  if (!event.contains("operator")) return;
  const std::string owner = compact(event["operator"]);
  if (topic == topic::operator_lifecycle) {
    // An insertion that carries a list replaces what was known of the operator; any other
    // lifecycle event drops its list.
    if (event.value("kind", "") == "inserted" && event.contains("info") && event["info"].contains("provisioners"))
      out.lists[owner] = event["info"]["provisioners"].get<std::vector<Json>>();
    else
      out.lists.erase(owner);
    return;
  }
  if (topic != topic::operator_update || event.value("attribute", "") != "provisioners") return;
  const Json& change = event["change"];
  // An operator without a list so far starts from an empty one here.
  std::vector<Json>& list = out.lists[owner];
  if (change.value("kind", "") == "inserted") {
    // Order matters on removal: [A, B, C, D] without B becomes [A, D, C], as D moves into the gap
    // before the end is popped. Removing a value that is not in the list changes nothing.
    list.push_back(change["value"]);
  } else if (auto at = std::find(list.begin(), list.end(), change["value"]); at != list.end()) {
    *at = list.back();
    list.pop_back();
  }
}

// The order of the module's maps: contracts before external accounts, then by their bytes
// (lower-case hex sorts as the bytes do).
bool account_order(const Json& a, const Json& b) {
  const bool a_external = a.contains("external"), b_external = b.contains("external");
  if (a_external != b_external) return b_external;
  // Relies on each account being an object with one key and a string value, the shape by which
  // `collect` picks accounts out.
  return a.begin().value().get_ref<const std::string&>() < b.begin().value().get_ref<const std::string&>();
}

// Walks a JSON value depth first and stops descending at a match. `seen` holds compact JSON and
// outlives the call, so a value repeated in a later event is not added again and the first mention
// fixes its position.
void collect(const Json& value, Mentioned& out, std::set<std::string>& seen) {
  if (value.is_object() && value.size() == 1 && (value.contains("contract") || value.contains("external"))) {
    if (seen.insert(compact(value)).second) out.accounts.push_back(value);
    return;
  }
  // A provisioner is recognised by its string length alone; strings of other lengths match nothing
  // and are passed over.
  if (value.is_string() && value.get_ref<const std::string&>().size() == 386) {
    if (seen.insert(compact(value)).second) out.provisioners.push_back(value);
    return;
  }
  if (value.is_structured())
    for (const Json& item : value) collect(item, out, seen);
}

bool mentioned_in_log(Session& session, Mentioned& out, std::string& error) {
  std::vector<EventRow> rows;
  if (!session.store().events(rows)) {
    error = session.store().error();
    return false;
  }
  // One set for the whole log: a set per event would let the same account in once for each event
  // that names it.
  std::set<std::string> seen;
  for (const EventRow& row : rows) {
    Json event = decode_event(row.topic, row.payload);
    for (const char* field : {"operator", "provisioner", "info", "change"})
      if (event.contains(field)) collect(event[field], out, seen);
    replay_list(event, out);
  }
  return true;
}

// A query's answer, or null with a note saying why it could not be read.
Json value_or_note(Session& session, std::string_view name, const Json& argument, Json& notes) {
  // Stays empty when `ask` fails before running a query, and the note then ends without a reason.
  std::string message;
  auto answer = ask(session, name, argument, &message);
  if (!answer)
    notes.push_back(std::string(name) + (argument.is_null() ? "" : " of " + compact(argument)) +
                    " could not be read: " + message);
  // Null can also be the module's genuine answer; only the added note tells the two apart.
  return answer.value_or(Json());
}

}  // namespace

// Each value is a query of its own, so one that fails becomes null with a note and the others are
// still filled in.
Json pool_values(Session& session, Json& notes) {
  auto value = [&](std::string_view name, const Json& argument = nullptr) {
    return value_or_note(session, name, argument, notes);
  };
  return {{"active_stake", value("active_stake")},
          {"sync_block_height", value("sync_block_height")},
          {"stake_fee_rates",
           {{"deposit", value("stake_fee_rate", "deposit")}, {"reward", value("stake_fee_rate", "reward")}}},
          {"features",
           {{"maintenance", value("is_feature_enabled", "maintenance")},
            {"synchronization", value("is_feature_enabled", "synchronization")}}},
          {"manager", value("manager")},
          {"treasury", value("treasury")}};
}

Json operator_record(Session& session, const Json& account, Json& notes) {
  auto value = [&](std::string_view name, const Json& argument) {
    return value_or_note(session, name, argument, notes);
  };
  return {{"operator", account},
          {"capacity", value("capacity_of", account)},
          {"constraint", value("constraint_of", account)},
          {"performance_fee_rate", value("operator_fee_rate", {{"operator", account}, {"kind", "performance"}})},
          {"sync_data", value("sync_data_of", account)}};
}

// An empty optional means that no answer was obtained, while a JSON null inside it is an answer.
// Callers that test for existence therefore check both.
std::optional<Json> ask(Session& session, std::string_view name, const Json& argument, std::string* message) {
  const ExportEntry* entry = find_export(name);
  Bytes bytes;
  Problem problem;
  std::string error;
  CallRecord record;
  // An unknown export or an argument that cannot be encoded ends here with `message` left as the
  // caller had it.
  if (entry == nullptr || !entry->encode_argument(argument, "", bytes, problem)) return std::nullopt;
  if (!session.query(*parse_caller("none"), *entry, argument, bytes, 0, record, error)) {
    if (message != nullptr) *message = error;
    return std::nullopt;
  }
  // The query itself went through but the call did not succeed, so the text comes from the record
  // rather than from `error`.
  if (!record.ok()) {
    if (message != nullptr) *message = record.message;
    return std::nullopt;
  }
  return record.result;
}

StateSummary summarise(Session& session) {
  StateSummary summary;
  Json& state = summary.json;
  state = Json::object();
  Json notes = Json::array();
  // A list query, or when its answer does not fit: the candidates that `confirm` accepts, put
  // in the module's order (`order`: "by account", "by provisioner" or "as assigned").
  std::optional<Mentioned> mentioned;
  std::string log_error;
  // `confirm` is needed because the log also names accounts and provisioners whose standing has
  // changed since; each candidate is checked against the present state. Callers use `list` outside
  // `read`, as a note about a list found another way does not make the summary incomplete.
  auto list = [&](std::string_view name, const Json& argument, bool provisioners, const std::string& what,
                  const std::string& order, auto confirm) {
    std::string message;
    if (auto answer = ask(session, name, argument, &message)) return *answer;
    // The log is read for the first list that needs it, and the result is kept for the later ones.
    if (!mentioned) {
      mentioned.emplace();
      if (!mentioned_in_log(session, *mentioned, log_error)) {
        summary.complete = false;
        notes.push_back(what + " could not be read: " + message + "; nor the event log: " + log_error);
        return Json();
      }
    }
    std::vector<Json> found;
    for (const Json& candidate : provisioners ? mentioned->provisioners : mentioned->accounts)
      if (confirm(candidate)) found.push_back(candidate);
    std::string how = "in the module's order (" + order + ")";
    if (order == "by account") {
      std::sort(found.begin(), found.end(), account_order);
    } else if (order == "by provisioner") {
      std::sort(found.begin(), found.end());
    } else if (auto replayed = mentioned->lists.find(compact(argument));
               replayed != mentioned->lists.end() &&
               std::is_permutation(found.begin(), found.end(), replayed->second.begin(), replayed->second.end())) {
      // The replayed order is used only if it holds exactly the confirmed members. Confirmed [A,
      // C, D] and replayed [A, D, C] match, so [A, D, C] is shown; a replayed [A, D] would not
      // match, and the order of first mention would stay.
      found = replayed->second;
    } else {
      how =
          "in the order the log first names them, which is NOT the module's order (the log does not account for "
          "the list as it is)";
    }
    notes.push_back(what + ": the module's answer does not fit its result buffer (" + message + "); the " +
                    std::to_string(found.size()) + " shown are those the event log names, each confirmed by a query, " +
                    how);
    return Json(found);
  };

  // Whatever adds a note through `value_or_note` could not be read at all.
  auto read = [&](auto&& reading) {
    // Compares counts instead of looking for null, which may be a valid answer: two notes before
    // and three after mean that one value was not read.
    const std::size_t before = notes.size();
    Json value = reading();
    if (notes.size() != before) summary.complete = false;
    return value;
  };
  // This assignment replaces the whole object, so it has to come before the keys that are added to
  // `state` below.
  state = read([&] { return pool_values(session, notes); });
  Json operators = Json::array();
  const Json accounts = list("operators", nullptr, false, "operators", "by account", [&](const Json& account) {
    auto capacity = ask(session, "capacity_of", account);
    return capacity && !capacity->is_null();
  });
  for (const Json& account : accounts) {
    const Json provisioners = list("provisioners_of", account, true, "provisioners of " + compact(account),
                                   "as assigned: a removal moves the last one into its place", [&](const Json& p) {
                                     // The candidates are the provisioners of all operators in the
                                     // log, so the owner must equal this account and not merely
                                     // exist.
                                     auto owner = ask(session, "operator_of", p);
                                     return owner && *owner == account;
                                   });
    Json record = read([&] { return operator_record(session, account, notes); });
    record["provisioners"] = provisioners;
    operators.push_back(std::move(record));
  }
  state["operators"] = operators;
  std::string sorted_message;
  if (auto sorted = ask(session, "operators_sorted", nullptr, &sorted_message)) {
    state["operators_sorted"] = *sorted;
  } else {
    state["operators_sorted"] = nullptr;
    notes.push_back("the order by maximum capacity is left out: operators_sorted does not answer (" + sorted_message +
                    ")");
  }
  Json liquidations = Json::array();
  const Json liquidated =
      list("liquidated_provisioners", nullptr, true, "liquidations", "by provisioner", [&](const Json& p) {
        // A height of null counts as not liquidated, which drops provisioners that the log names
        // for other reasons.
        auto height = ask(session, "liquidated_provisioner_block_height", p);
        return height && !height->is_null();
      });
  for (const Json& provisioner : liquidated)
    liquidations.push_back(
        {{"provisioner", provisioner},
         {"block_height",
          read([&] { return value_or_note(session, "liquidated_provisioner_block_height", provisioner, notes); })},
         {"operator", read([&] { return value_or_note(session, "operator_of", provisioner, notes); })}});
  state["liquidations"] = liquidations;
  Json hub = Json::object();
  for (const auto& [name, id] : session.hub_names()) hub[name] = sandbox::to_hex(id);
  state["hub_names"] = hub;
  state["contracts"] = contracts_summary(session);
  // Copied in last, since the steps above go on adding notes to the local array.
  state["notes"] = notes;
  return summary;
}

// Takes a const session and runs no query: names, code and memory sizes come from what the session
// holds, so nothing here adds a note.
Json contracts_summary(const Session& session) {
  Json out = Json::array();
  for (const ContractInfo& contract : session.contracts()) {
    Json exported = Json::array();
    if (!contract.wasm)
      exported.push_back("contract");  // the hub's one function
    else
      for (const ExportedFunction& function : exported_functions(contract.module)) exported.push_back(function.name);
    out.push_back(
        {{"name", contract.name},
         {"id", sandbox::to_hex(contract.id)},
         {"kind", contract.wasm ? "wasm" : "native"},
         {"sha256", contract.wasm ? Json(sha256_hex(contract.module.data(), contract.module.size())) : Json()},
         {"bytes", contract.wasm ? Json(contract.module.size()) : Json()},
         {"memory_bytes", contract.wasm ? Json(session.sandbox().memory_size(contract.id)) : Json()},
         {"exports", exported}});
  }
  // When no contract is named "pool", an entry with the fixed `pool_id()` is appended, so the
  // output has a "pool" entry either way.
  if (session.find_contract("pool") == nullptr)
    out.push_back({{"name", "pool"},
                   {"id", sandbox::to_hex(pool_id())},
                   {"kind", "caller"},
                   {"sha256", nullptr},
                   {"bytes", nullptr},
                   {"memory_bytes", nullptr},
                   {"exports", Json::array()}});
  return out;
}

}  // namespace tarvik::tool
