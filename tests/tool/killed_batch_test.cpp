// A batch killed while calls stream in has saved every call it answered: answers are written
// only after the group of calls they belong to is committed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

TEST(KilledBatch, LosesNoAnsweredCall) {
  TempDir dir;
  const std::string state = dir.path("state.db");
  ASSERT_TRUE(fresh_session(state));
  signal(SIGPIPE, SIG_IGN);  // the feeder's writes after the kill fail instead
  int requests[2], answers[2];
  ASSERT_EQ(pipe(requests), 0);
  ASSERT_EQ(pipe(answers), 0);
  const char* const argv[] = {TARVIK_TOOL_PATH, "--state", state.c_str(), "batch", nullptr};
  pid_t batch = fork();
  if (batch == 0) {
    dup2(requests[0], 0);
    dup2(answers[1], 1);
    close(2);
    for (int fd : {requests[0], requests[1], answers[0], answers[1]}) close(fd);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  ASSERT_GT(batch, 0);
  close(requests[0]);
  close(answers[1]);
  // Far more calls than are answered before the kill, written as fast as the batch takes them.
  std::thread feeder([fd = requests[1]] {
    const std::string line = R"({"call": "increase_active_stake", "argument": 1})"
                             "\n";
    std::string chunk;
    for (int i = 0; i < 256; ++i) chunk += line;
    for (int round = 0; round < 4000; ++round)
      if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    close(fd);
  });
  FILE* out = fdopen(answers[0], "r");
  ASSERT_NE(out, nullptr);
  std::int64_t last_answered = 0;
  char line[4096];
  for (int read = 0; read < 3000 && std::fgets(line, sizeof line, out) != nullptr; ++read) {
    Json answer = Json::parse(line);
    ASSERT_EQ(answer["outcome"], "ok") << line;
    last_answered = answer["call"].get<std::int64_t>();
  }
  ASSERT_EQ(kill(batch, SIGKILL), 0);
  int status;
  ASSERT_EQ(waitpid(batch, &status, 0), batch);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::fclose(out);
  feeder.join();
  ASSERT_GE(last_answered, 3000);

  std::string error;
  auto session = Session::open(state, true, error);
  ASSERT_TRUE(session) << error;
  std::vector<CallRow> calls;
  ASSERT_TRUE(session->store().calls(calls));
  ASSERT_FALSE(calls.empty());
  EXPECT_GE(calls.back().seq, last_answered);
  // The memory holds every saved increase (the log's first call is init).
  EXPECT_EQ(call(*session, "active_stake", nullptr, "none").result, Json(calls.size() - 1));
}

}  // namespace
}  // namespace tarvik::tool::testing
