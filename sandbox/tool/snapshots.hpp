// Saved copies of a state under a name, in the state's own database: memory pages are stored
// once by content, shared with the live state, so a snapshot costs a row per page plus the
// pages that the live state and the other snapshots no longer hold.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/tool/store.hpp"

namespace tarvik::tool {

// One snapshot, as listed.
struct SnapshotRow {
  std::string name;
  std::string created;  // UTC, "YYYY-MM-DD HH:MM:SS"
  std::int64_t last_call = 0;
  std::int64_t pages = 0;
  std::int64_t own_bytes = 0;  // page bytes that no other snapshot shares
};

// The snapshots of the state in `store`, each operation in its own transaction. `restore`
// brings back the contracts' memory and globals, the hub names and the call and event logs as
// they were at `save`. False with the store's `error()` set; `exists` tells a missing name from
// a failure.
class Snapshots {
 public:
  explicit Snapshots(Store& store);
  std::optional<bool> exists(const std::string& name);
  bool save(const std::string& name);
  bool restore(const std::string& name);
  bool remove(const std::string& name);
  bool list(std::vector<SnapshotRow>& out);

 private:
  bool make_tables();  // older state files have none
  bool in_transaction(const std::function<bool()>& body);

  Store& store_;
  sqlite3* db_;
};

}  // namespace tarvik::tool
