#include "sandbox/tool/snapshots.hpp"

#include "sandbox/tool/sha256.hpp"
#include "sandbox/tool/statement.hpp"

namespace tarvik::tool {
namespace {

// Older state files have no snapshot tables: they are made on first use.
constexpr char kSnapshotSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS snapshots(
  name TEXT PRIMARY KEY, created TEXT NOT NULL, last_call INTEGER NOT NULL, last_event INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS snapshot_contracts(
  snapshot TEXT NOT NULL, id BLOB NOT NULL, memory_bytes INTEGER NOT NULL, globals BLOB,
  page_count INTEGER NOT NULL, PRIMARY KEY(snapshot, id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS snapshot_pages(
  snapshot TEXT NOT NULL, contract BLOB NOT NULL, chunk INTEGER NOT NULL, hash BLOB NOT NULL,
  size INTEGER NOT NULL, checksum INTEGER NOT NULL, PRIMARY KEY(snapshot, contract, chunk)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS snapshot_pages_by_hash ON snapshot_pages(hash);
CREATE TABLE IF NOT EXISTS snapshot_hub_names(snapshot TEXT NOT NULL, name TEXT NOT NULL, id BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS page_blobs(hash BLOB PRIMARY KEY, bytes BLOB NOT NULL);
)sql";

void sha256_of_blob(sqlite3_context* context, int, sqlite3_value** values) {
  auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(values[0]));
  auto digest = sha256(data, static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
  sqlite3_result_blob(context, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
}

}  // namespace

Snapshots::Snapshots(Store& store) : store_(store), db_(store.db_) {}

bool Snapshots::make_tables() {
  return store_.exec(kSnapshotSchema) &&
         (sqlite3_create_function(db_, "tarvik_sha256", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sha256_of_blob,
                                  nullptr, nullptr) == SQLITE_OK ||
          store_.failed("registering the page hash"));
}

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
    Statement blobs(db_, "INSERT OR IGNORE INTO page_blobs(hash, bytes) SELECT tarvik_sha256(bytes), bytes FROM pages");
    Statement pages(
        db_, "INSERT INTO snapshot_pages SELECT ?, contract, chunk, tarvik_sha256(bytes), size, checksum FROM pages");
    Statement names(db_, "INSERT INTO snapshot_hub_names SELECT ?, name, id FROM hub_names");
    return (head.bind(1, name).run() && contracts.bind(1, name).run() && blobs.run() && pages.bind(1, name).run() &&
            names.bind(1, name).run()) ||
           store_.failed("saving the snapshot");
  });
}

bool Snapshots::restore(const std::string& name) {
  return in_transaction([&] {
    Statement pages(db_,
                    "INSERT INTO pages SELECT p.contract, p.chunk, b.bytes, p.size, p.checksum FROM snapshot_pages p "
                    "JOIN page_blobs b ON b.hash = p.hash WHERE p.snapshot = ?");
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
            events.bind(1, name).run() && calls.bind(1, name).run()) ||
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
    // Pages that no snapshot refers to any more.
    return (removed && store_.exec("DELETE FROM page_blobs WHERE hash NOT IN (SELECT hash FROM snapshot_pages)")) ||
           store_.failed("deleting the snapshot");
  });
}

bool Snapshots::list(std::vector<SnapshotRow>& out) {
  out.clear();
  auto any = exists("");
  if (!any) return false;
  Statement table(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'snapshots'");
  if (table.step() != SQLITE_ROW) return true;
  Statement select(db_, R"sql(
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
