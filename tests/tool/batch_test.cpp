// tarvik batch through the real binary: one answer line per request line, calls committed
// as `tarvik call` commits them, queries (even of mutating exports) keeping nothing, bad
// requests answered with an error while the batch goes on.
#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

// Nothing is skipped or merged, so the index of an answer is its line's position in the output and
// the vector's size is the number of answers. getline yields no extra entry for the final newline.
std::vector<Json> answers_of(const ToolRun& run) {
  std::vector<Json> answers;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) answers.push_back(Json::parse(line));
  return answers;
}

// googletest builds a new fixture object for each test, so no test sees a state file that another
// one changed.
class Batch : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test drives the binary
  // against a state that was not set up.
  void SetUp() override { ASSERT_TRUE(fresh_session(state_)); }
  ToolRun batch(const std::vector<std::string>& requests) {
    std::string input;
    // A request ends at its newline, so a request string must not contain one itself; the last
    // request is terminated like the others.
    for (const std::string& request : requests) input += request + "\n";
    return run_tool_with_input({"--state", state_, "batch"}, input);
  }
  // Must stay declared before state_, whose initializer calls dir_.path(); members are initialized
  // in the order of their declaration.
  TempDir dir_;
  const std::string state_ = dir_.path("state.db");
};

// The value starts at 0, becomes 5 with request 2, stays 5 through the dry run of 99 and the
// refused external call, and becomes 7 when request 6 adds 2. The expectations below follow that
// path.
TEST_F(Batch, AnswersEveryRequestInOrder) {
  ToolRun run = batch({
      R"({"id": 1, "query": "active_stake"})",
      R"({"id": 2, "call": "set_active_stake", "argument": 5, "as": "pool"})",
      R"({"id": 3, "query": "set_active_stake", "argument": 99})",  // a dry run: forgotten
      R"({"id": 4, "query": "active_stake"})",
      R"({"id": 5, "call": "set_active_stake", "argument": 1, "as": "external"})",
      R"({"id": 6, "call": "increase_active_stake", "argument": 2, "as": "entry"})",
      R"({"id": 7, "events": {"attribute": "active_stake", "tail": 1}})",
      R"({"id": 8, "log": {"outcome": "aborted"}})",
      R"({"id": 9, "state": null})",
  });
  // The exit status is 0 even though request 5 panics: a failed call is reported in its own
  // answer, not through the process.
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<Json> answers = answers_of(run);
  ASSERT_EQ(answers.size(), 9u) << run.out;
  // The ids were handed out as 1 to 9 in request order, so comparing each with i + 1 checks both
  // the echo and the order.
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i]["id"], i + 1) << answers[i];
  EXPECT_EQ(answers[0]["result"], 0);
  EXPECT_EQ(answers[1]["outcome"], "ok");
  EXPECT_EQ(answers[1]["call"], 2);  // after init
  EXPECT_EQ(answers[2]["events"][0]["change"]["new"], 99);
  // A committed call gets a number in the log; the dry run reports the event it would have emitted
  // but has no number.
  EXPECT_FALSE(answers[2].contains("call"));
  EXPECT_EQ(answers[3]["result"], 5);
  EXPECT_EQ(answers[4]["outcome"], "panic");
  EXPECT_EQ(answers[4]["message"], "[substrate] Transactions from external callers are not allowed");
  EXPECT_EQ(answers[5]["outcome"], "ok");
  // Two updates of active_stake are committed by now, 0 to 5 and 5 to 7; a tail of 1 keeps the
  // newest.
  ASSERT_EQ(answers[6]["events"].size(), 1u);
  EXPECT_EQ(answers[6]["events"][0]["change"], Json::parse(R"({"kind": "updated", "old": 5, "new": 7})"));
  ASSERT_EQ(answers[7]["log"].size(), 1u);
  // The refused call still takes a number: init is 1, the first set is 2, the refusal 3 and the
  // increase 4.
  EXPECT_EQ(answers[7]["log"][0]["call"], 3);
  EXPECT_EQ(answers[8]["state"]["active_stake"], 7);

  // What the batch committed is in the file; its queries are not.
  ToolRun log = run_tool({"--state", state_, "log", "--json"});
  Json calls = Json::parse(log.out);
  ASSERT_EQ(calls.size(), 4u);  // init, the two calls, the refused one
  EXPECT_EQ(Json::parse(run_tool({"--state", state_, "query", "active_stake", "--json"}).out)["result"], 7);
}

TEST_F(Batch, ABadRequestIsAnsweredAndTheBatchGoesOn) {
  const std::string before = fingerprint(state_);
  // error is a part of the expected message, not the whole of it.
  struct Bad {
    std::string request;
    std::string error;
  };
  const Bad cases[] = {
      {"{", "line 1:1:2: malformed JSON"},
      {"[1]", "request: expected a JSON object"},
      {R"({"frobnicate": 1})", "request: expected one of call, query"},
      {R"({"call": "set_everything", "argument": 1})", "call: unknown export \"set_everything\""},
      {R"({"call": "set_active_stake"})", "argument: missing: set_active_stake takes u64"},
      {R"({"call": "set_active_stake", "argument": -1})", "argument: value -1 out of range"},
      {R"({"call": "set_active_stake", "argument": 1, "as": "mallory"})", "as: unknown caller \"mallory\""},
      {R"({"call": "set_active_stake", "argument": 1, "gas": 5})", "gas: unknown field"},
      {R"({"call": "active_stake", "query": "active_stake"})", "request: both \"call\" and \"query\""},
      {R"({"events": {"calls": "9..3"}})", "events.calls: expected a call number or a range"},
      {R"({"log": {"colour": "red"}})", "log.colour: unknown filter"},
      {R"({"snapshot": "restore", "name": "nothing"})", "no snapshot \"nothing\""},
      {R"({"snapshot": "save", "name": "a b"})", "snapshot name \"a b\""},
      {R"({"log": {"topic": "nope"}})", "log.topic: unknown topic \"nope\""},
  };
  std::vector<std::string> requests;
  for (const Bad& c : cases) requests.push_back(c.request);
  // A valid request after the bad ones shows that the batch reached its end, and its result of 0
  // that none of the attempted sets took effect.
  requests.push_back(R"({"query": "active_stake"})");
  ToolRun run = batch(requests);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<Json> answers = answers_of(run);
  // Fatal, because the loop below indexes answers by the position of the case.
  ASSERT_EQ(answers.size(), std::size(cases) + 1) << run.out;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Status 2 stands inside the answer here, while the process itself exits with 0.
    EXPECT_EQ(answers[i]["status"], 2) << cases[i].request;
    EXPECT_NE(answers[i].value("error", "").find(cases[i].error), std::string::npos)
        << cases[i].request << " -> " << answers[i];
  }
  EXPECT_EQ(answers.back()["result"], 0);
  EXPECT_EQ(fingerprint(state_), before);
}

TEST_F(Batch, SnapshotsInsideABatchAreSeenByItsLaterCalls) {
  // Numbers run init 1, set to 5 as 2, set to 6 as 3. The restore drops call 3 along with its
  // value, so the increase takes number 3 again.
  ToolRun run = batch({
      R"({"call": "set_active_stake", "argument": 5})",
      R"({"snapshot": "save", "name": "five"})",
      R"({"call": "set_active_stake", "argument": 6})",
      R"({"snapshot": "restore", "name": "five"})",
      R"({"query": "active_stake"})",
      R"({"call": "increase_active_stake", "argument": 1})",
      R"({"snapshot": "list"})",
  });
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<Json> answers = answers_of(run);
  ASSERT_EQ(answers.size(), 7u) << run.out;
  EXPECT_EQ(answers[3]["done"], "restored");
  EXPECT_EQ(answers[4]["result"], 5);
  // The call after the restore commits on the restored state: 5 + 1, numbered after the
  // restored log (init and the first call).
  EXPECT_EQ(answers[5]["events"][0]["change"], Json::parse(R"({"kind": "updated", "old": 5, "new": 6})"));
  EXPECT_EQ(answers[5]["call"], 3);
  // Restoring a snapshot does not use it up: it is still listed afterwards.
  ASSERT_EQ(answers[6]["snapshots"].size(), 1u);
  EXPECT_EQ(answers[6]["snapshots"][0]["name"], "five");
}

TEST_F(Batch, ACallOutOfGasSaysHowARequestRaisesTheLimit) {
  ToolRun run = batch({R"({"call": "increase_active_stake", "argument": 1, "gas_limit": 100})"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<Json> answers = answers_of(run);
  ASSERT_EQ(answers.size(), 1u) << run.out;
  // Running out of gas is an outcome of the call, so the batch still exits with 0.
  EXPECT_EQ(answers[0]["outcome"], "out_of_gas");
  EXPECT_EQ(answers[0]["message"], "the gas limit of 100 ran out; raise it with \"gas_limit\" in the request");
}

// Under --max-memory the registry grows until the limit, then its inserts abort with the
// module's own message and a note of the limit; what was saved before stays, and a larger
// limit lets the same state grow on.
TEST_F(Batch, AMemoryLimitStopsGrowthWithANote) {
  // A JSON fragment shared by the operator's own insert and each provisioner's, so that they all
  // name the same operator.
  const std::string op = R"({"contract": ")" + std::string(64, 'c') + R"("})";
  // The multiplier is odd, so multiplying modulo 2^32 maps different n to different keys and no
  // insert repeats an earlier one. The key is eight zero-padded hex digits, which with the
  // terminator fill the nine bytes; 378 more digits make 386, or 193 bytes.
  auto insert = [&](std::uint32_t n) {
    char key[9];
    std::snprintf(key, sizeof key, "%08x", n * 2654435761u);
    return R"({"call": "insert_provisioner", "argument": {"operator": )" + op + R"(, "provisioner": ")" + key +
           std::string(378, 'a') + R"("}})";
  };
  // The operator goes in first and takes answer 0, so the answer to insert(n) is at index n + 1.
  std::string input = R"({"call": "insert_operator", "argument": {"operator": )" + op +
                      R"(, "info": {"capacity": {"current": 0, "maximum": 100000}, "performance_fee_rate": )"
                      R"({"numerator": 0, "denominator": 1}, "sync_data": {"first": 0, "second": 0}, )"
                      R"("provisioners": [], "constraint": 0}}})"
                      "\n";
  constexpr std::uint32_t kTries = 4000;  // more than 1 MiB holds
  for (std::uint32_t n = 0; n < kTries; ++n) input += insert(n) + "\n";
  ToolRun run = run_tool_with_input({"--state", state_, "--max-memory", "1", "batch"}, input);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<Json> answers = answers_of(run);
  // Inserts that abort are answered too, so the count does not depend on where the limit strikes.
  ASSERT_EQ(answers.size(), kTries + 1);
  // Counts the successes before the first failure. The bound on inserted keeps the index at kTries
  // or below, which is the last answer.
  std::uint32_t inserted = 0;
  while (inserted < kTries && answers[inserted + 1]["outcome"] == "ok") ++inserted;
  ASSERT_GT(inserted, 100u);
  // Shows that the limit was really reached, and makes answers[inserted + 1] below the first
  // failed insert.
  ASSERT_LT(inserted, kTries);
  EXPECT_EQ(answers[inserted + 1]["message"], "memory allocation failed");
  EXPECT_NE(run.err.find("note: substrate's linear memory is at the limit of 1 MiB (--max-memory raises it"),
            std::string::npos)
      << run.err;

  // Repeats the very insert that failed first, now without --max-memory.
  ToolRun more = run_tool_with_input({"--state", state_, "batch"}, insert(inserted) + "\n");
  ASSERT_EQ(more.status, 0) << more.err;
  EXPECT_EQ(answers_of(more).at(0)["outcome"], "ok") << more.out;
  // The note about the limit appears only when the limit is met, so this run leaves standard error
  // empty.
  EXPECT_EQ(more.err, "");
}

TEST_F(Batch, AMissingStateIsBadInput) {
  ToolRun run = run_tool_with_input({"--state", dir_.path("none.db"), "batch"}, R"({"query": "active_stake"})"
                                                                                "\n");
  // A missing state fails the whole run with status 2 on the process, unlike a bad request, which
  // carries its status in its answer.
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("does not exist"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tarvik::tool::testing
