// A writer killed in the middle of a long run leaves the last committed call intact: the
// module's memory, the event log and the call log agree, and the state takes new calls. So does
// a writer that runs out of disk (here: of the file size it may write), and what is left is
// byte for byte what a clean run of as many calls leaves; a snapshot save killed at any moment
// leaves the state as it was, with the snapshot whole or not at all.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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
  EXPECT_EQ(next.events.at(0).json()["change"]["new"], Json(increases + 1));

  ToolRun summary = run_tool({"--state", state, "--json", "state"});
  EXPECT_EQ(summary.status, 0) << summary.err;
  EXPECT_EQ(Json::parse(summary.out)["active_stake"], Json(increases + 1));
}

std::int64_t calls_in(const std::string& state) {
  std::string error;
  auto store = Store::open(state, Store::Mode::ReadOnly, error);
  return store ? store->call_count().value_or(0) : 0;
}

// Starts `tarvik args...` with standard input from `input` and standard error into `errors`;
// with `file_limit`, it may write no file past that many bytes (a write fails as on a full disk).
pid_t start_tool(const std::vector<std::string>& args, const std::string& input, rlim_t file_limit = 0,
                 const std::string& errors = "/dev/null") {
  pid_t child = fork();
  if (child == 0) {
    int in = open(input.c_str(), O_RDONLY), null = open("/dev/null", O_WRONLY);
    int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(null, 1);
    dup2(err, 2);
    if (file_limit != 0) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{file_limit, file_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv{const_cast<char*>(TARVIK_TOOL_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(TARVIK_TOOL_PATH, argv.data());
    _exit(127);
  }
  return child;
}

TEST(KilledWriter, LeavesWhatACleanRunOfAsManyCallsLeaves) {
  struct Case {
    const char* what;
    bool batch;      // a batch of calls, else a run of a repeated step
    bool disk_full;  // stopped by a full disk, else killed
  };
  const Case cases[] = {
      {"run, killed", false, false},
      {"batch, killed", true, false},
      {"run, on a full disk", false, true},
      {"batch, on a full disk", true, true},
  };
  // Room for the state and its image, not for all the calls; a batch needs room for one group of
  // calls too (up to 32,768 in one commit, about 6 MiB of log).
  constexpr rlim_t kFileLimit = 2 << 20, kBatchFileLimit = 16 << 20;
  for (const Case& c : cases) {
    TempDir dir;
    const std::string state = dir.path("state.db"), requests = dir.path("requests.jsonl");
    auto scenario_of = [&](std::size_t repeat) {
      const std::string path = dir.path("run-" + std::to_string(repeat) + ".json");
      std::ofstream(path) << R"({"steps": [{"call": "increase_active_stake", "argument": 1, "repeat": )" << repeat
                          << "}]}";
      return path;
    };
    auto requests_of = [&](std::size_t count) {
      std::ofstream file(requests);
      for (std::size_t i = 0; i < count; ++i) file << R"({"call": "increase_active_stake", "argument": 1})" << '\n';
      return requests;
    };
    auto writer = [&](const std::string& path, std::size_t calls) {
      if (!c.batch) return std::vector<std::string>{"--state", path, "run", "--fresh", scenario_of(calls)};
      return std::vector<std::string>{"--state", path, "batch"};
    };
    if (c.batch) {
      ASSERT_TRUE(fresh_session(state));
    }
    const std::string input = c.batch ? requests_of(200000) : "/dev/null";
    const std::string errors = dir.path("errors.txt");
    pid_t child = start_tool(writer(state, 100000000), input,
                             !c.disk_full ? 0
                             : c.batch    ? kBatchFileLimit
                                          : kFileLimit,
                             errors);
    ASSERT_GT(child, 0);
    int status = 0;
    if (c.disk_full) {
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << c.what << ": " << status;
      std::ifstream said(errors);
      const std::string message((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
      EXPECT_NE(message.find("tarvik: state " + state + " could not be written"), std::string::npos) << message;
    } else {
      for (int attempt = 0; attempt < 200000 && calls_in(state) < 300; ++attempt) {
        ASSERT_EQ(waitpid(child, &status, WNOHANG), 0) << c.what << ": the writer ended before it was killed";
        usleep(1000);
      }
      ASSERT_EQ(kill(child, SIGKILL), 0);
      ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    const std::int64_t committed = calls_in(state) - 1;  // init aside
    ASSERT_GE(committed, 30) << c.what;

    const std::string clean = dir.path("clean.db");
    std::string clean_input;
    if (c.batch) {
      ASSERT_TRUE(fresh_session(clean));
      for (std::int64_t i = 0; i < committed; ++i)
        clean_input += R"({"call": "increase_active_stake", "argument": 1})"
                       "\n";
    }
    ToolRun again = run_tool(writer(clean, static_cast<std::size_t>(committed)), false, clean_input);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(fingerprint(state) == fingerprint(clean)) << c.what << ": " << committed << " calls";
    ToolRun next = run_tool({"--state", state, "call", "increase_active_stake", "1"});
    EXPECT_EQ(next.status, 0) << c.what << ": " << next.err;
  }
}

TEST(KilledWriter, ASnapshotSaveKilledAtAnyMomentLeavesTheStateAsItWas) {
  TempDir dir;
  const std::string state = dir.path("state.db");
  {
    auto session = fresh_session(state);
    ASSERT_TRUE(session);
    for (std::uint64_t i = 1; i <= 50; ++i) ASSERT_TRUE(call(*session, "set_active_stake", i).ok());
  }
  const std::string before = fingerprint(state);
  for (int delay_ms : {0, 1, 2, 3, 5, 8, 13, 21, 34}) {
    const std::string name = "at-" + std::to_string(delay_ms);
    pid_t child = start_tool({"--state", state, "snapshot", "save", name}, "/dev/null");
    ASSERT_GT(child, 0);
    usleep(static_cast<useconds_t>(delay_ms) * 1000);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(fingerprint(state) == before) << "killed after " << delay_ms << " ms";
    ToolRun list = run_tool({"--state", state, "snapshot", "list", "--names"});
    ASSERT_EQ(list.status, 0) << list.err;
    if (list.out.find(name + "\n") == std::string::npos) continue;  // killed before it committed
    ToolRun restore = run_tool({"--state", state, "snapshot", "restore", name});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_TRUE(fingerprint(state) == before) << "restored " << name;
  }
}

}  // namespace
}  // namespace tarvik::tool::testing
