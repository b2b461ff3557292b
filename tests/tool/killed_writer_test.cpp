// A writer killed in the middle of a long run leaves the last committed call intact: the
// module's memory, the event log and the call log agree, and the state takes new calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

TEST(KilledWriter, LeavesTheLastCommittedStateLoadable) {
  TempDir dir;
  const std::string state = dir.path("state.db");
  const std::string scenario = dir.path("long.json");
  // Far more calls than can finish before the kill.
  std::ofstream(scenario) << R"({"steps": [{"call": "increase_active_stake", "argument": 1, "repeat": 100000000}]})";

  pid_t writer = fork();
  if (writer == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(TARVIK_TOOL_PATH, TARVIK_TOOL_PATH, "--state", state.c_str(), "run", "--fresh", scenario.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(writer, 0);
  // Wait for the writer to commit a good number of calls, then kill it with no warning.
  std::int64_t committed = 0;
  for (int attempt = 0; attempt < 200000 && committed < 300; ++attempt) {
    int status;
    ASSERT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the writer ended before it was killed";
    std::string error;
    if (auto store = Store::open(state, Store::Mode::ReadOnly, error)) committed = store->call_count().value_or(0);
    usleep(1000);
  }
  ASSERT_GE(committed, 300);
  ASSERT_EQ(kill(writer, SIGKILL), 0);
  int status;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::string error;
  auto session = Session::open(state, true, error);
  ASSERT_TRUE(session) << error;
  std::vector<CallRow> calls;
  std::vector<EventRow> events;
  ASSERT_TRUE(session->store().calls(calls) && session->store().events(events));
  const auto increases = static_cast<std::uint64_t>(std::count_if(
      calls.begin(), calls.end(), [](const CallRow& c) { return c.export_name == "increase_active_stake"; }));
  ASSERT_GE(increases, 299u);
  EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](const CallRow& c) { return c.outcome == "ok"; }));
  // Every committed call came with its event, and the memory holds the sum of them all.
  EXPECT_EQ(events.size(), increases);
  EXPECT_EQ(call(*session, "active_stake", nullptr, "none").result, Json(increases));
  CallRecord next = call(*session, "increase_active_stake", 1);
  ASSERT_TRUE(next.ok()) << next.message;
  EXPECT_EQ(next.events.at(0)["change"]["new"], Json(increases + 1));

  ToolRun summary = run_tool({"--state", state, "--json", "state"});
  EXPECT_EQ(summary.status, 0) << summary.err;
  EXPECT_EQ(Json::parse(summary.out)["active_stake"], Json(increases + 1));
}

}  // namespace
}  // namespace tarvik::tool::testing
