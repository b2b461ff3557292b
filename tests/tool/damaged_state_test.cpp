// A state whose saved memory lost or changed a page is damaged: every command that loads it
// says so (exit 3) and leaves the file as it is. Event payloads, kept packed against their
// call's argument, read back as they were, and one that does not is damage too. The call log's
// rows read back as saved.
#include <sqlite3.h>

#include "sandbox/tool/store.hpp"

#include <gtest/gtest.h>

#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

void execute(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  EXPECT_EQ(sqlite3_changes(db), 1) << sql;
  sqlite3_close(db);
}

TEST(DamagedState, IsReportedAndLeftAlone) {
  const std::pair<std::string, std::string> damages[] = {
      {"DELETE FROM pages WHERE chunk = (SELECT MAX(chunk) FROM pages)", "memory pages were saved"},
      {"UPDATE page_blobs SET checksum = checksum + 1 WHERE id = (SELECT blob FROM pages WHERE chunk = (SELECT "
       "MIN(chunk) "
       "FROM pages))",
       "does not read back as written"},
      {"UPDATE page_blobs SET bytes = X'00' WHERE id = (SELECT blob FROM pages WHERE chunk = (SELECT MIN(chunk) FROM "
       "pages))",
       "does not read back as written"},
      {"UPDATE pages SET chunk = 100000 WHERE chunk = (SELECT MAX(chunk) FROM pages)", "does not read back"},
  };
  for (const auto& [damage, message] : damages) {
    TempDir dir;
    const std::string path = dir.path("state.db");
    {
      auto session = fresh_session(path);
      ASSERT_TRUE(session);
      ASSERT_TRUE(call(*session, "set_active_stake", 12345).ok());
    }
    execute(path, damage);
    const std::string before = fingerprint(path);
    for (std::vector<std::string> command : {std::vector<std::string>{"state"},
                                             {"query", "active_stake"},
                                             {"call", "set_active_stake", "5"},
                                             {"hub", "x", "$pool"}}) {
      std::vector<std::string> args = {"--state", path};
      args.insert(args.end(), command.begin(), command.end());
      ToolRun run = run_tool(args);
      EXPECT_EQ(run.status, 3) << damage << ": " << command[0] << "\n" << run.out;
      EXPECT_NE(run.err.find("the state is damaged: "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
      EXPECT_EQ(fingerprint(path), before) << damage << ": " << command[0];
    }
  }
}

Bytes counting(std::size_t size, std::uint8_t from) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(from + i * 7);
  return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(EventPayloads, ReadBackAsEmittedWhateverTheyShareWithTheArgument) {
  const Bytes argument = joined({counting(40, 1), Bytes(12, 0), counting(200, 3)});
  const Bytes zeros(4096, 0);
  const struct {
    const char* what;
    Bytes payload;
    Bytes argument;
  } cases[] = {
      {"the whole argument", argument, argument},
      {"parts of it, in another order, between bytes of its own",
       joined({counting(5, 9), Bytes(argument.begin() + 60, argument.begin() + 90), zeros,
               Bytes(argument.begin(), argument.begin() + 45), counting(3, 2)}),
       argument},
      {"a stretch too short to be worth a copy", Bytes(argument.begin() + 60, argument.begin() + 70), argument},
      {"the argument's end", Bytes(argument.end() - 17, argument.end()), argument},
      {"nothing in common", counting(300, 200), argument},
      {"a call whose log keeps the argument as JSON", joined({argument, zeros}), {}},
      {"no payload", {}, argument},
      {"only zeros", zeros, argument},
  };
  TempDir dir;
  const std::string path = dir.path("events.db");
  std::string error;
  auto store = Store::open(path, Store::Mode::Create, error);
  ASSERT_TRUE(store) << error;
  ASSERT_TRUE(store->begin()) << store->error();
  ContractId source{};
  source[0] = 7;
  for (const auto& c : cases) {
    // As the session saves a call: the argument's archived bytes in the log (none when it keeps
    // the JSON text), its events packed against them.
    CallRow row{0, "pool", "forward", "{}", std::nullopt, "ok", "null", 1, "pool"};
    if (!c.argument.empty()) row.archived = c.argument;
    auto seq = store->add_call(row);
    ASSERT_TRUE(seq) << store->error();
    ASSERT_TRUE(store->add_event(*seq, source, "topic", c.payload, c.argument)) << store->error();
  }
  ASSERT_TRUE(store->commit()) << store->error();
  // A row as states of version 4 kept it: its runs of zeros packed, the size as it is.
  execute(
      path,
      "INSERT INTO events(call, source, topic, payload, size) SELECT 1, source, topic, X'0203010203', 5 FROM events "
      "LIMIT 1");
  std::vector<EventRow> rows;
  ASSERT_TRUE(store->events(rows)) << store->error();
  ASSERT_EQ(rows.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(rows[i].payload, cases[i].payload) << cases[i].what;
  EXPECT_EQ(rows.back().payload, (Bytes{0, 0, 1, 2, 3}));
  // The whole argument repeated is kept as where it is: a few bytes.
  execute(path, "UPDATE events SET size = size WHERE seq = 1 AND length(payload) < 8");
  // A copy from past the argument's end is damage, not a shorter payload.
  execute(path, "UPDATE events SET payload = X'8A0C' || X'05' WHERE seq = 4");
  ASSERT_FALSE(store->events(rows));
  EXPECT_NE(store->error().find("the state is damaged: event 4 does not read back as written"), std::string::npos)
      << store->error();
}

// The call log's rows wait and go in many to an insert, binding once what they share: each row
// still reads back with its own values and the number add_call gave it, whether it repeats the
// row before it or not, across the inserts' boundaries, and a row without a trace has none (not
// the trace of the row before it). A row the database refuses fails the commit, which then saves
// nothing of its transaction, and the log goes on from where it was.
TEST(CallLog, EachRowReadsBackAsSavedWhatTheRowBeforeItHeld) {
  struct Saved {
    const char* what;
    CallRow row;
    Bytes trace;
  };
  const Bytes archived{5, 0, 0, 0, 0, 0, 0, 0};
  const Saved saved[] = {
      {"a first row", {0, "pool", "forward", "{}", std::nullopt, "ok", "null", 1, "pool"}, {1, 2, 3}},
      {"the same names, no trace", {0, "pool", "forward", "[]", std::nullopt, "ok", "7", 2, "pool"}, {}},
      {"every text another", {0, "governance", "set", "\"x\"", std::nullopt, "panic", "no", 3, "substrate"}, {4}},
      {"the first row's caller again, its argument archived",
       {0, "pool", "set_active_stake", "5", archived, "ok", "null", 5, "substrate"},
       {6, 7}},
      {"a trace again after none", {0, "pool", "forward", "6", std::nullopt, "ok", "null", 6, "pool"}, {8}},
      {"the same names again", {0, "pool", "forward", "7", std::nullopt, "ok", "null", 7, "pool"}, {9}},
  };
  TempDir dir;
  const std::string path = dir.path("calls.db");
  std::string error;
  auto store = Store::open(path, Store::Mode::Create, error);
  ASSERT_TRUE(store) << error;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON calls WHEN NEW.caller = 'refused' BEGIN SELECT "
                           "RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // The table over and over, then a row alone: more rows than one insert takes, in runs of
  // shared names that end anywhere in an insert.
  std::vector<const Saved*> kept;
  for (int round = 0; round < 12; ++round)
    for (const Saved& each : saved) kept.push_back(&each);
  kept.push_back(&saved[2]);
  ASSERT_TRUE(store->begin()) << store->error();
  std::vector<std::int64_t> numbers;
  for (const Saved* each : kept) {
    auto seq = store->add_call(each->row, each->trace);
    ASSERT_TRUE(seq) << each->what << ": " << store->error();
    numbers.push_back(*seq);
  }
  ASSERT_TRUE(store->commit()) << store->error();
  std::vector<CallRow> rows;
  ASSERT_TRUE(store->calls(rows)) << store->error();
  ASSERT_EQ(rows.size(), kept.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CallRow& want = kept[i]->row;
    const CallRow& got = rows[i];
    EXPECT_EQ(got.seq, numbers[i]) << kept[i]->what;
    EXPECT_EQ(got.contract, want.contract) << kept[i]->what;
    EXPECT_EQ(got.caller, want.caller) << kept[i]->what;
    EXPECT_EQ(got.export_name, want.export_name) << kept[i]->what;
    EXPECT_EQ(got.outcome, want.outcome) << kept[i]->what;
    EXPECT_EQ(got.result, want.result) << kept[i]->what;
    EXPECT_EQ(got.gas, want.gas) << kept[i]->what;
    EXPECT_EQ(got.argument, want.argument) << kept[i]->what;
    auto trace = store->trace(got.seq);
    if (kept[i]->trace.empty())
      EXPECT_FALSE(trace) << kept[i]->what;
    else
      EXPECT_EQ(trace, kept[i]->trace) << kept[i]->what;
  }

  const CallRow refused{0, "refused", "set", "1", std::nullopt, "ok", "null", 4, "substrate"};
  ASSERT_TRUE(store->begin()) << store->error();
  bool added = true;
  for (const CallRow* row : {&saved[0].row, &refused, &saved[1].row}) added = added && store->add_call(*row);
  // Found where the refused row goes in: when the names after it differ, or else at the commit.
  if (added)
    added = store->commit();
  else
    store->rollback();
  EXPECT_FALSE(added);
  EXPECT_NE(store->error().find("refused"), std::string::npos) << store->error();
  ASSERT_TRUE(store->calls(rows)) << store->error();
  EXPECT_EQ(rows.size(), kept.size());

  ASSERT_TRUE(store->begin()) << store->error();
  auto seq = store->add_call(saved[0].row, saved[0].trace);
  ASSERT_TRUE(seq) << store->error();
  EXPECT_EQ(*seq, numbers.back() + 1);
  ASSERT_TRUE(store->commit()) << store->error();
  ASSERT_TRUE(store->calls(rows, *seq, *seq)) << store->error();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].argument, saved[0].row.argument);
}

}  // namespace
}  // namespace tarvik::tool::testing
