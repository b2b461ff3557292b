/*
 * Carries out one snapshot action on a state and returns status, message and JSON instead of
 * printing, so that each caller can choose its form. The action and the name are checked first,
 * then the store is opened, then a named snapshot is looked up, and only after that is anything
 * changed. Requests that cannot be met give kBadInput and failing store calls kBroken, while the
 * status of a failed open depends on the state's path.
 */
#include "sandbox/tool/commands/snapshot_operation.hpp"

#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/snapshots.hpp"

namespace tarvik::tool {
namespace {

// A name of 64 characters passes and one of 65 does not. The cast is needed because isalnum is
// undefined for negative char values.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

Json snapshot_json(const SnapshotRow& row) {
  return {{"name", row.name},
          {"created", row.created},
          {"last_call", row.last_call},
          {"pages", row.pages},
          {"own_bytes", row.own_bytes}};
}

}  // namespace

SnapshotAnswer snapshot_operation(const std::string& state, const std::string& action, const std::string& name,
                                  int wait_ms) {
  auto answer = [](int status, std::string message, Json json = Json()) {
    return SnapshotAnswer{status, std::move(message), std::move(json)};
  };
  const bool named = action != "list";
  if (action != "save" && action != "restore" && action != "delete" && action != "list")
    return answer(kBadInput, "unknown snapshot action \"" + action + "\" (expected save, restore, list or delete)");
  if (named && !valid_name(name))
    return answer(kBadInput, "snapshot name \"" + name + "\": expected 1 to 64 letters, digits, '-', '_' or '.'");
  std::string error;
  // Listing opens the state read-only; the other actions change it and need write access.
  auto store = Store::open(state, action == "list" ? Store::Mode::ReadOnly : Store::Mode::ReadWrite, error, wait_ms);
  if (!store) return answer(open_failure_status(state), error);
  Snapshots snapshots(*store);
  if (action == "list") {
    std::vector<SnapshotRow> rows;
    if (!snapshots.list(rows)) return answer(kBroken, store->error());
    // Starts as an array so that a state without snapshots gives [] and not null.
    Json list = Json::array();
    for (const SnapshotRow& row : rows) list.push_back(snapshot_json(row));
    return answer(kDone, "", list);
  }
  auto exists = snapshots.exists(name);
  // An empty result means the lookup failed, which differs from false, so it must be ruled out
  // before *exists is read.
  if (!exists) return answer(kBroken, store->error());
  if (action == "save" && *exists)
    return answer(kBadInput, "snapshot \"" + name + "\" exists already (delete it first)");
  if (action != "save" && !*exists)
    return answer(kBadInput, "no snapshot \"" + name + "\" (`tarvik snapshot list` shows them)");
  bool done = action == "save"      ? snapshots.save(name)
              : action == "restore" ? snapshots.restore(name)
                                    : snapshots.remove(name);
  if (!done) return answer(kBroken, store->error());
  const char* verb = action == "save" ? "saved" : action == "restore" ? "restored" : "deleted";
  return answer(kDone, std::string(verb) + " snapshot " + name, Json{{"snapshot", name}, {"done", verb}});
}

}  // namespace tarvik::tool
