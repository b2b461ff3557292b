// What the tool shows on a terminal cannot steer it: a module's message, a hub name or a
// scenario's title is shown there with its control characters and stray bytes escaped. Through
// a pipe, in JSON and in the state the same text keeps its bytes exactly. Hub names are checked
// where they are registered.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

// The message of odd_messages.wat: a window-title sequence, NUL, a fake line, a stray byte.
const std::string kOdd("\x1b]0;owned\x07\x00\n  saved     call #99\xff", 33);
const std::string kOddShown = "\\x1b]0;owned\\x07\\x00\\n  saved     call #99\\xff";

bool controls_in(const std::string& shown) {
  for (unsigned char c : shown)
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return true;
  return false;
}

TEST(Terminal, ShowsOddTextEscapedAndKeepsItExactElsewhere) {
  TempDir dir;
  const std::string state = dir.path("state.db"), scenario = dir.path("odd.json");
  ASSERT_EQ(run_tool({"--state", state, "--module", test_module("odd_messages"), "deploy", "--no-init"}).status, 0);
  ASSERT_EQ(run_tool({"--state", state, "call", "set_active_stake", "5"}).status, 1);
  ASSERT_EQ(run_tool({"--state", state, "hub", "red\x1b[31m\nfake", "$pool"}).status, 0);
  std::ofstream(scenario) << R"({"description": "clears\u001b[2J the screen",
      "steps": [{"title": "one\nline \u001b[5m", "call": "active_stake", "as": "none"}]})";

  struct Case {
    std::vector<std::string> args;  // after "--state <file>"
    std::string shown;              // part of what the terminal shows
  };
  const Case cases[] = {
      {{"call", "set_active_stake", "5"}, "  message   " + kOddShown + "\n"},
      {{"log"}, "set_active_stake  pool  panic"},
      {{"log"}, kOddShown.substr(0, 30)},
      {{"hub"}, "red\\x1b[31m\\nfake  706f6f6c"},
      {{"state"}, "  red\\x1b[31m\\nfake  706f6f6c"},
      {{"run", scenario}, "scenario " + scenario + ": clears\\x1b[2J the screen\n"},
      {{"run", scenario}, "active_stake"},
      {{"run", scenario}, "one\\nline \\x1b[5m\n"},
      {{"call", "\x1b[31mred"}, "tarvik: unknown export \"\\x1b[31mred\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--state", state};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = run_tool_on_terminal(args, 60);
    EXPECT_NE(run.out.find(c.shown), std::string::npos) << "expected \"" << c.shown << "\" in:\n" << run.out;
    EXPECT_FALSE(controls_in(run.out)) << c.args[0] << " showed control characters:\n" << run.out;
  }

  // Through a pipe the message is as the module wrote it; in JSON, JSON's own escapes.
  ToolRun piped = run_tool({"--state", state, "call", "set_active_stake", "5"});
  EXPECT_NE(piped.out.find("  message   " + kOdd + "\n"), std::string::npos) << piped.out;
  ToolRun json = run_tool({"--state", state, "--json", "log"});
  EXPECT_NE(json.out.find(R"(\u001b]0;owned\u0007\u0000\n  saved     call #99)"), std::string::npos) << json.out;
  // The call log keeps the bytes.
  std::string error;
  auto store = Store::open(state, Store::Mode::ReadOnly, error);
  ASSERT_TRUE(store) << error;
  std::vector<CallRow> calls;
  ASSERT_TRUE(store->calls(calls));
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].result, kOdd);
}

TEST(Terminal, HubNamesAreCheckedWhereTheyAreRegistered) {
  TempDir dir;
  const std::string state = dir.path("state.db"), scenario = dir.path("hub.json");
  ASSERT_TRUE(fresh_session(state));
  struct Case {
    std::vector<std::string> args;  // after "--state <file>"
    std::string input;              // for batch
    std::string message;
  };
  const std::string long_name(65, 'n');
  const Case cases[] = {
      {{"hub", "", "$pool"}, "", "tarvik: hub: the name is empty"},
      {{"hub", "bad\xff", "$pool"}, "", "tarvik: hub: the name is not UTF-8 (byte 4)"},
      {{"hub", long_name, "$pool"}, "", "tarvik: hub: the name has 65 bytes; at most 64 are allowed"},
      {{"batch"}, R"({"hub": {"name": "", "id": "$pool"}})", R"("error":"hub.name: the name is empty")"},
      {{"run", scenario}, "", "hub.json: steps[0].hub.name: the name has 65 bytes"},
  };
  std::ofstream(scenario) << R"({"steps": [{"hub": {"name": ")" + long_name + R"(", "id": null}}]})";
  const std::string before = fingerprint(state);
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--state", state};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = run_tool(args, false, c.input + "\n");
    EXPECT_NE((run.out + run.err).find(c.message), std::string::npos) << "expected \"" << c.message << "\" in:\n"
                                                                      << run.out << run.err;
    EXPECT_EQ(run.status, c.input.empty() ? 2 : 0) << c.message;
  }
  EXPECT_TRUE(fingerprint(state) == before);
  ASSERT_EQ(run_tool({"--state", state, "hub", std::string(64, 'n'), "$pool"}).status, 0);
}

}  // namespace
}  // namespace tarvik::tool::testing
