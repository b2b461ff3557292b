// The files of a state: the tool reads and writes a state only in regular files (a FIFO, a
// directory or a link in their place is refused at once, and nothing it points to is touched),
// and a state is replaced only by a whole new one: a deployment whose init fails, or that is
// killed, leaves the old state (or none) exactly as it was.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// What is left in a directory, by name (but for SQLite's own journal and shared memory, which a
// reader may leave beside a state).
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with("-wal") && !name.ends_with("-shm")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StateFiles, OnlyRegularFilesAreReadOrWritten) {
  struct Odd {
    const char* what;
    std::function<void(const std::string& state, const std::string& victim)> make;
    const char* message;
  };
  const Odd odd[] = {
      {"a FIFO as the state", [](const std::string& s, auto&) { mkfifo(s.c_str(), 0644); }, " is a FIFO"},
      {"a directory as the state", [](const std::string& s, auto&) { fs::create_directory(s); }, " is a directory"},
      {"a link to a state as the state",
       [](const std::string& s, const std::string&) {
         fs::rename(s + ".real", s + ".target");
         fs::create_symlink(s + ".target", s);
       },
       " is a symbolic link"},
      {"a FIFO as the image", [](const std::string& s, auto&) { mkfifo((s + "-image").c_str(), 0644); }, " is a FIFO"},
      {"a link as the image", [](const std::string& s, const std::string& v) { fs::create_symlink(v, s + "-image"); },
       " is a symbolic link"},
      {"a directory as the image", [](const std::string& s, auto&) { fs::create_directory(s + "-image"); },
       " is a directory"},
      {"a link as the journal", [](const std::string& s, const std::string& v) { fs::create_symlink(v, s + "-wal"); },
       " is a symbolic link"},
      {"a FIFO as the shared memory", [](const std::string& s, auto&) { mkfifo((s + "-shm").c_str(), 0644); },
       " is a FIFO"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"state"},
      {"log"},
      {"events"},
      {"query", "active_stake"},
      {"call", "set_active_stake", "7"},
      {"gas"},
      {"hub"},
      {"hub", "lender", "$pool"},
      {"snapshot", "list"},
      {"snapshot", "save", "kept"},
      {"dump", "DUMP"},
      {"batch"},
      {"deploy"},
      {"deploy", "--reset"},
      {"load", "--reset", "SOURCE"},
      {"run", "--fresh", TARVIK_EXAMPLES_DIR "/scenarios/operators.json"},
  };
  TempDir source_dir;
  const std::string source = source_dir.path("source.db");
  ASSERT_TRUE(fresh_session(source));
  for (const Odd& o : odd) {
    TempDir dir;
    const std::string state = dir.path("state.db"), victim = dir.path("victim.txt");
    std::ofstream(victim) << "precious";
    const bool state_itself = std::string(o.what).ends_with("as the state");
    {
      // The state is made under another name when something else takes its place.
      auto session = fresh_session(state_itself ? state + ".real" : state);
      ASSERT_TRUE(session);
      ASSERT_TRUE(call(*session, "set_active_stake", 5).ok());
    }
    if (!state_itself) {
      fs::remove(Store::image_path(state));
      // The log a command leaves beside the database folded into it, so that the odd file can
      // take the log's place.
      std::string error;
      auto store = Store::open(state, Store::Mode::ReadWrite, error);
      ASSERT_TRUE(store && store->to_single_file()) << error;
    }
    o.make(state, victim);
    const std::string before = state_itself ? "" : fingerprint(state);
    for (std::vector<std::string> command : commands) {
      for (std::string& arg : command) {
        if (arg == "DUMP") arg = dir.path("state.tarvik");
        if (arg == "SOURCE") arg = source;
      }
      command.insert(command.begin(), {"--state", state});
      ToolRun run = run_tool(command, false, "{\"query\": \"active_stake\"}\n", 20);
      EXPECT_EQ(run.status, 2) << o.what << ": " << command[2] << "\n" << run.out << run.err;
      EXPECT_NE(run.err.find(o.message), std::string::npos) << o.what << ": " << command[2] << "\n" << run.err;
      EXPECT_EQ(slurp(victim), "precious") << o.what << ": " << command[2];
      if (!state_itself) {
        EXPECT_TRUE(fingerprint(state) == before) << o.what << ": " << command[2];
      }
      EXPECT_FALSE(fs::exists(dir.path("state.tarvik"))) << o.what << ": " << command[2];
    }
  }
}

// The write-ahead log a command leaves beside the state is folded in and emptied by a writer
// once it grows long, so every command reads little of it: it never outgrows a bound, and the
// state read from scratch has every call.
TEST(StateFiles, TheLogBesideTheStateStaysShort) {
  TempDir dir;
  const std::string state = dir.path("state.db");
  ASSERT_EQ(run_tool({"--state", state, "deploy"}).status, 0);
  std::uintmax_t longest = 0;
  for (int i = 1; i <= 100; ++i) {
    ASSERT_EQ(run_tool({"--state", state, "call", "set_active_stake", std::to_string(i)}).status, 0);
    longest = std::max(longest, fs::exists(state + "-wal") ? fs::file_size(state + "-wal") : 0);
  }
  EXPECT_GT(longest, 0u) << "a call leaves its log";
  EXPECT_LT(longest, std::uintmax_t{1} << 20) << "a log of 200 pages is folded in at the end of a command";
  ToolRun query = run_tool({"--json", "--state", state, "query", "active_stake"});
  ASSERT_EQ(query.status, 0) << query.err;
  EXPECT_EQ(Json::parse(query.out)["result"], 100) << query.out;
}

// `deploy --reset` and `run --fresh` build the new state beside the old one and put it in place
// only when it is whole: a module whose init fails leaves the old state as it was.
TEST(StateFiles, AStateIsReplacedOnlyByAWholeNewOne) {
  struct Case {
    std::vector<std::string> args;  // after "--state <file>"
    int status;
    std::string message;
    bool replaced;
  };
  const std::string scenario = TARVIK_EXAMPLES_DIR "/scenarios/operators.json";
  const Case cases[] = {
      {{"--module", test_module("init_aborts"), "deploy", "--reset"}, 1, "init aborted: boom", false},
      {{"--module", test_module("init_loops"), "deploy", "--reset", "--gas-limit", "100000"},
       1,
       "init aborted: the gas limit of 100,000 ran out; raise it with --gas-limit",
       false},
      {{"--module", test_module("no_init"), "deploy", "--reset"},
       1,
       "init aborted: the module has no export \"init\" (deploy it with --no-init)",
       false},
      {{"--module", test_module("init_aborts"), "run", "--fresh", scenario}, 1, "init aborted: boom", false},
      {{"--module", test_module("no_init"), "deploy", "--reset", "--no-init"}, 0, "", true},
      {{"deploy", "--reset"}, 0, "", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string state = dir.path("state.db");
    {
      auto session = fresh_session(state);
      ASSERT_TRUE(session);
      ASSERT_TRUE(call(*session, "set_active_stake", 5).ok());
    }
    const std::string before = fingerprint(state);
    std::vector<std::string> args = {"--state", state};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = run_tool(args, false, "", 60);
    EXPECT_EQ(run.status, c.status) << c.message << "\n" << run.out << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << "expected \"" << c.message << "\" in: " << run.err;
    EXPECT_EQ(fingerprint(state) != before, c.replaced) << c.message;
    EXPECT_TRUE(fingerprint(state).starts_with("contract")) << c.message << ": still a state";
    EXPECT_EQ(names_in(dir.path("")), (std::vector<std::string>{"state.db", "state.db-image"})) << c.message;
  }
}

// A state is created under another name and renamed into place: an empty file left where a
// state was to be (by an interrupted deploy of an older version) is taken by --reset, and a
// deploy killed half-way leaves nothing in the state's place, nor anything the next one trips on.
TEST(StateFiles, AnInterruptedDeployLeavesNoState) {
  TempDir dir;
  const std::string state = dir.path("state.db");
  std::ofstream(state).close();
  ToolRun refused = run_tool({"--state", state, "deploy"});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_NE(refused.err.find("already exists (pass --reset to start over)"), std::string::npos) << refused.err;
  ToolRun reset = run_tool({"--state", state, "deploy", "--reset"});
  EXPECT_EQ(reset.status, 0) << reset.err;

  for (bool existing : {false, true}) {
    if (!existing) Store::remove_files(state);
    const std::string before = existing ? fingerprint(state) : "";
    pid_t deploy = fork();
    if (deploy == 0) {
      std::vector<const char*> argv = {TARVIK_TOOL_PATH, "--state",     state.c_str(),        "--module", "",
                                       "deploy",         "--gas-limit", "9223372036854775807"};
      const std::string module = test_module("init_loops");
      argv[4] = module.c_str();
      if (existing) argv.push_back("--reset");
      argv.push_back(nullptr);
      execv(TARVIK_TOOL_PATH, const_cast<char**>(argv.data()));
      _exit(127);
    }
    ASSERT_GT(deploy, 0);
    usleep(500 * 1000);  // init is running by now: it never ends on its own
    int status = 0;
    ASSERT_EQ(waitpid(deploy, &status, WNOHANG), 0) << "the deploy ended before it was killed";
    ASSERT_EQ(kill(deploy, SIGKILL), 0);
    ASSERT_EQ(waitpid(deploy, &status, 0), deploy);
    if (existing)
      EXPECT_TRUE(fingerprint(state) == before) << "the state replaced by a deploy that did not finish";
    else
      EXPECT_FALSE(fs::exists(state)) << "a state left by a deploy that did not finish";
    ToolRun next = run_tool({"--state", state, "deploy", "--reset"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(names_in(dir.path("")), (std::vector<std::string>{"state.db", "state.db-image"}));
  }
}

}  // namespace
}  // namespace tarvik::tool::testing
