// --trace through the binary: the call tree with every host service in order, the hub call
// decoded, events, where a call aborted, and gas that adds up frame by frame.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

std::vector<std::string> services(const Json& frame) {
  std::vector<std::string> out;
  for (const Json& step : frame["steps"]) out.push_back(step["service"]);
  return out;
}

// A frame's gas is its own instructions, its host prices and its callees' gas.
void expect_gas_adds_up(const Json& frame) {
  std::uint64_t sum = frame["own_gas"];
  for (const Json& step : frame["steps"]) {
    sum += step["gas"].get<std::uint64_t>();
    if (step.contains("call")) {
      sum += step["call"]["gas"].get<std::uint64_t>();
      expect_gas_adds_up(step["call"]);
    }
  }
  EXPECT_EQ(sum, frame["gas"].get<std::uint64_t>()) << frame.dump();
}

class Traces : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fresh_session(state_)); }
  Json traced(const std::vector<std::string>& args, int status) {
    std::vector<std::string> full = {"--state", state_, "--json"};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back("--trace");
    ToolRun run = run_tool(full);
    EXPECT_EQ(run.status, status) << run.err;
    return Json::parse(run.out);
  }
  TempDir dir_;
  const std::string state_ = dir_.path("state.db");
};

TEST_F(Traces, AMutationAsksCallerCallstackAndHubThenEmits) {
  Json record = traced({"call", "set_active_stake", "7"}, 0);
  const Json& trace = record["trace"];
  EXPECT_EQ(trace["contract"], "substrate");
  EXPECT_EQ(trace["function"], "set_active_stake");
  EXPECT_EQ(trace["argument"], 7);
  EXPECT_EQ(trace["outcome"], "ok");
  EXPECT_EQ(trace["gas"], record["gas"]);
  EXPECT_EQ(services(trace), (std::vector<std::string>{"caller", "callstack", "c", "emit"}));
  EXPECT_EQ(trace["steps"][0]["caller"], "pool");
  EXPECT_EQ(trace["steps"][1]["callstack"], Json::array({"pool"}));
  const Json& hub = trace["steps"][2]["call"];
  EXPECT_EQ(hub["contract"], "hub");
  EXPECT_EQ(hub["function"], "contract");
  EXPECT_EQ(hub["argument"], "pool");
  EXPECT_EQ(hub["result"], "pool");
  EXPECT_EQ(trace["steps"][3]["event"], record["events"][0]);
  // Prices as the sandbox's schedule has them: caller 50, one call-stack entry 54, c 1000 and
  // one per byte of the name "contract".
  EXPECT_EQ(trace["steps"][0]["gas"], 50);
  EXPECT_EQ(trace["steps"][1]["gas"], 54);
  EXPECT_EQ(trace["steps"][2]["gas"], 1000 + 8);
  expect_gas_adds_up(trace);

  // Through the entry contract: the same services, the pool found at entry 1.
  Json entered = traced({"call", "set_active_stake", "8", "--as", "entry"}, 0);
  const Json& through_entry = entered["trace"];
  EXPECT_EQ(through_entry["outcome"], "ok");
  EXPECT_EQ(services(through_entry), (std::vector<std::string>{"caller", "callstack", "c", "emit"}));
  EXPECT_EQ(through_entry["steps"][0]["caller"], "entry");
  EXPECT_EQ(through_entry["steps"][1]["callstack"], Json::array({"entry", "pool"}));
  // callstack 50 and 4 per entry.
  EXPECT_EQ(through_entry["steps"][1]["gas"], 58);
  expect_gas_adds_up(through_entry);
}

TEST_F(Traces, AnAbortEndsWithItsMessage) {
  Json refused = traced({"call", "set_active_stake", "7", "--as", "external"}, 1);
  const Json& trace = refused["trace"];
  EXPECT_EQ(trace["outcome"], "panic");
  EXPECT_EQ(trace["message"], "[substrate] Transactions from external callers are not allowed");
  ASSERT_FALSE(trace["steps"].empty());
  EXPECT_EQ(trace["steps"].back()["service"], "panic");
  EXPECT_EQ(trace["steps"].back()["message"], trace["message"]);
  expect_gas_adds_up(trace);

  // Without a pool at the hub, the hub answers null and the module gives up after it.
  ASSERT_EQ(run_tool({"--state", state_, "hub", "pool", "--remove"}).status, 0);
  Json orphan = traced({"query", "set_active_stake", "7"}, 1);
  const Json& steps = orphan["trace"]["steps"];
  EXPECT_EQ(services(orphan["trace"]), (std::vector<std::string>{"caller", "callstack", "c", "panic"}));
  EXPECT_TRUE(steps[2]["call"]["result"].is_null());
  expect_gas_adds_up(orphan["trace"]);
}

TEST_F(Traces, RunTracesEveryCall) {
  const std::string scenario = dir_.path("two.json");
  std::ofstream(scenario) << R"({"steps": [{"call": "active_stake"},
      {"call": "set_active_stake", "argument": 3, "as": "entry"}]})";
  ToolRun run = run_tool({"run", "--json", "--trace", scenario});
  ASSERT_EQ(run.status, 0) << run.err;
  Json records = Json::parse(run.out)[0]["records"];
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0]["trace"]["steps"].empty());  // a query needs no host service
  EXPECT_EQ(records[1]["trace"]["steps"][1]["callstack"], Json::array({"entry", "pool"}));
  // For people, the same tree as indented lines.
  ToolRun text = run_tool({"run", "--trace", scenario});
  EXPECT_NE(text.out.find("substrate.set_active_stake(3)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("hub.contract(pool)"), std::string::npos) << text.out;
}

}  // namespace
}  // namespace tarvik::tool::testing
