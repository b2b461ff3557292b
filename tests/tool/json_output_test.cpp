// Every --json output is JSON, also over a call-log entry that no longer decodes; and the
// readable output says what it means: which gas limit ran out, that a query saved nothing,
// u64 values whole, hub changes in the log.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sandbox/tool/scenario.hpp"
#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

class Output : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fresh_session(state_));
    for (std::vector<std::string> args : {std::vector<std::string>{"call", "set_active_stake", "18446744073709551615"},
                                          {"call", "set_active_stake", "1", "--as", "external"},
                                          {"hub", "other", "$pool"}})
      run(args);
  }
  ToolRun run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--state", state_});
    return run_tool(args);
  }
  TempDir dir_;
  const std::string state_ = dir_.path("state.db");
};

TEST_F(Output, EveryJsonOutputParses) {
  // A stored argument that is not JSON any more (written by hand, or by an older tool).
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(state_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE calls SET argument = '<garbled' WHERE seq = 3", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  const std::vector<std::vector<std::string>> commands = {
      {"call", "increase_active_stake", "0"},
      {"query", "active_stake"},
      {"call", "set_active_stake", "1", "--as", "external"},
      {"events"},
      {"log"},
      {"state"},
      {"gas"},
      {"hub"},
      {"exports"},
      {"exports", "insert_operator"},
      {"run", TARVIK_EXAMPLES_DIR "/scenarios/operators.json"},
      {"gas", TARVIK_EXAMPLES_DIR "/scenarios/operators.json"},
  };
  for (std::vector<std::string> command : commands) {
    command.push_back("--json");
    ToolRun result = run(command);
    EXPECT_LE(result.status, 1) << command[0] << ": " << result.err;
    EXPECT_TRUE(Json::accept(result.out)) << command[0] << " printed:\n" << result.out;
  }
  ToolRun log = run({"log", "--json"});
  Json entries = Json::parse(log.out);
  EXPECT_EQ(entries[2]["argument"], Json({{"unreadable", "<garbled"}}));
  EXPECT_EQ(entries[1]["argument"], Json(18446744073709551615ull));

  ToolRun deployed = run_tool({"--state", dir_.path("new.db"), "--json", "deploy"});
  EXPECT_EQ(deployed.status, 0) << deployed.err;
  EXPECT_TRUE(Json::accept(deployed.out)) << deployed.out;
}

TEST_F(Output, SaysWhatHappened) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // parts of what is expected
  };
  const Case cases[] = {
      {{"call", "increase_active_stake", "0", "--gas-limit", "100"},
       1,
       "message   the gas limit of 100 ran out; raise it with --gas-limit",
       ""},
      {{"query", "set_active_stake", "5"}, 0, "result    null", "note: a query saves nothing"},
      {{"query", "active_stake"}, 0, "result    18446744073709551615", ""},
      {{"log"}, 0, "(hub)", ""},
      {{"log"}, 0, "{\"name\":\"other\",\"id\":\"$pool\"}", ""},
      {{"state"}, 0, "active stake             18,446,744,073,709,551,615", ""},
      {{"--version"}, 0, "tarvik ", ""},
      // A name registered at the state's hub works as a caller and in an argument.
      {{"query", "set_active_stake", "7", "--as", "$other"}, 0, "set_active_stake as $other: ok", ""},
      {{"query", "set_treasury", R"({"contract": "$other"})"}, 0, "result    null", ""},
      {{"call", "--help"}, 0, "--state PATH", ""},
  };
  for (const Case& c : cases) {
    ToolRun result = run(c.args);
    EXPECT_EQ(result.status, c.status) << c.args[0] << ": " << result.err;
    EXPECT_NE(result.out.find(c.out), std::string::npos) << "expected \"" << c.out << "\" in:\n" << result.out;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << "expected \"" << c.err << "\" in:\n" << result.err;
  }
  // The query saved nothing.
  EXPECT_NE(run({"query", "active_stake"}).out.find("18446744073709551615"), std::string::npos);
}

// What a deployment did, what another module has and lacks, and which state a run writes.
TEST(Answers, SayWhatWasDoneAndWithWhat) {
  TempDir dir;
  const std::string state = dir.path("state.db"), lacking = dir.path("lacking.db"), no_init = test_module("no_init");
  ASSERT_EQ(run_tool({"--state", lacking, "--module", no_init, "deploy", "--no-init"}).status, 0);
  const std::string other_hub = std::string(64, '1');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // part of standard output
  };
  const Case cases[] = {
      {{"--state", state, "deploy", "--init", other_hub}, 0, "init ran as pool with the hub id 11111111\u20261111"},
      {{"--state", state, "deploy", "--reset"}, 0, "init ran as pool with the hub id $hub"},
      {{"--state", state, "profile", "set_active_stake", "5", "--gas-limit", "100", "--out", dir.path("p")},
       0,
       "set_active_stake as pool: out_of_gas"},
      {{"--state", lacking, "call", "set_active_stake", "5"},
       1,
       "message   the module has no export \"set_active_stake\""},
      {{"--module", no_init, "exports"},
       0,
       no_init + " does not export init, set_active_stake, increase_active_stake, decrease_active_stake, "
                 "sync_block_height and 33 more of the registry's exports (--json lists them all)"},
      {{"--module", no_init, "exports"}, 0, "active_stake  query  ()        u64"},
      {{"--module", no_init, "exports", "init"}, 0, no_init + " does not export init"},
  };
  for (const Case& c : cases) {
    ToolRun result = run_tool(c.args);
    EXPECT_EQ(result.status, c.status) << c.args[2] << ": " << result.err;
    EXPECT_NE(result.out.find(c.out), std::string::npos) << "expected \"" << c.out << "\" in:\n" << result.out;
  }
  ToolRun listed = run_tool({"--module", no_init, "exports", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::size_t in_module = 0;
  for (const Json& entry : Json::parse(listed.out)) in_module += entry["in_module"].get<bool>() ? 1 : 0;
  EXPECT_EQ(in_module, 1u);

  // TARVIK_STATE names the saved state as --state does: a run that commits into it says so.
  const std::string before = fingerprint(state);
  setenv("TARVIK_STATE", state.c_str(), 1);
  ToolRun reverted = run_tool({"run", "--revert", TARVIK_EXAMPLES_DIR "/scenarios/operators.json"});
  const std::string after_revert = fingerprint(state);
  ToolRun run = run_tool({"run", TARVIK_EXAMPLES_DIR "/scenarios/operators.json"});
  unsetenv("TARVIK_STATE");
  EXPECT_TRUE(after_revert == before);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("note: the scenarios' calls are saved in " + state + ", which TARVIK_STATE names"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(fingerprint(state) != before);
  EXPECT_EQ(reverted.status, 0) << reverted.err;
  EXPECT_EQ(reverted.err.find("note:"), std::string::npos) << reverted.err;
}

// Under --json a failure is the command's one JSON document, {"error", "exit"}, as well as its
// message on standard error.
TEST(Errors, UnderJsonAreOneDocument) {
  TempDir dir;
  const std::string state = dir.path("state.db"), failing = dir.path("failing.json");
  ASSERT_TRUE(fresh_session(state));
  std::ofstream(failing) << R"({"steps": [{"call": "active_stake", "expect": {"result": 1}}]})";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // part of "error"
  };
  const Case cases[] = {
      {{"--json", "frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"--json", "--wait", "-1", "state"}, 2, "--wait: expected seconds from 0 to 3600, got -1"},
      {{"call", "--json"}, 2, "export is required"},
      {{"--json", "--state", dir.path("none.db"), "log"}, 2, "does not exist"},
      {{"--json", "--state", state, "call", "set_activ_stake", "1"}, 2, "unknown export \"set_activ_stake\""},
      {{"--json", "--state", state, "snapshot", "restore", "none"}, 2, "no snapshot \"none\""},
      {{"--json", "--state", state, "--module", test_module("init_aborts"), "deploy", "--reset"},
       1,
       "init aborted: boom"},
      {{"--json", "--state", state, "contract", "add", "relay=" + failing}, 2, "not a usable wasm module"},
      {{"--json", "--state", state, "gas", failing}, 1, "failing.json did not pass"},
      {{"--json", "--state", dir.path("dir"), "state"}, 2, "is a directory"},
  };
  std::filesystem::create_directory(dir.path("dir"));
  for (const Case& c : cases) {
    ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.status, c.status) << c.error << "\n" << run.err;
    const Json document = Json::parse(run.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << c.error << ": not one JSON document:\n" << run.out;
    EXPECT_NE(document.value("error", "").find(c.error), std::string::npos) << document;
    EXPECT_EQ(document.value("exit", -1), c.status) << document;
    EXPECT_NE(run.err.find("tarvik: "), std::string::npos) << run.err;
  }
}

// Work longer than a second shows how far it is, on standard error when that is a terminal, in
// one line that goes again; through a pipe nothing of it is seen.
TEST(Progress, IsShownOnATerminalOnly) {
  TempDir dir;
  const std::string state = dir.path("state.db"), long_run = dir.path("long.json");
  ASSERT_TRUE(fresh_session(state));
  // Each takes a few seconds on the interpreter (the run on a state file, where every step is
  // committed on its own; a throw-away state's steps go by too fast: 10,000 of these steps took
  // under a second once a saved page wrote one row).
  std::ofstream(long_run) << R"({"steps": [{"call": "increase_active_stake", "argument": 1, "repeat": 30000}]})";
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // on the terminal, from a second after it began
    bool piped_too;     // and run through a pipe, where nothing of it shows
  };
  const Case cases[] = {
      {{"--state", state, "run", "-q", long_run}, "long.json: step 1/1, call ", true},
      {{"--state", dir.path("looping.db"), "--module", test_module("init_loops"), "deploy", "--gas-limit", "30000000"},
       "\033[Kdeploying the module (",
       false},
  };
  for (const Case& c : cases) {
    ToolRun terminal = run_tool_on_terminal(c.args, 120);
    EXPECT_NE(terminal.out.find(c.shown), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find(" s)\r\033[K"), std::string::npos) << terminal.out;
    if (!c.piped_too) continue;
    ToolRun piped = run_tool(c.args, false, "", 120);
    EXPECT_EQ(piped.err.find(c.shown), std::string::npos) << piped.err;
    EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
  }
}

}  // namespace
}  // namespace tarvik::tool::testing

namespace tarvik::tool::testing {
namespace {

// A batch writes each call's answer straight; it must be the very text of the record's JSON.
TEST(RecordText, IsTheCompactRecordJson) {
  CallRecord ok;
  ok.seq = 12;
  ok.caller = "pool";
  ok.export_name = "set_active_stake";
  ok.argument = 18446744073709551615ull;
  ok.result = nullptr;
  Bytes update;
  ASSERT_TRUE(
      archive_value(RuntimeUpdate<std::uint64_t>{Change<std::uint64_t>::updated(1, 2), "active_stake"}, update));
  ok.events = {{"substrate", true, "runtime_update", update}, {"substrate", true, "x", {1}}, {"pool", false, "y", {}}};
  ok.gas = 1626;
  CallRecord aborted = ok;
  aborted.outcome = sandbox::Outcome::Panic;
  aborted.message = "[substrate] \"quoted\" \\ tab\t, non-ASCII \xc3\xa9, bad UTF-8 \xff";
  aborted.caller = "$na\"me";
  CallRecord query = ok;
  query.argument = Json{{"operator", {{"contract", "ab"}}}, {"value", 5}};
  query.result = Json{{"current", 1}, {"maximum", 2}};
  query.events.clear();
  CallRecord out_of_gas = ok;
  out_of_gas.outcome = sandbox::Outcome::OutOfGas;
  out_of_gas.message = "the gas limit of 10 ran out";
  out_of_gas.argument = nullptr;
  CallRecord bytes = ok;  // another contract's export, its argument and result as bytes
  bytes.contract = "pool";
  bytes.export_name = "forward";
  bytes.argument = hex_form(Bytes{5, 0, 0, 0});
  bytes.result = hex_form(Bytes{});
  for (const CallRecord& record : {ok, aborted, query, out_of_gas, bytes}) {
    EXPECT_EQ(record_text(record, true), compact(record_json(record)));
    Json without_call = record_json(record);
    without_call.erase("call");
    EXPECT_EQ(record_text(record, false), compact(without_call));
  }
}

}  // namespace
}  // namespace tarvik::tool::testing
