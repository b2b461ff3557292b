// One writer at a time: every command that writes waits for another writer's transaction (up to
// --wait seconds) and then does its work on what that writer committed; one that waited in vain
// says so, and how to wait longer.
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

// Another writer: holds the state's write lock for `seconds`, then commits a change of its own.
class OtherWriter {
 public:
  OtherWriter(const std::string& path, double seconds) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_,
                           "BEGIN IMMEDIATE; UPDATE meta SET value = CAST(value AS INTEGER) + 1 "
                           "WHERE key = 'generation';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    thread_ = std::thread([this, seconds] {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      EXPECT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    });
  }
  ~OtherWriter() {
    thread_.join();
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
  std::thread thread_;
};

TEST(Waiting, WritersWaitForAnotherWriterAndSayWhenTheyWaitedInVain) {
  struct Case {
    std::vector<std::string> args;  // after "--state <file>"
    double held;                    // seconds the other writer holds the state
    int status;
    std::string message;  // part of standard error
  };
  const Case cases[] = {
      {{"snapshot", "save", "waited"}, 0.5, 0, ""},
      {{"snapshot", "restore", "saved"}, 0.5, 0, ""},
      {{"snapshot", "delete", "saved"}, 0.5, 0, ""},
      {{"call", "set_active_stake", "9"}, 0.5, 0, ""},
      {{"hub", "lender", "$pool"}, 0.5, 0, ""},
      {{"snapshot", "list"}, 0.5, 0, ""},
      {{"--wait", "0.2", "snapshot", "save", "late"},
       1.5,
       3,
       "another writer held state STATE longer than --wait allows (0.2 s): nothing was changed; try again, or wait "
       "longer with --wait SECONDS"},
      {{"--wait", "0.2", "call", "set_active_stake", "9"}, 1.5, 3, "longer than --wait allows (0.2 s)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string state = dir.path("state.db");
    ASSERT_TRUE(fresh_session(state));
    ASSERT_EQ(run_tool({"--state", state, "snapshot", "save", "saved"}).status, 0);
    std::vector<std::string> args = {"--state", state};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run;
    {
      OtherWriter other(state, c.held);
      run = run_tool(args, false, "", 60);
    }
    std::string message = c.message;
    if (auto at = message.find("STATE"); at != std::string::npos) message.replace(at, 5, state);
    EXPECT_EQ(run.status, c.status) << c.args[c.args.size() > 3 ? 2 : 0] << "\n" << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << "expected \"" << message << "\" in: " << run.err;
  }
}

}  // namespace
}  // namespace tarvik::tool::testing
