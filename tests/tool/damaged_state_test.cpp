// A state whose saved memory lost or changed a page is damaged: every command that loads it
// says so (exit 3) and leaves the file as it is.
#include <sqlite3.h>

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
      {"UPDATE pages SET checksum = checksum + 1 WHERE chunk = (SELECT MIN(chunk) FROM pages)",
       "does not read back as written"},
      {"UPDATE page_blobs SET bytes = X'00' WHERE hash = (SELECT hash FROM pages WHERE chunk = (SELECT MIN(chunk) FROM "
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

}  // namespace
}  // namespace tarvik::tool::testing
