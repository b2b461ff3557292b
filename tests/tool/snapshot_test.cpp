// Snapshots, dump / load and run --revert, through the real binary: a restore brings back
// exactly the saved state (memory, globals, hub names, call and event logs), unchanged
// pages are stored once, and nothing a failed command touches changes.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "sandbox/src/sha256.hpp"
#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

namespace fs = std::filesystem;

class Snapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fresh_session(state_));
    ASSERT_EQ(tool({"call", "set_active_stake", "5"}).status, 0);
  }
  ToolRun tool(std::vector<std::string> args, const std::string& state = "") {
    args.insert(args.begin(), {"--state", state.empty() ? state_ : state});
    return run_tool(args);
  }
  Json list() {
    ToolRun run = tool({"snapshot", "list", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    return Json::parse(run.out);
  }
  TempDir dir_;
  const std::string state_ = dir_.path("state.db");
};

TEST_F(Snapshots, RestoreBringsBackExactlyTheSavedState) {
  const std::string saved = fingerprint(state_);
  ASSERT_EQ(tool({"snapshot", "save", "five"}).status, 0);
  EXPECT_EQ(fingerprint(state_), saved);  // saving changes nothing of the state itself
  // Memory, a grown provisioner list, an aborted call, a hub name: all of it goes.
  ASSERT_EQ(tool({"call", "set_active_stake", "9"}).status, 0);
  ASSERT_EQ(tool({"call", "insert_operator",
                  R"({"operator": {"contract": "$hub"}, "info": {"capacity": {"current": 1, "maximum": 2},
                      "performance_fee_rate": {"numerator": 1, "denominator": 3}, "sync_data": {"first": 0,
                      "second": 0}, "provisioners": [], "constraint": 0}})"})
                .status,
            0);
  ASSERT_EQ(tool({"call", "set_active_stake", "1", "--as", "external"}).status, 1);
  ASSERT_EQ(tool({"hub", "lender", "$hub"}).status, 0);
  ASSERT_NE(fingerprint(state_), saved);

  for (int round = 0; round < 2; ++round) {  // the snapshot outlives its restore
    ToolRun restore = tool({"snapshot", "restore", "five"});
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(fingerprint(state_), saved);
    ToolRun query = tool({"query", "active_stake", "--json"});
    EXPECT_EQ(Json::parse(query.out)["result"], 5);
    ASSERT_EQ(tool({"call", "set_active_stake", "11"}).status, 0);
  }
  // Calls after a restore are numbered on from the restored log.
  ToolRun log = tool({"log", "--json"});
  Json calls = Json::parse(log.out);
  ASSERT_EQ(calls.size(), 3u);  // init, 5, 11
  EXPECT_EQ(calls[2]["call"], 3);
  EXPECT_EQ(calls[2]["argument"], 11);
}

TEST_F(Snapshots, UnchangedPagesAreStoredOnce) {
  ASSERT_EQ(tool({"snapshot", "save", "a"}).status, 0);
  ASSERT_EQ(tool({"snapshot", "save", "b"}).status, 0);
  Json two = list();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_GT(two[0]["pages"], 0);
  EXPECT_EQ(two[0]["pages"], two[1]["pages"]);
  EXPECT_EQ(two[0]["own_bytes"], 0);  // every page shared with the other
  EXPECT_EQ(two[1]["own_bytes"], 0);

  ASSERT_EQ(tool({"call", "set_active_stake", "6"}).status, 0);
  ASSERT_EQ(tool({"snapshot", "save", "c"}).status, 0);
  Json three = list();
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2]["name"], "c");
  // One small call writes a few pages; only those are c's own.
  EXPECT_GT(three[2]["own_bytes"], 0);
  EXPECT_LE(three[2]["own_bytes"].get<std::int64_t>(), 4 * 4096);
  EXPECT_LT(three[2]["own_bytes"].get<std::int64_t>(), three[2]["pages"].get<std::int64_t>() * 4096);

  ASSERT_EQ(tool({"snapshot", "delete", "a"}).status, 0);
  Json after = list();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_GT(after[0]["own_bytes"], 0);  // b now holds alone what it shared with a
  // A deleted snapshot's pages are not needed by the others: b still restores.
  ASSERT_EQ(tool({"snapshot", "delete", "c"}).status, 0);
  ASSERT_EQ(tool({"snapshot", "restore", "b"}).status, 0);
  EXPECT_EQ(Json::parse(tool({"query", "active_stake", "--json"}).out)["result"], 5);
}

// One value of a query over the state's database.
std::int64_t sql_number(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  std::int64_t value = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
    value = sqlite3_column_int64(statement, 0);
  EXPECT_NE(value, -1) << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

// SQL run on the state's database, with `sha256(bytes)` as the older formats keyed page bytes.
void sql_run(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  auto sha256_of_blob = [](sqlite3_context* context, int, sqlite3_value** values) {
    auto digest = sandbox::sha256(static_cast<const std::uint8_t*>(sqlite3_value_blob(values[0])),
                                  static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
    sqlite3_result_blob(context, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
  };
  ASSERT_EQ(sqlite3_create_function(db, "sha256", 1, SQLITE_UTF8, nullptr, sha256_of_blob, nullptr, nullptr),
            SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// The live state and the snapshots share the pages' bytes: a snapshot copies none, and the bytes
// that neither the state nor a snapshot holds any more are gone.
TEST_F(Snapshots, PageBytesAreSharedWithTheStateAndFreedWhenNoOneHoldsThem) {
  constexpr const char* kBlobs = "SELECT COUNT(*) FROM page_blobs";
  constexpr const char* kHeld = "SELECT COUNT(*) FROM (SELECT blob FROM pages UNION SELECT blob FROM snapshot_pages)";
  const std::int64_t live = sql_number(state_, kBlobs);
  EXPECT_EQ(live, sql_number(state_, kHeld));
  ASSERT_EQ(tool({"snapshot", "save", "a"}).status, 0);
  EXPECT_EQ(sql_number(state_, kBlobs), live) << "saving copied no page";
  ASSERT_EQ(tool({"call", "set_active_stake", "6"}).status, 0);
  ASSERT_EQ(tool({"call", "set_active_stake", "7"}).status, 0);
  const std::int64_t both = sql_number(state_, kBlobs);
  EXPECT_GT(both, live) << "the snapshot keeps the pages the calls replaced";
  EXPECT_EQ(both, sql_number(state_, kHeld)) << "but not those of the call in between";
  ASSERT_EQ(tool({"snapshot", "delete", "a"}).status, 0);
  EXPECT_EQ(sql_number(state_, kBlobs), sql_number(state_, kHeld));
  EXPECT_LT(sql_number(state_, kBlobs), both);
  ASSERT_EQ(tool({"snapshot", "save", "b"}).status, 0);
  ASSERT_EQ(tool({"call", "set_active_stake", "8"}).status, 0);
  ASSERT_EQ(tool({"snapshot", "restore", "b"}).status, 0);
  EXPECT_EQ(sql_number(state_, kBlobs), sql_number(state_, kHeld)) << "the pages the restore replaced";
  EXPECT_EQ(Json::parse(tool({"query", "active_stake", "--json"}).out)["result"], 7);
}

std::int64_t schema(const std::string& path) {
  return sql_number(path, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'schema'");
}

// The page tables as version 5 kept them: pages and snapshot pages naming their bytes by the
// SHA-256 of the packed bytes, kept once per content, with the triggers of that version.
constexpr char kPagesOfVersion5[] = R"sql(
  CREATE TABLE hashed_blobs(hash BLOB PRIMARY KEY, bytes BLOB NOT NULL);
  INSERT OR IGNORE INTO hashed_blobs SELECT sha256(bytes), bytes FROM page_blobs;
  CREATE TABLE hashed_pages(contract BLOB NOT NULL, chunk INTEGER NOT NULL, hash BLOB NOT NULL,
    size INTEGER NOT NULL, checksum INTEGER NOT NULL, PRIMARY KEY(contract, chunk)) WITHOUT ROWID;
  INSERT INTO hashed_pages SELECT p.contract, p.chunk, sha256(b.bytes), b.size, b.checksum FROM pages p
    JOIN page_blobs b ON b.id = p.blob;
  CREATE TABLE hashed_snapshot_pages(snapshot TEXT NOT NULL, contract BLOB NOT NULL, chunk INTEGER NOT NULL,
    hash BLOB NOT NULL, size INTEGER NOT NULL, checksum INTEGER NOT NULL,
    PRIMARY KEY(snapshot, contract, chunk)) WITHOUT ROWID;
  INSERT INTO hashed_snapshot_pages SELECT s.snapshot, s.contract, s.chunk, sha256(b.bytes), b.size, b.checksum
    FROM snapshot_pages s JOIN page_blobs b ON b.id = s.blob;
  DROP TABLE pages;
  DROP TABLE snapshot_pages;
  DROP TABLE page_blobs;
  ALTER TABLE hashed_blobs RENAME TO page_blobs;
  ALTER TABLE hashed_pages RENAME TO pages;
  ALTER TABLE hashed_snapshot_pages RENAME TO snapshot_pages;
  CREATE INDEX pages_by_hash ON pages(hash);
  CREATE INDEX snapshot_pages_by_hash ON snapshot_pages(hash);
  CREATE TRIGGER pages_insert AFTER INSERT ON pages BEGIN DELETE FROM meta WHERE key = 'image'; END;
  CREATE TRIGGER pages_update AFTER UPDATE ON pages BEGIN DELETE FROM meta WHERE key = 'image'; END;
  CREATE TRIGGER pages_delete AFTER DELETE ON pages BEGIN DELETE FROM meta WHERE key = 'image'; END;
  CREATE TRIGGER page_blobs_update AFTER UPDATE ON page_blobs BEGIN DELETE FROM meta WHERE key = 'image'; END;
  CREATE TRIGGER page_blobs_delete AFTER DELETE ON page_blobs
    WHEN EXISTS (SELECT 1 FROM pages WHERE hash = OLD.hash) BEGIN DELETE FROM meta WHERE key = 'image'; END;
  UPDATE meta SET value = '5' WHERE key = 'schema';)sql";

// A state of version 5 (pages' bytes kept by their hash, two equal pages sharing them) is read as
// it is, and converted by the first writer, its snapshots included: each live page then has bytes
// of its own, which a later call rewrites without touching what a snapshot holds.
TEST_F(Snapshots, AStateWhosePagesAreKeptByHashIsReadAndConverted) {
  ASSERT_EQ(tool({"snapshot", "save", "five"}).status, 0);
  ASSERT_EQ(tool({"call", "set_active_stake", "6"}).status, 0);
  ASSERT_EQ(tool({"snapshot", "save", "six"}).status, 0);
  const std::string saved = fingerprint(state_);
  const Json snapshots = list();
  sql_run(state_, kPagesOfVersion5);
  // Two live pages of equal bytes: the last page of memory (zero until now) as the first one.
  sql_run(state_, R"sql(
    INSERT INTO pages SELECT p.contract, c.memory_bytes / 4096 - 1, p.hash, p.size, p.checksum FROM pages p
      JOIN contracts c ON c.id = p.contract WHERE p.chunk = (SELECT MIN(chunk) FROM pages);
    UPDATE contracts SET page_count = page_count + 1 WHERE page_count > 0;)sql");
  const std::int64_t last = sql_number(state_, "SELECT MAX(chunk) FROM pages");
  const std::string with_copy = fingerprint(state_);
  ASSERT_NE(with_copy.find("page " + std::to_string(last) + " "), std::string::npos) << with_copy;
  EXPECT_EQ(schema(state_), 5);
  EXPECT_EQ(list(), snapshots) << "read as version 5 keeps them";
  EXPECT_EQ(Json::parse(tool({"query", "active_stake", "--json"}).out)["result"], 6);
  EXPECT_EQ(schema(state_), 5) << "a reader converts nothing";

  ASSERT_EQ(tool({"call", "set_active_stake", "7"}).status, 0);
  EXPECT_EQ(schema(state_), 6);
  EXPECT_EQ(sql_number(state_,
                       "SELECT COUNT(*) FROM pages WHERE blob IN (SELECT blob FROM pages GROUP BY blob "
                       "HAVING COUNT(*) > 1)"),
            0)
      << "no two live pages share their bytes";
  EXPECT_EQ(sql_number(state_, "SELECT COUNT(*) FROM page_blobs"),
            sql_number(state_, "SELECT COUNT(*) FROM (SELECT blob FROM pages UNION SELECT blob FROM snapshot_pages)"));
  EXPECT_EQ(list(), snapshots) << "the snapshots hold what they held";
  fs::remove(Store::image_path(state_));  // the next command reads the pages
  EXPECT_EQ(Json::parse(tool({"query", "active_stake", "--json"}).out)["result"], 7);
  ASSERT_EQ(tool({"snapshot", "restore", "six"}).status, 0);
  EXPECT_EQ(fingerprint(state_), saved);
  ASSERT_EQ(tool({"snapshot", "restore", "five"}).status, 0);
  EXPECT_EQ(Json::parse(tool({"query", "active_stake", "--json"}).out)["result"], 5);
}

// A state written before the pages were kept apart (version 4: each page row held its bytes) is
// read as it is, and converted by the first writer, its snapshots included.
TEST_F(Snapshots, AStateWhosePagesHoldTheirBytesIsReadAndConverted) {
  ASSERT_EQ(tool({"snapshot", "save", "five"}).status, 0);
  ASSERT_EQ(tool({"call", "set_active_stake", "6"}).status, 0);
  const std::string saved = fingerprint(state_);
  // The page table as version 4 kept it, beside the snapshots' page bytes as it kept them.
  sql_run(state_, kPagesOfVersion5);
  sql_run(state_, R"sql(
    CREATE TABLE inline_pages(contract BLOB NOT NULL, chunk INTEGER NOT NULL, bytes BLOB NOT NULL,
      size INTEGER NOT NULL, checksum INTEGER NOT NULL, PRIMARY KEY(contract, chunk)) WITHOUT ROWID;
    INSERT INTO inline_pages SELECT p.contract, p.chunk, b.bytes, p.size, p.checksum FROM pages p
      JOIN page_blobs b ON b.hash = p.hash;
    DROP TRIGGER page_blobs_update;
    DROP TRIGGER page_blobs_delete;
    DELETE FROM page_blobs WHERE hash NOT IN (SELECT hash FROM snapshot_pages);
    DROP TABLE pages;
    ALTER TABLE inline_pages RENAME TO pages;
    UPDATE meta SET value = '4' WHERE key = 'schema';)sql");
  fs::remove(Store::image_path(state_));
  EXPECT_EQ(fingerprint(state_), saved);
  EXPECT_EQ(Json::parse(tool({"query", "active_stake", "--json"}).out)["result"], 6);
  EXPECT_EQ(schema(state_), 4) << "a reader converts nothing";
  ASSERT_EQ(tool({"call", "set_active_stake", "7"}).status, 0);
  EXPECT_EQ(schema(state_), 6);
  EXPECT_EQ(Json::parse(tool({"query", "active_stake", "--json"}).out)["result"], 7);
  ASSERT_EQ(tool({"snapshot", "restore", "five"}).status, 0);
  EXPECT_EQ(Json::parse(tool({"query", "active_stake", "--json"}).out)["result"], 5);
}

TEST_F(Snapshots, DumpAndLoadMoveTheWholeState) {
  ASSERT_EQ(tool({"snapshot", "save", "early"}).status, 0);
  ASSERT_EQ(tool({"call", "set_active_stake", "8"}).status, 0);
  const std::string dump = dir_.path("moved.tarvik");
  ToolRun dumped = tool({"dump", dump});
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  const std::string other = dir_.path("elsewhere/state.db");
  ToolRun loaded = tool({"load", dump}, other);
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(fingerprint(other), fingerprint(state_));
  // Snapshots travel with it.
  ASSERT_EQ(tool({"snapshot", "restore", "early"}, other).status, 0);
  EXPECT_EQ(Json::parse(tool({"query", "active_stake", "--json"}, other).out)["result"], 5);

  // An existing state is replaced only with --reset; a file that is not a state never.
  const std::string before = fingerprint(other);
  EXPECT_EQ(tool({"load", dump}, other).status, 2);
  EXPECT_EQ(fingerprint(other), before);
  const std::string junk = dir_.path("junk.tarvik");
  std::ofstream(junk) << "not a state";
  ToolRun refused = tool({"load", junk, "--reset"}, other);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("junk.tarvik"), std::string::npos) << refused.err;
  EXPECT_EQ(fingerprint(other), before);
  ASSERT_EQ(tool({"load", dump, "--reset"}, other).status, 0);
  EXPECT_EQ(fingerprint(other), fingerprint(state_));
}

// `dump -` and `load -` move a state through a pipe: standard output and input, no file named -.
TEST_F(Snapshots, DumpAndLoadThroughAPipe) {
  // A file named - left in the working folder by something else must neither be read nor
  // be written, nor make this test fail.
  std::error_code missing;
  const auto dash_before = std::filesystem::last_write_time("-", missing);
  ToolRun dumped = tool({"dump", "-"});
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_EQ(dumped.out.substr(0, 16), std::string("SQLite format 3\0", 16));
  const std::string other = dir_.path("piped.db");
  ToolRun loaded = run_tool({"--state", other, "load", "-"}, false, dumped.out);
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_NE(loaded.out.find("loaded standard input into " + other), std::string::npos) << loaded.out;
  EXPECT_TRUE(fingerprint(other) == fingerprint(state_));
  std::error_code still_missing;
  const auto dash_after = std::filesystem::last_write_time("-", still_missing);
  EXPECT_EQ(bool(missing), bool(still_missing)) << "a file named - was made or removed";
  if (!missing) {
    EXPECT_EQ(dash_before, dash_after) << "a file named - was written";
  }
  ToolRun garbage = run_tool({"--state", other, "load", "-", "--reset"}, false, "not a dump");
  EXPECT_EQ(garbage.status, 2);
  EXPECT_NE(garbage.err.find("standard input is not a tarvik state file"), std::string::npos) << garbage.err;
}

// A dump that is cut short or whose memory was altered is refused whole: the state it was to
// replace stays as it was, and nothing is left beside it.
TEST_F(Snapshots, ADamagedDumpIsRefusedAndReplacesNothing) {
  const std::string dump = dir_.path("whole.tarvik");
  ASSERT_EQ(tool({"dump", dump}).status, 0);
  const std::string other = dir_.path("other.db");
  ASSERT_TRUE(fresh_session(other));
  ASSERT_EQ(tool({"call", "set_active_stake", "77"}, other).status, 0);
  const std::string before = fingerprint(other);
  struct Damage {
    const char* what;
    std::function<void(const std::string& file)> apply;
    const char* message;
  };
  const Damage damages[] = {
      {"cut short", [](const std::string& file) { std::filesystem::resize_file(file, 8192); }, ""},
      {"a page altered",
       [](const std::string& file) {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(db,
                                "UPDATE page_blobs SET checksum = checksum + 1 WHERE id = (SELECT blob FROM pages "
                                "WHERE chunk = (SELECT MIN(chunk) "
                                "FROM pages))",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       },
       "the state is damaged"},
      {"not a dump", [](const std::string& file) { std::ofstream(file) << "hello"; }, "not a tarvik state file"},
  };
  for (const Damage& d : damages) {
    const std::string damaged = dir_.path("damaged.tarvik");
    std::filesystem::copy_file(dump, damaged, std::filesystem::copy_options::overwrite_existing);
    d.apply(damaged);
    ToolRun run = tool({"load", damaged, "--reset"}, other);
    EXPECT_EQ(run.status, 2) << d.what << ": " << run.err;
    EXPECT_NE(run.err.find(d.message), std::string::npos) << d.what << ": " << run.err;
    EXPECT_TRUE(fingerprint(other) == before) << d.what;
    EXPECT_FALSE(std::filesystem::exists(other + ".new")) << d.what;
  }
}

TEST_F(Snapshots, RunWithRevertLeavesTheStateAsItWas) {
  ASSERT_EQ(tool({"snapshot", "save", "kept"}).status, 0);
  const std::string before = fingerprint(state_);
  const std::string scenario = dir_.path("raise.json");
  std::ofstream(scenario) << R"({"steps": [{"call": "increase_active_stake", "argument": 2, "repeat": 3},
      {"call": "active_stake", "expect": {"result": 11}}, {"hub": {"name": "pool", "id": null}},
      {"call": "set_active_stake", "argument": 1, "expect": {"abort": "*"}}]})";
  ToolRun run = tool({"run", "--revert", scenario});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(fingerprint(state_), before);
  EXPECT_EQ(list().size(), 1u);
  // Without --revert the same run is kept.
  ASSERT_EQ(tool({"run", scenario}).status, 0);
  EXPECT_NE(fingerprint(state_), before);
}

}  // namespace
}  // namespace tarvik::tool::testing
