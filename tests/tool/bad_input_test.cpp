// Bad input on the command line: exit status 2, a message that names what is wrong and
// where, and the state exactly as it was.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

// One command line that must be refused. The message is matched as a substring, so a row can quote
// only the part that matters. In the first test both fields may hold placeholders in capitals,
// which are swapped for real paths just before the run.
struct BadCommand {
  std::vector<std::string> args;  // after "--state <file>"
  std::string message;            // part of what goes to standard error
};

// Gives each test a state of its own with one recorded call in it, and a folder of input files
// that are each wrong in one particular way.
class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fresh_session(state_));
    // Leaves a trace that the tests look for: the export's name must show up in the fingerprint,
    // and must be gone from it once the state has been reset.
    ASSERT_EQ(run_tool({"--state", state_, "call", "set_active_stake", "5"}).status, 0);
    // The first two steps are valid and only the third names an unknown export, so an unchanged
    // state also shows that the good steps before a bad one were not kept. Each of these streams
    // is a temporary that closes at the end of its statement, so the content is on disk before the
    // tool runs.
    std::ofstream(dir_.path("broken.json")) << R"({"steps": [{"call": "set_active_stake", "argument": 6},
        {"call": "set_active_stake", "argument": 7},
        {"call": "set_everything", "argument": 8}]})";
    std::ofstream(dir_.path("not-json.json")) << "{\"steps\": [\n  {\"call\": \"active_stake\"}\n  {\"call\": 1}]}";
    // The entry for init has a min but no median, and the missing median is what the expected
    // message names.
    std::ofstream(dir_.path("snapshot.json")) << R"({"scenarios": [], "exports": {"init": {"min": -1}}})";
    // The object is level 1, so the 64th bracket opens level 65. Ten characters come before the
    // first bracket, which puts that one at column 74, the position the test expects. A million
    // levels would also strain a parser that recursed without a limit.
    std::ofstream(dir_.path("deep.json"))
        << R"({"steps": )" << std::string(1000000, '[') << std::string(1000000, ']') << "}";
    // The first 100 bytes of a real module: it starts like wasm and then breaks off, unlike
    // text.wasm, which is wrong from its first byte.
    std::ofstream(dir_.path("truncated.wasm"), std::ios::binary)
        .write(reinterpret_cast<const char*>(module_bytes().data()), 100);
    std::ofstream(dir_.path("text.wasm")) << "not a module";
    // The snapshot itself is copied intact, but the scenarios it lists are looked up relative to
    // its own folder, and here there are none beside it.
    std::filesystem::copy_file(TARVIK_EXAMPLES_DIR "/gas-snapshot.json", dir_.path("copied-snapshot.json"));
  }
  // Must stay declared before state_, whose initializer calls dir_.path: members are initialized
  // in the order of their declaration.
  TempDir dir_;
  const std::string state_ = dir_.path("state.db");
};

TEST_F(BadInput, IsRefusedWithExitTwoAndChangesNothing) {
  // A well-formed operator value, so that in the rows using it the error lies in the other field.
  const std::string pool = R"({"contract": "$pool"})";
  // Positions in the messages are line and column, counted from 1. In the set_constraint_of row,
  // 13 characters open the object, the operator value takes 21 and the text up to the number 16,
  // so 2.5 starts at column 51. Plain nested arrays pass the limit of 64 at the 65th bracket,
  // hence column 65. Some rows ask for a reset along with a contradiction or an unusable module,
  // so they also check that the refusal comes before the old state is replaced.
  const BadCommand cases[] = {
      {{"call", "set_active_stake", "{"}, "argument:1:2: malformed JSON: syntax error"},
      {{"call", "set_active_stake", "1e400"}, "argument:1:1: the number 1e400 is not an integer"},
      {{"call", "set_active_stake", "1e3"}, "argument:1:1: the number 1e3 is not an integer"},
      {{"call", "set_constraint_of", R"({"operator": )" + pool + R"(, "constraint": 2.5})"},
       "argument:1:51: the number 2.5 is not an integer"},
      {{"call", "set_active_stake", "99999999999999999999"},
       "argument:1:1: the number 99999999999999999999 is out of range (0 to 18446744073709551615)"},
      {{"call", "set_active_stake", std::string(50000, '[') + std::string(50000, ']')},
       "argument:1:65: JSON nested deeper than 64 levels"},
      {{"call", "enable_feature", "maintenance"}, "(a JSON string needs quotes: '\"maintenance\"')"},
      {{"call", "active_stake", "--gas-limit", "-1"}, "--gas-limit: expected an unsigned integer"},
      {{"call", "active_stake", "--gas-limit", "99999999999999999999999"},
       "--gas-limit: value 99999999999999999999999 out of range (0 to 18446744073709551615)"},
      {{"query", "set_activ_stake", "1"}, "unknown export \"set_activ_stake\" (did you mean \"set_active_stake\"?)"},
      {{"call", "set_manager", R"({"contract": "abc"})"}, "argument.contract: expected 64 hex digits, got 3"},
      {{"call", "set_manager", R"({"external": ")" + std::string(385, 'f') + "\"}"},
       "argument.external: expected 386 hex digits, got 385"},
      {{"call", "operator_of", "\"" + std::string(385, '0') + "x\""},
       "argument: invalid hex digit 'x' at position 385"},
      {{"call", "set_everything", "1"}, "unknown export \"set_everything\""},
      {{"call", "set_sync_data_of",
        R"({"operator": )" + pool + R"(, "sync_data": {"first": 1, "second": 2, "third": 3}})"},
       "argument.sync_data.third: unknown field (expected first, second)"},
      {{"call", "set_sync_data_of", R"({"operator": )" + pool + R"(, "data": {}})"}, "argument.data: unknown field"},
      {{"call", "set_constraint_of", R"({"operator": )" + pool + R"(, "constraint": 256})"},
       "argument.constraint: value 256 out of range (0 to 255)"},
      {{"call", "set_active_stake", "18446744073709551616"}, "the number 18446744073709551616 is out of range"},
      {{"call", "set_active_stake", "-1"}, "argument: value -1 out of range (0 to 18446744073709551615)"},
      {{"call", "set_active_stake"}, "argument: missing: set_active_stake takes u64"},
      {{"call", "active_stake", "3"}, "argument: takes no argument"},
      {{"call", "set_manager", "\"$nobody\""}, "argument: unknown name $nobody"},
      {{"call", "set_active_stake", "1", "--as", "mallory"}, "--as: unknown caller \"mallory\""},
      {{"call", "set_active_stake", "@" + std::string("/no/such/file.json")},
       "/no/such/file.json: cannot read the file"},
      {{"run", "BROKEN"}, "broken.json: steps[2].call: unknown export \"set_everything\""},
      {{"run", "NOT_JSON"}, "not-json.json:3:3: malformed JSON: syntax error"},
      {{"run", "DEEP"}, "deep.json:1:74: JSON nested deeper than 64 levels"},
      {{"run", "-v", "-q", "DEEP"}, "--verbose excludes --quiet"},
      {{"deploy", "--reset", "--no-init", "--init", "$hub"}, "--no-init: contradicts --init $hub"},
      {{"--module", "TRUNCATED", "deploy", "--reset"}, "truncated.wasm: not a usable wasm module"},
      {{"--module", "TEXT", "run", TARVIK_EXAMPLES_DIR "/scenarios/operators.json"}, "text.wasm: not a usable"},
      {{"--module", "TEXT", "deploy", "--reset"}, "text.wasm: not a usable wasm module: invalid module"},
      {{"--module", "DIR", "deploy", "--reset"}, "is a directory, not a wasm module"},
      {{"events", "--topic", "operator_updat"},
       "--topic: unknown topic \"operator_updat\" (did you mean \"operator_update\"?)"},
      {{"hub", "--remove"}, "hub --remove: name the hub name to remove"},
      {{"hub", "nobody", "--remove"}, "hub --remove: no name \"nobody\" is registered at the hub"},
      {{"gas", "--check", "SNAPSHOT"}, "snapshot.json: exports.init.median: missing field"},
      // `serve` hands its command line on to tarvik-serve, which reads it again.
      {{"serve", "--port", "70000"}, "tarvik: --port: expected 0 to 65535 (0: any free port)"},
      {{"serve", "--gas-snapshot", "SNAPSHOT"}, "--gas-snapshot DIR/snapshot.json: exports.init.median: missing"},
      {{"serve", "--gas-snapshot", "/no/such/snapshot.json"}, "--gas-snapshot: File does not exist"},
      {{"deploy"}, "already exists (pass --reset to start over)"},
      {{"events", "--operator", R"({"contract": "12"})"}, "--operator.contract: expected 64 hex digits, got 2"},
      {{"hub", "pool", "xyz"}, "id: expected 64 hex digits, got 3"},
      {{"frobnicate"}, "unknown command \"frobnicate\" (expected one of deploy, call"},
      {{"snapshot", "restore", "nothing"}, "no snapshot \"nothing\""},
      {{"snapshot", "save", "a/b"}, "snapshot name \"a/b\": expected 1 to 64 letters"},
      {{"snapshot", "delete"}, "snapshot delete: a name is needed"},
      {{"snapshot", "keep", "x"}, "action: keep not in {save,restore,list,delete}"},
      {{"dump", "SNAPSHOT"}, "snapshot.json: exists already"},
      {{"load", "/no/such/dump"}, "/no/such/dump: no such file"},
      {{"load", "NOT_JSON", "--reset"}, "not-json.json is not a tarvik state file"},
      {{"run", "--revert", "--fresh", "BROKEN"}, "--revert: cannot be combined with --fresh"},
      {{"log", "--outcome", "maybe"}, "--outcome: unknown outcome \"maybe\""},
      {{"log", "--export", "set_everything"}, "--export: unknown export \"set_everything\""},
      {{"log", "--calls", "0..3"}, "--calls: expected a call number or a range"},
      {{"events", "--calls", "5..2"}, "--calls: expected a call number or a range"},
      {{"events", "--account", R"({"contract": "12"})"}, "--account.contract: expected 64 hex digits, got 2"},
      {{"events", "--account", "abc"}, "--account: expected 386 hex digits, got 3"},
      {{"events", "--call", "0"}, "--call: expected a call number from 1, got 0"},
      {{"log", "--topic", "nope"}, "--topic: unknown topic \"nope\""},
      {{"log", "--limit", "-1"}, "--limit: expected a count (0 or more), got -1"},
      {{"events", "--tail", "x"}, "--tail: expected a count (0 or more), got x"},
      {{"--wait", "-1", "state"}, "tarvik: --wait: expected seconds from 0 to 3600, got -1"},
      {{"gas", "--tolerance", "-1"}, "tarvik: --tolerance: expected a percentage of 0 or more, got -1"},
      {{"profile", "active_stake", "--top", "-1"}, "tarvik: --top: expected a count of 0 or more, got -1"},
      {{"call"}, "tarvik: export is required"},
      {{"--module", "NO_INIT", "call", "set_active_stake", "5"},
       "--module: `tarvik call` runs the module deployed in STATE, not NO_INIT (deploy that one with"},
      {{"--module", "NO_INIT", "query", "active_stake"}, "--module: `tarvik query` runs the module deployed in"},
      {{"--module", "NO_INIT", "state"}, "--module: `tarvik state` runs the module deployed in"},
      {{"--module", "NO_INIT", "batch"}, "--module: `tarvik batch` runs the module deployed in"},
      {{"--module", "NO_INIT", "profile", "active_stake"},
       "--module: `tarvik profile active_stake` runs the module deployed in"},
      {{"--module", "NO_INIT", "log"}, "--module: `tarvik log` runs no module (it works on the state's records)"},
      {{"--module", "NO_INIT", "snapshot", "save", "x"}, "--module: `tarvik snapshot` runs no module"},
      {{"--module", "NO_INIT", "gas"}, "--module: gas over the state's call log runs no module"},
      {{"gas", "--check", "COPIED_SNAPSHOT"},
       "copied-snapshot.json: lists the scenario scenarios/operators.json, which is taken relative to the "
       "snapshot's own folder: DIR/scenarios/operators.json does not exist"},
  };
  const std::string before = fingerprint(state_);
  // Makes sure the fingerprint really reflects recorded calls; if it did not, the comparisons
  // below could pass whatever the commands did.
  ASSERT_NE(before.find("set_active_stake"), std::string::npos);
  // Taken by value, because the table is const and the placeholders are replaced in the copy.
  for (BadCommand c : cases) {
    for (std::string& arg : c.args) {
      // An argument is replaced only when the whole of it equals the placeholder, so text that
      // merely contains one of these words is left alone.
      if (arg == "BROKEN") arg = dir_.path("broken.json");
      if (arg == "NOT_JSON") arg = dir_.path("not-json.json");
      if (arg == "SNAPSHOT") arg = dir_.path("snapshot.json");
      if (arg == "DEEP") arg = dir_.path("deep.json");
      if (arg == "TRUNCATED") arg = dir_.path("truncated.wasm");
      if (arg == "TEXT") arg = dir_.path("text.wasm");
      if (arg == "DIR") arg = dir_.path("");
      if (arg == "NO_INIT") arg = test_module("no_init");
      if (arg == "COPIED_SNAPSHOT") arg = dir_.path("copied-snapshot.json");
    }
    // In a message the placeholder may stand anywhere, but only its first occurrence is replaced.
    // "DIR/" includes the slash because the path put in its place ends with one:
    // "DIR/snapshot.json" becomes the full path of that file.
    for (const auto& [placeholder, path] : {std::pair<std::string, std::string>{"STATE", state_},
                                            {"NO_INIT", test_module("no_init")},
                                            {"DIR/", dir_.path("")}})
      if (auto at = c.message.find(placeholder); at != std::string::npos)
        c.message.replace(at, placeholder.size(), path);
    // The state option goes in front of the row's own arguments, so a row may begin with another
    // global option such as --module as well as with a command.
    std::vector<std::string> args = {"--state", state_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 2) << c.args[0] << " " << c.message << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << "expected \"" << c.message << "\" in: " << run.err;
    // Compared after each command and not once at the end, so the first failure points to the
    // command that changed the state. The reference value is never renewed, so later rows fail too
    // once something has changed.
    EXPECT_EQ(fingerprint(state_), before) << c.message;
  }
}

TEST_F(BadInput, AMissingStateFileIsNamedAndNotCreated) {
  // The parent directory does not exist either, so creating any part of the path would be a side
  // effect of the command.
  const std::string missing = dir_.path("nowhere/state.db");
  // The first element spells out its type so that the whole braced list is deduced as a list of
  // vectors; the others then convert to it.
  for (std::vector<std::string> command : {std::vector<std::string>{"call", "active_stake"},
                                           {"query", "active_stake"},
                                           {"state"},
                                           {"events"},
                                           {"log"},
                                           {"gas"},
                                           {"hub"}}) {
    std::vector<std::string> args = {"--state", missing};
    args.insert(args.end(), command.begin(), command.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 2) << command[0];
    EXPECT_NE(run.err.find("state file " + missing + " does not exist"), std::string::npos) << run.err;
    // Checked inside the loop, as a file left by one command would change what the next one meets.
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

// Options that make no sense without another, and an empty state path.
TEST_F(BadInput, OptionsWithoutTheirContextAreRefused) {
  // These rows are complete command lines: nothing is put in front of them, since an empty or
  // absent --state is the very thing under test.
  const BadCommand cases[] = {
      {{"--state", "", "deploy"}, "--state: the path is empty"},
      {{"--state", "", "call", "active_stake"}, "--state: the path is empty"},
      {{"run", "--fresh", dir_.path("broken.json")}, "--fresh starts a saved state over: give it with --state"},
  };
  for (const BadCommand& c : cases) {
    ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.status, 2) << c.message << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << "expected \"" << c.message << "\" in: " << run.err;
  }
}

// Starting over replaces a state, and nothing else.
TEST_F(BadInput, ResetAndFreshReplaceOnlyAState) {
  const std::string other = dir_.path("notes.txt");
  std::ofstream(other) << "my notes";
  // The two ways of starting over, each with otherwise valid arguments, so that the refusal can
  // only come from the file that --state names.
  for (std::vector<std::string> command : {std::vector<std::string>{"deploy", "--reset"},
                                           {"run", "--fresh", TARVIK_EXAMPLES_DIR "/scenarios/operators.json"}}) {
    std::vector<std::string> args = {"--state", other};
    args.insert(args.end(), command.begin(), command.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(other + " is not a tarvik state file; it is left as it is"), std::string::npos) << run.err;
    std::ifstream file(other);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "my notes");
  }
  // A state is replaced: the call made in SetUp is gone.
  ToolRun reset = run_tool({"--state", state_, "deploy", "--reset"});
  ASSERT_EQ(reset.status, 0) << reset.err;
  // SetUp recorded this name and the first test shows that the fingerprint contains it, so its
  // absence means the old log went with the old state.
  EXPECT_EQ(fingerprint(state_).find("set_active_stake"), std::string::npos);
}

// A state in a directory the user cannot write: it reads, and a write says why it cannot be.
TEST_F(BadInput, AStateInAPlaceThatCannotBeWrittenReadsAndSaysWhyItCannotBeWritten) {
  const std::string place = dir_.path("read-only"), state = place + "/state.db";
  std::filesystem::create_directory(place);
  std::filesystem::copy_file(state_, state);
  // The modes let any user pass through the temporary directory and read the state file, while the
  // directory holding it loses write permission even for its owner. The copy has to come first,
  // because an ordinary user can create nothing in that directory once it is 0555.
  std::filesystem::permissions(dir_.path(""), std::filesystem::perms(0755));
  std::filesystem::permissions(state, std::filesystem::perms(0644));
  std::filesystem::permissions(place, std::filesystem::perms(0555));
  const std::string before = fingerprint(state);
  for (std::vector<std::string> command : {std::vector<std::string>{"state"}, {"query", "active_stake"}, {"log"}}) {
    // After this insertion the command's name is at index 2, behind --state and its path, which is
    // why the failure messages print command[2].
    command.insert(command.begin(), {"--state", state});
    ToolRun run = run_tool(command, true);
    EXPECT_EQ(run.status, 0) << command[2] << ": " << run.err;
  }
  // Both commands are well formed and would succeed on a writable state. The failure lies in the
  // surroundings and not in the input, so the status is 3 where bad input gives 2.
  for (std::vector<std::string> command :
       {std::vector<std::string>{"call", "set_active_stake", "9"}, {"hub", "x", "$pool"}}) {
    command.insert(command.begin(), {"--state", state});
    ToolRun run = run_tool(command, true);
    EXPECT_EQ(run.status, 3) << command[2];
    EXPECT_NE(run.err.find("state file " + state + " cannot be written: its directory " + place + " is not writable"),
              std::string::npos)
        << run.err;
  }
  // Deleting a file needs write permission on its directory, so the mode is put back before the
  // fixture ends. The checks above are EXPECT and not ASSERT, so a failed one does not return
  // early and skip this line.
  std::filesystem::permissions(place, std::filesystem::perms(0755));
  EXPECT_EQ(fingerprint(state), before);
}

// The explorer's server is a program beside the tool; a tool copied without it names it.
TEST_F(BadInput, ServeWithoutItsServerBesideTheToolSaysWhatIsMissing) {
  // Only the tool is copied. The expected message names tarvik-serve in this same folder, so the
  // lookup has to start from where the running program lies and not from where it was built.
  const std::string alone = dir_.path("tarvik");
  std::filesystem::copy_file(TARVIK_TOOL_PATH, alone);
  std::filesystem::permissions(alone, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  // Goes through the shell so that the copy is what runs, with its standard error kept in a file
  // and its standard output dropped.
  const std::string command = alone + " --state " + state_ + " serve --port 0 2>" + dir_.path("err") + " >/dev/null";
  const int status = std::system(command.c_str());
  // std::system returns a wait status and not the exit code itself, and WEXITSTATUS has a meaning
  // only when the process exited normally.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  std::ifstream err(dir_.path("err"));
  const std::string text(std::istreambuf_iterator<char>(err), {});
  EXPECT_NE(text.find("serve: the explorer's server " + dir_.path("tarvik-serve") + " is missing beside the tool"),
            std::string::npos)
      << text;
}

// The caller "external" is known and the argument is valid, so the call does run and the contract
// itself turns it down. That gives status 1, with the panic message on standard output, whereas an
// unknown caller such as "mallory" is refused with status 2 and a message on standard error.
TEST_F(BadInput, AnAbortedCallIsNotBadInput) {
  ToolRun run = run_tool({"--state", state_, "call", "set_active_stake", "1", "--as", "external"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("[substrate] Transactions from external callers are not allowed"), std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace tarvik::tool::testing
