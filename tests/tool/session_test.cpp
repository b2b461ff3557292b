// The state database: what a session commits is what the next one loads, an aborted call
// leaves only its call-log entry, and a writer never overwrites another writer's commit.
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

TEST(Session, ReloadsWhatItCommitted) {
  TempDir dir;
  const std::string path = dir.path("state.db");
  const Json alice = external('a');
  // The numbers differ from field to field, so values swapped while saving or loading would show
  // up.
  const Json operator_info = Json::parse(R"({"capacity": {"current": 3, "maximum": 9},
      "performance_fee_rate": {"numerator": 1, "denominator": 2}, "sync_data": {"first": 4, "second": 5},
      "provisioners": [")" + provisioner('1') +
                                         R"("], "constraint": 6})");
  {
    // The block ends this session before the file is opened again, so what is read below can only
    // come from the database.
    auto session = fresh_session(path);
    ASSERT_TRUE(session);
    EXPECT_TRUE(call(*session, "insert_operator", {{"operator", alice}, {"info", operator_info}}).ok());
    // The largest u64, given as a string and read back below as a number, checks that no digits
    // are lost on the way.
    EXPECT_TRUE(call(*session, "set_active_stake", "18446744073709551615").ok());
    EXPECT_TRUE(call(*session, "enable_feature", "maintenance").ok());
  }
  std::string error;
  // The second argument asks for write access; false is enough for the queries that follow.
  auto reopened = Session::open(path, false, error);
  ASSERT_TRUE(reopened) << error;
  EXPECT_EQ(call(*reopened, "active_stake", nullptr, "none").result, Json(UINT64_MAX));
  EXPECT_EQ(call(*reopened, "is_feature_enabled", "maintenance", "none").result, Json(true));
  EXPECT_EQ(call(*reopened, "provisioners_of", alice, "none").result, Json::array({provisioner('1')}));
  EXPECT_EQ(call(*reopened, "capacity_of", alice, "none").result, Json::parse(R"({"current": 3, "maximum": 9})"));
  // The module's memory came back whole: a mutation on the reloaded state still works.
  auto writer = Session::open(path, true, error);
  ASSERT_TRUE(writer) << error;
  CallRecord increase = call(*writer, "increase_current_capacity_of", {{"operator", alice}, {"value", 1}});
  ASSERT_TRUE(increase.ok()) << increase.message;
  // The capacity was stored as 3, so adding 1 must report 3 as the old value and 4 as the new one.
  EXPECT_EQ(increase.events.at(0).json()["change"], Json::parse(R"({"kind": "updated", "old": 3, "new": 4})"));
}

TEST(Session, AnAbortedCallWritesOnlyItsCallLogEntry) {
  TempDir dir;
  const std::string path = dir.path("state.db");
  auto session = fresh_session(path);
  ASSERT_TRUE(session);
  ASSERT_TRUE(call(*session, "set_active_stake", 7).ok());
  // Taken after the successful call, so that the refused one is the only thing that can change the
  // file from here on.
  const std::string before = fingerprint(path);

  // The stake is 7, so taking away 8 would go below zero and the module aborts.
  CallRecord refused = call(*session, "decrease_active_stake", 8);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message, "[substrate] The active stake should not underflow");

  std::vector<CallRow> calls;
  ASSERT_TRUE(session->store().calls(calls));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().export_name, "decrease_active_stake");
  EXPECT_EQ(calls.back().outcome, "panic");
  EXPECT_EQ(calls.back().result, refused.message);
  // Apart from that entry the file is as it was.
  std::string after = fingerprint(path);
  // Cuts the refused call's line, with its line break, out of the new fingerprint. What remains
  // must equal the old one exactly, so a change to the stored state would be noticed.
  const std::string entry_line = "call " + std::to_string(calls.back().seq);
  auto at = after.find(entry_line);
  ASSERT_NE(at, std::string::npos);
  after.erase(at, after.find('\n', at) - at + 1);
  EXPECT_EQ(after, before);
}

TEST(Session, AReadOnlySessionNeverWrites) {
  TempDir dir;
  const std::string path = dir.path("state.db");
  ASSERT_TRUE(fresh_session(path));
  const std::string before = fingerprint(path);
  std::string error;
  auto reader = Session::open(path, false, error);
  ASSERT_TRUE(reader) << error;
  // The call runs and succeeds on the state in memory. A seq of 0 marks a record that has no entry
  // in the call log.
  CallRecord dry_run = call(*reader, "set_active_stake", 99);
  EXPECT_TRUE(dry_run.ok());
  EXPECT_EQ(dry_run.seq, 0);
  EXPECT_EQ(fingerprint(path), before);
}

TEST(Session, ASecondWriterAppliesOnTopOfTheFirst) {
  TempDir dir;
  const std::string path = dir.path("state.db");
  ASSERT_TRUE(fresh_session(path));
  std::string error;
  // Both sessions are opened before either makes a call, so both start from a stake of 0.
  auto first = Session::open(path, true, error);
  auto second = Session::open(path, true, error);
  ASSERT_TRUE(first && second) << error;
  ASSERT_TRUE(call(*first, "increase_active_stake", 1).ok());
  // Loaded before the first writer's call: it reloads and adds to it rather than overwriting it.
  ASSERT_TRUE(call(*second, "increase_active_stake", 2).ok());
  // Now the first session is the one that is behind, which tests the reload in the other
  // direction. The amounts 1, 2 and 4 give a different sum for every set of calls, so a total
  // other than 7 tells which were lost. Without reloading, this session would commit 1 + 4 = 5.
  ASSERT_TRUE(call(*first, "increase_active_stake", 4).ok());

  auto reader = Session::open(path, false, error);
  ASSERT_TRUE(reader) << error;
  EXPECT_EQ(call(*reader, "active_stake", nullptr, "none").result, Json(7));
}

// Parallel writers through the command line queue instead of failing. They wait longer than
// the default: under the sanitizers on a busy machine the queue can take more than 5 s.
TEST(Session, ParallelWritersQueue) {
  TempDir dir;
  const std::string path = dir.path("state.db");
  ASSERT_TRUE(fresh_session(path));
  const std::string scenario = dir.path("many.json");
  std::ofstream(scenario) << R"({"steps": [{"call": "increase_active_stake", "argument": 1, "repeat": 300}]})";
  // Three scenario runs of 300 calls compete with ten single calls. The lambdas refer to path and
  // scenario, which is fine only because the loop below waits for every run before those go out of
  // scope.
  std::vector<std::future<ToolRun>> runs;
  for (int i = 0; i < 3; ++i)
    runs.push_back(
        std::async(std::launch::async, [&] { return run_tool({"--state", path, "--wait", "120", "run", scenario}); }));
  for (int i = 0; i < 10; ++i)
    runs.push_back(std::async(std::launch::async, [&] {
      return run_tool({"--state", path, "--wait", "120", "call", "increase_active_stake", "1000"});
    }));
  for (auto& run : runs) {
    ToolRun done = run.get();
    EXPECT_EQ(done.status, 0) << done.err;
  }
  std::string error;
  auto reader = Session::open(path, false, error);
  ASSERT_TRUE(reader) << error;
  // 900 from the scenarios and 10000 from the single calls make 10900. One lost increment from
  // either group would change the total.
  EXPECT_EQ(call(*reader, "active_stake", nullptr, "none").result, Json(3 * 300 + 10 * 1000));
}

TEST(Session, HubNamesPersist) {
  TempDir dir;
  const std::string path = dir.path("state.db");
  {
    auto session = fresh_session(path);
    ASSERT_TRUE(session);
    std::string error;
    // Passing no id removes the name. The block then closes the session, so the empty list found
    // below must have been stored.
    ASSERT_TRUE(session->set_hub_name("pool", std::nullopt, error)) << error;
  }
  std::string error;
  auto session = Session::open(path, true, error);
  ASSERT_TRUE(session) << error;
  EXPECT_TRUE(session->hub_names().empty());
  // Without a registered pool the module cannot check its caller, and the call aborts.
  EXPECT_EQ(call(*session, "set_active_stake", 1).message,
            "[substrate] The pool contract should be registered at the hub");
  ASSERT_TRUE(session->set_hub_name("pool", named_id("someone"), error)) << error;
  // The caller must be the contract that now holds the name "pool", so its id is passed in hex as
  // the caller.
  EXPECT_TRUE(call(*session, "set_active_stake", 1, sandbox::to_hex(named_id("someone"))).ok());
}

}  // namespace
}  // namespace tarvik::tool::testing
