// Scenarios: expectations with wildcards, readable differences, refusal of malformed files
// before anything runs, and a run that stops at the first mismatch.
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "sandbox/tool/scenario.hpp"
#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

// One row of the table below: two JSON texts and the differences that comparing them must give, in
// order. An empty list means that the two match.
struct Comparison {
  std::string expected, actual;
  std::vector<std::string> differences;
};

TEST(Compare, ReportsEachDifferenceWithItsPath) {
  // A "*" stands for any value, whether a number, an object or a whole array. A number may be
  // expected as a string, so that "18446744073709551615" matches the u64 maximum, and the last row
  // shows that such a mismatch prints without quotes. A missing or extra field is reported at the
  // object around it, which is called "value" at the top level, while a wrong item has its full
  // path, such as [0].k[1].
  const Comparison cases[] = {
      {R"({"a": 1, "b": [1, 2]})", R"({"a": 1, "b": [1, 2]})", {}},
      {R"({"a": "*", "b": ["*", 2]})", R"({"a": {"x": 1}, "b": [9, 2]})", {}},
      {R"("*")", R"([1, 2, 3])", {}},
      {R"({"n": "18446744073709551615"})", R"({"n": 18446744073709551615})", {}},
      {R"({"a": 1})", R"({"a": 2})", {"a: expected 1, got 2"}},
      {R"({"a": 1, "b": 2})", R"({"a": 1})", {"value: expected a field \"b\", which is not there"}},
      {R"({"a": 1})", R"({"a": 1, "c": true})", {"value: unexpected field \"c\": true"}},
      {R"([1, 2])", R"([1])", {"value: expected 2 items, got 1"}},
      {R"([{"k": [1, 2]}])", R"([{"k": [1, 3]}])", {"[0].k[1]: expected 2, got 3"}},
      {R"({"s": "1"})", R"({"s": 2})", {"s: expected 1, got 2"}},
  };
  for (const Comparison& c : cases) {
    // compare() reports through its last argument, so each row needs a new list, or differences
    // from earlier rows would be counted again.
    std::vector<std::string> differences;
    // The empty path marks the root. The lists are then compared whole, so an additional, missing
    // or reordered difference fails the row too.
    compare(Json::parse(c.expected), Json::parse(c.actual), "", Abbreviator(), differences);
    EXPECT_EQ(differences, c.differences) << c.expected << " vs " << c.actual;
  }
}

// A scenario file's content with something wrong in it, and the text that the refusal has to
// contain.
struct BadScenario {
  std::string text;
  std::string message;  // after "<file>: "
};

TEST(LoadScenario, RefusesMalformedFilesNamingThePlace) {
  TempDir dir;
  const std::string path = dir.path("s.json");
  // Broken JSON is placed by line and column: the first text has 11 characters, so the error is at
  // 1:12, just past its end. Other errors are placed by field path with indexes from 0, so a bad
  // second step is steps[1]. The values are checked against the export's argument type while
  // loading, which is why -5 for a u64 is refused without a call. The name bob is well formed with
  // its 386 digits; what is refused is using an external account as the caller.
  const BadScenario cases[] = {
      {R"({"steps": [)", "1:12: malformed JSON: syntax error"},
      {R"({"steps": [], "extra": 1})", "extra: unknown field (expected description, names, contracts, init, steps)"},
      {R"({"steps": [{"call": "nothing"}]})", "steps[0].call: unknown export \"nothing\""},
      {R"({"steps": [{"call": "active_stake"}, {"call": "set_active_stake"}]})",
       "steps[1].argument: missing: set_active_stake takes u64"},
      {R"({"steps": [{"call": "set_active_stake", "argument": -5}]})", "steps[0].argument: value -5 out of range"},
      {R"({"steps": [{"call": "active_stake", "as": "mallory"}]})", "steps[0].as: unknown caller \"mallory\""},
      {R"({"steps": [{"call": "set_manager", "argument": "$nobody"}]})", "steps[0].argument: unknown name $nobody"},
      {R"({"steps": [{"call": "active_stake", "expect": {"reslut": 0}}]})", "steps[0].expect.reslut: unknown field"},
      {R"({"steps": [{"call": "active_stake", "expect": {"abort": "x", "result": 0}}]})",
       "steps[0].expect: a failing call has no result or events to expect"},
      {R"({"steps": [{"call": "active_stake", "repeat": 0}]})", "steps[0].repeat: must be at least 1"},
      {R"({"steps": [{"hub": {"name": "pool", "id": "12"}}]})", "steps[0].hub.id: expected 64 hex digits, got 2"},
      {R"({"names": {"pool": {"contract": "00"}}, "steps": []})", "names.pool: clashes with the built-in $pool"},
      {R"({"names": {"bob": {"external": ")" + std::string(386, 'b') + R"("}},
          "steps": [{"call": "active_stake", "as": "$bob"}]})",
       "steps[0].as: $bob is an external account"},
      {R"({"steps": [{"call": "active_stake", "as": "$nobody"}]})", "steps[0].as: unknown name $nobody"},
  };
  for (const BadScenario& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // load_scenario reads it. Every row overwrites the same file.
    std::ofstream(path) << c.text;
    Scenario scenario;
    Problem problem;
    EXPECT_FALSE(load_scenario(path, scenario, problem)) << c.text;
    const std::string text = problem.text();
    // The message has to begin with the file's path and a colon. The place and the reason are then
    // searched for as a substring, so a row may give only part of the message.
    EXPECT_EQ(text.substr(0, path.size() + 1), path + ":") << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << "got: " << text;
  }
}

// Checking a scenario takes time in proportion to its size, whatever its values are written
// as: big files of numbers once took time in the square of their size, so long that they never
// started. Each file here is checked in well under a second; the guard is far above that, only
// there so that the old behaviour fails instead of holding up the suite.
TEST(LoadScenario, ChecksBigFilesInOnePass) {
  // A kind of big file: the export that its steps call, and a function that writes the argument of
  // step i as JSON text. The lambdas in the table capture nothing, so they convert to this plain
  // function pointer.
  struct Big {
    const char* what;
    const char* call;
    std::string (*argument)(std::size_t i);
  };
  const Big cases[] = {
      {"numbers", "set_active_stake", [](std::size_t i) { return std::to_string(i); }},
      {"numbers as strings", "set_active_stake", [](std::size_t i) { return "\"" + std::to_string(i) + "\""; }},
      {"accounts", "set_maximum_capacity_of", [](std::size_t i) {
         return R"({"operator": {"contract": ")" + std::string(64, 'c') + R"("}, "value": )" + std::to_string(i) + "}";
       }}};
  // The generated steps have indexes 0 to 99999, so the bad step written after them is
  // steps[100000], which is the place the test looks for.
  constexpr std::size_t kSteps = 100000;
  for (const Big& big : cases) {
    TempDir dir;
    const std::string path = dir.path("big.json");
    {
      // The enclosing block closes the stream, and so flushes it, before the checking thread opens
      // the file.
      std::ofstream file(path);
      file << R"({"steps": [)";
      for (std::size_t i = 0; i < kSteps; ++i)
        file << R"({"call": ")" << big.call << R"(", "argument": )" << big.argument(i)
             << R"(, "expect": {"gas": {"max": 100000}}}, )";
      // Each generated step ends in a comma, so this last one is also needed to keep the JSON well
      // formed. Its unknown export gives the check a known error at the far end of the file:
      // reporting it shows that the steps before it were read and accepted.
      file << R"({"call": "nothing"}]})";
    }
    struct Outcome {
      std::promise<std::string> problem;
    };
    // Shared with the thread because the thread may outlive this loop pass: if the wait below
    // times out, the test returns while the check is still running and will still set the promise.
    // For the same reason the thread copies the path instead of referring to it.
    auto outcome = std::make_shared<Outcome>();
    std::future<std::string> checked = outcome->problem.get_future();
    // A detached thread lets the test give up at the time limit. The future of std::async would
    // block in its destructor until the check had finished, and joining would wait just as long.
    std::thread([path, outcome] {
      Scenario scenario;
      Problem problem;
      load_scenario(path, scenario, problem);
      outcome->problem.set_value(problem.text());
    }).detach();
    // This has to be an ASSERT: after a timeout, the get() below would block until the check
    // ended.
    ASSERT_EQ(checked.wait_for(std::chrono::seconds(120)), std::future_status::ready) << big.what << ": still checking";
    EXPECT_NE(checked.get().find("steps[" + std::to_string(kSteps) + "].call: unknown export \"nothing\""),
              std::string::npos)
        << big.what;
  }
}

// Runs `steps` on a fresh state; the summary of the run.
RunSummary run_steps(const std::string& steps) {
  // The steps can use two names: $alice, an external account of 386 digits, and $carol, a contract
  // of 64 digits. The session is made anew for each call, so no case sees the state of another.
  TempDir dir;
  const std::string path = dir.path("s.json");
  std::ofstream(path) << R"({"names": {"alice": {"external": ")" + std::string(386, 'a') +
                             R"("}, "carol": {"contract": ")" + std::string(64, 'c') + R"("}}, "steps": )" + steps +
                             "}";
  Scenario scenario;
  Problem problem;
  // EXPECT rather than ASSERT, since the fatal macros of GoogleTest can only be used in functions
  // that return void.
  EXPECT_TRUE(load_scenario(path, scenario, problem)) << problem.text();
  auto session = fresh_session();
  RunSummary summary;
  std::string error;
  std::ostringstream out;
  RunOptions quiet;
  quiet.quiet = true;
  // The return value says whether the run could be carried out, not whether the expectations held.
  // A mismatch still returns true and is found in summary.passed and summary.failure.
  EXPECT_TRUE(run_scenario(*session, scenario, quiet, out, nullptr, summary, error)) << error;
  return summary;
}

TEST(RunScenario, StopsAtTheFirstMismatchAndSaysWhy) {
  // Each row pairs the steps with a part of the failure text. A step without "expect" has to
  // succeed, which is why the external caller's panic is a mismatch. In the last row the first
  // step expects out_of_gas and gets it, so the failure comes from the second, which has the same
  // limit of 5 but no expectation.
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"call": "set_active_stake", "argument": 3, "expect": {"events": [{"topic": "runtime_update",
          "attribute": "active_stake", "change": {"kind": "updated", "old": 0, "new": 4}}]}}])",
       "events[0].change.new: expected 4, got 3"},
      {R"([{"call": "set_active_stake", "argument": 3, "as": "external"}])",
       "outcome: expected ok, but it ended panic with \"[substrate] Transactions from external callers are not "
       "allowed\""},
      {R"([{"call": "set_active_stake", "argument": 3, "expect": {"abort": "*"}}])",
       "outcome: expected panic, but it succeeded"},
      {R"([{"call": "decrease_active_stake", "argument": 3, "expect": {"abort": "[substrate] The active stake should not overflow"}}])",
       "abort: expected \"[substrate] The active stake should not overflow\", got \"[substrate] The active stake "
       "should not underflow\""},
      {R"([{"call": "active_stake", "expect": {"gas": {"max": 1}}}])", "is above the maximum 1"},
      {R"([{"call": "capacity_of", "argument": "$alice", "expect": {"result": {"current": 0, "maximum": 0}}}])",
       "result: expected {\"current\":0,\"maximum\":0}, got null"},
      {R"([{"call": "active_stake", "expect": {"outcome": "out_of_gas"}, "gas_limit": 5}, {"call": "active_stake", "gas_limit": 5}])",
       "outcome: expected ok, but it ended out_of_gas"},
  };
  for (const auto& [steps, difference] : cases) {
    RunSummary summary = run_steps(steps);
    EXPECT_FALSE(summary.passed) << steps;
    EXPECT_NE(summary.failure.find(difference), std::string::npos) << summary.failure;
  }
}

TEST(RunScenario, EventsNameOnlyTheFieldsTheyCareAboutAndTextsMatchAGlob) {
  // A step that registers $carol as an operator, kept apart because of its length and put in front
  // of another step in the last row.
  const std::string insert_carol = R"({"call": "insert_operator", "argument": {"operator": "$carol", "info":
      {"capacity": {"current": 0, "maximum": 10}, "performance_fee_rate": {"numerator": 0, "denominator": 1},
       "sync_data": {"first": 0, "second": 0}, "provisioners": [], "constraint": 0}}})";
  // The flag says whether the run should pass. Fields left out of an expected event are not
  // compared, but the list itself is: an empty one fails when the call emits an event.
  const std::pair<std::string, bool> cases[] = {
      {R"([{"call": "set_active_stake", "argument": 3, "expect": {"events": [{"topic": "runtime_update"}]}}])", true},
      {R"([{"call": "set_active_stake", "argument": 3, "expect": {"events": [{"change": {"new": 3}}]}}])", true},
      {R"([{"call": "set_active_stake", "argument": 3, "expect": {"events": [{"change": {"new": 4}}]}}])", false},
      {R"([{"call": "set_active_stake", "argument": 3, "expect": {"events": [{"topic": "operator_update"}]}}])", false},
      {R"([{"call": "set_active_stake", "argument": 3, "expect": {"events": []}}])", false},
      {R"([{"call": "set_active_stake", "argument": 3, "expect": {"events": [{"attribute": "active_*"}]}}])", true},
      {R"([{"call": "decrease_active_stake", "argument": 3, "expect": {"abort": "[substrate] The active stake*"}}])",
       true},
      {R"([{"call": "decrease_active_stake", "argument": 3, "expect": {"abort": "*underflow"}}])", true},
      {R"([{"call": "decrease_active_stake", "argument": 3, "expect": {"abort": "[substrate] The current*"}}])", false},
      {R"([{"call": "set_active_stake", "argument": 3, "as": "$carol", "expect": {"abort": "*should be the pool contract"}}])",
       true},
      {"[" + insert_carol + R"(, {"call": "set_active_stake", "argument": 3, "as": "$pool"}])", true},
  };
  for (const auto& [steps, passes] : cases) {
    RunSummary summary = run_steps(steps);
    EXPECT_EQ(summary.passed, passes) << steps << "\n" << summary.failure;
  }
  // A star matches any run of characters, also an empty one, and the pattern must cover the whole
  // text: "a*b" fails on "acbc" because of the final c. Brackets are ordinary characters, which
  // the patterns above rely on when they begin with "[substrate]".
  EXPECT_TRUE(glob_match("a*c*", "abcabc"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_FALSE(glob_match("a*b", "acbc"));
  EXPECT_FALSE(glob_match("[x]", "x"));
}

TEST(RunScenario, EveryFileRunsAndTheTotalIsSummed) {
  TempDir dir;
  const std::string failing = dir.path("failing.json"), passing = TARVIK_EXAMPLES_DIR "/scenarios/uninitialised.json";
  // The active stake of a fresh state is 0, so expecting 5 is a sure mismatch.
  std::ofstream(failing) << R"({"steps": [{"call": "active_stake", "expect": {"result": 5}}]})";
  // The failing file stands between two passing ones, so the count of 2 passed shows that the run
  // goes on after a failure. The exit status is still 1.
  ToolRun run = run_tool({"run", passing, failing, passing});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("2 passed, 1 failed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("FAILED: " + failing), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("result: expected 5, got 0"), std::string::npos) << run.err;
  // With --json the answer is one array with an entry for each file, also when one of them fails.
  ToolRun json = run_tool({"--json", "run", failing, passing});
  ASSERT_TRUE(Json::accept(json.out)) << json.out;
  EXPECT_EQ(Json::parse(json.out).size(), 2u);
}

TEST(RunScenario, RepeatsAStepAndCountsEveryCall) {
  // 50 calls that add 2 each give the 100 that the second step expects. The summary counts calls
  // and not steps: 50 + 1 = 51.
  RunSummary summary = run_steps(R"([{"call": "increase_active_stake", "argument": 2, "repeat": 50},
      {"call": "active_stake", "expect": {"result": 100}}])");
  EXPECT_TRUE(summary.passed) << summary.failure;
  EXPECT_EQ(summary.calls, 51u);
}

}  // namespace
}  // namespace tarvik::tool::testing
