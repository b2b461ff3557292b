#include "sandbox/tool/snapshots.hpp"

#include "sandbox/tool/statement.hpp"

namespace tarvik::tool {
namespace {

// Older state files have no snapshot tables: they are made on first use (the page table and the
// page bytes, which the live state shares, come with the store).
constexpr char kSnapshotSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS snapshots(
  name TEXT PRIMARY KEY, created TEXT NOT NULL, last_call INTEGER NOT NULL, last_event INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS snapshot_contracts(
  snapshot TEXT NOT NULL, id BLOB NOT NULL, memory_bytes INTEGER NOT NULL, globals BLOB,
  page_count INTEGER NOT NULL, PRIMARY KEY(snapshot, id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS snapshot_hub_names(snapshot TEXT NOT NULL, name TEXT NOT NULL, id BLOB NOT NULL);
)sql";

// Page bytes that neither the live state nor any snapshot refers to any more.
constexpr char kUnusedPages[] =
    "DELETE FROM page_blobs WHERE id NOT IN (SELECT blob FROM pages) AND id NOT IN (SELECT blob FROM snapshot_pages)";

}  // namespace

Snapshots::Snapshots(Store& store) : store_(store), db_(store.db_) {}

bool Snapshots::make_tables() { return store_.exec(kSnapshotSchema); }

// A snapshot works on the database as it is once this writer has the write lock (it waits for
// another writer like a call does): what another writer committed in the meantime is no clash.
bool Snapshots::in_transaction(const std::function<bool()>& body) {
  if (!store_.begin()) return false;
  if (!store_.mark_read() || !make_tables() || !body()) {
    store_.rollback();
    return false;
  }
  return store_.commit();
}

std::optional<bool> Snapshots::exists(const std::string& name) {
  Statement table(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'snapshots'");
  int rc = table.step();
  if (rc == SQLITE_DONE) return false;
  Statement select(db_, "SELECT 1 FROM snapshots WHERE name = ?");
  rc = rc == SQLITE_ROW ? select.bind(1, name).step() : rc;
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc == SQLITE_ROW;
  store_.failed("reading the snapshots");
  return std::nullopt;
}

bool Snapshots::save(const std::string& name) {
  return in_transaction([&] {
    Statement head(db_,
                   "INSERT INTO snapshots VALUES(?, datetime('now'), (SELECT IFNULL(MAX(seq), 0) FROM calls), "
                   "(SELECT IFNULL(MAX(seq), 0) FROM events))");
    Statement contracts(
        db_, "INSERT INTO snapshot_contracts SELECT ?, id, memory_bytes, globals, page_count FROM contracts");
    // The live pages' table, whose bytes the snapshot then shares: no page is copied (the live
    // state's next change of such a page writes it a row of its own).
    Statement pages(db_, "INSERT INTO snapshot_pages SELECT ?, contract, chunk, blob FROM pages");
    Statement names(db_, "INSERT INTO snapshot_hub_names SELECT ?, name, id FROM hub_names");
    return (head.bind(1, name).run() && contracts.bind(1, name).run() && pages.bind(1, name).run() &&
            names.bind(1, name).run()) ||
           store_.failed("saving the snapshot");
  });
}

bool Snapshots::restore(const std::string& name) {
  return in_transaction([&] {
    // The live pages then share the snapshot's rows, which stay as they are (as above).
    Statement pages(db_, "INSERT INTO pages SELECT contract, chunk, blob FROM snapshot_pages WHERE snapshot = ?");
    Statement contracts(
        db_,
        "UPDATE contracts SET (memory_bytes, globals, page_count) = (SELECT memory_bytes, globals, page_count FROM "
        "snapshot_contracts s WHERE s.snapshot = ? AND s.id = contracts.id) "
        "WHERE id IN (SELECT id FROM snapshot_contracts WHERE snapshot = ?)");
    // A contract deployed after the snapshot goes with the calls made since.
    Statement added(db_,
                    "DELETE FROM contracts WHERE id NOT IN (SELECT id FROM snapshot_contracts WHERE snapshot = ?)");
    Statement names(db_, "INSERT INTO hub_names SELECT name, id FROM snapshot_hub_names WHERE snapshot = ?");
    Statement events(db_, "DELETE FROM events WHERE seq > (SELECT last_event FROM snapshots WHERE name = ?)");
    Statement calls(db_, "DELETE FROM calls WHERE seq > (SELECT last_call FROM snapshots WHERE name = ?)");
    return (store_.exec("DELETE FROM pages; DELETE FROM hub_names;") && pages.bind(1, name).run() &&
            contracts.bind(1, name).bind(2, name).run() && added.bind(1, name).run() && names.bind(1, name).run() &&
            events.bind(1, name).run() && calls.bind(1, name).run() && store_.exec(kUnusedPages)) ||
           store_.failed("restoring the snapshot");
  });
}

bool Snapshots::remove(const std::string& name) {
  return in_transaction([&] {
    bool removed = true;
    for (const char* table : {"snapshots WHERE name", "snapshot_contracts WHERE snapshot",
                              "snapshot_pages WHERE snapshot", "snapshot_hub_names WHERE snapshot"}) {
      Statement remove(db_, (std::string("DELETE FROM ") + table + " = ?").c_str());
      removed = removed && remove.bind(1, name).run();
    }
    return (removed && store_.exec(kUnusedPages)) || store_.failed("deleting the snapshot");
  });
}

bool Snapshots::list(std::vector<SnapshotRow>& out) {
  out.clear();
  auto any = exists("");
  if (!any) return false;
  Statement table(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'snapshots'");
  if (table.step() != SQLITE_ROW) return true;
  // The bytes that this snapshot alone holds (a state of version 4 or 5, read as it is, keeps them
  // by their hash).
  Statement select(db_, store_.page_form_ == Store::PageForm::ById ? R"sql(
    SELECT s.name, s.created, s.last_call,
      (SELECT COUNT(*) FROM snapshot_pages p WHERE p.snapshot = s.name),
      (SELECT IFNULL(SUM(length(b.bytes)), 0) FROM page_blobs b
        WHERE b.id IN (SELECT blob FROM snapshot_pages p WHERE p.snapshot = s.name)
          AND NOT EXISTS (SELECT 1 FROM snapshot_pages q WHERE q.blob = b.id AND q.snapshot <> s.name))
    FROM snapshots s ORDER BY s.rowid)sql"
                                                                   : R"sql(
    SELECT s.name, s.created, s.last_call,
      (SELECT COUNT(*) FROM snapshot_pages p WHERE p.snapshot = s.name),
      (SELECT IFNULL(SUM(length(b.bytes)), 0) FROM page_blobs b
        WHERE b.hash IN (SELECT hash FROM snapshot_pages p WHERE p.snapshot = s.name)
          AND NOT EXISTS (SELECT 1 FROM snapshot_pages q WHERE q.hash = b.hash AND q.snapshot <> s.name))
    FROM snapshots s ORDER BY s.rowid)sql");
  int rc;
  while ((rc = select.step()) == SQLITE_ROW)
    out.push_back(SnapshotRow{select.text(0), select.text(1), select.integer(2), select.integer(3), select.integer(4)});
  return rc == SQLITE_DONE || store_.failed("reading the snapshots");
}
}  // namespace tarvik::tool
