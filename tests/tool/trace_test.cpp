// --trace through the binary: the call tree with every host service in order, the hub call
// decoded, events, where a call aborted, and gas that adds up frame by frame.
#include <fstream>

#include <gtest/gtest.h>

#include "sandbox/tool/contracts.hpp"
#include "sandbox/tool/events.hpp"
#include "sandbox/tool/trace.hpp"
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

// What a state keeps of a call's trace is the packed form without what its call-log entry and
// the event log hold; read back with those, it is the tree a recorder that saves nothing gives.
// Each case feeds both recorders the reports of one call, as the sandbox makes them.
struct Reports {
  const char* name;
  void (*feed)(sandbox::CallTracer&);
  // The call's events as the event log keeps them (of a call that succeeded): topic, payload.
  std::vector<std::pair<std::string, Bytes>> logged;
};

sandbox::HostCall service(std::string_view name, std::uint64_t price, std::vector<ContractId> ids = {},
                          std::string_view topic = {}, Bytes data = {}) {
  return sandbox::HostCall{name, price, std::move(ids), topic, std::move(data)};
}

Bytes named(std::uint8_t present, const ContractId& id) {
  Bytes out{present};
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

const Bytes kSeven = {7, 0, 0, 0, 0, 0, 0, 0};
const Bytes kPayload = {1, 2, 0, 0, 0, 0, 0, 0, 0, 9};

const Reports kReports[] = {
    {"a mutation asking the hub, then emitting",
     [](sandbox::CallTracer& t) {
       t.enter(substrate_id(), "set_active_stake", kSeven, 3000000);
       t.host(service("caller", 50, {pool_id()}));
       t.host(service("callstack", 54, {pool_id()}));
       t.host(service("c", 1008));
       t.enter(hub_id(), "contract", {4, 0, 0, 0, 'p', 'o', 'o', 'l'}, 2990000);
       t.leave(sandbox::Outcome::Ok, named(1, pool_id()), 0);
       t.host(service("emit", 831, {}, "runtime_update", kPayload));
       t.leave(sandbox::Outcome::Ok, {}, 3100);
     },
     {{"runtime_update", kPayload}}},
    {"a callee that emits, then panics: its event is rolled back, its caller's stays",
     [](sandbox::CallTracer& t) {
       t.enter(pool_id(), "forward", {1, 2, 3}, 100000);
       t.host(service("emit", 10, {}, "first", {1}));
       t.host(service("c", 1000));
       t.enter(substrate_id(), "set_active_stake", {1}, 90000);
       t.host(service("emit", 20, {}, "runtime_update", {2}));
       t.host(service("panic", 30, {}, {}, {'n', 'o'}));
       t.leave(sandbox::Outcome::Panic, {'n', 'o'}, 500);
       t.enter(hub_id(), "contract", {9}, 80000);  // a callee without a `c` of its own
       t.leave(sandbox::Outcome::Ok, named(0, pool_id()), 7);
       t.host(service("emit", 40, {}, "third", {3, 0, 0, 0, 0, 0}));
       t.host(service("other_service", 5));
       t.leave(sandbox::Outcome::Ok, {0xab}, 2000);
     },
     {{"first", {1}}, {"third", {3, 0, 0, 0, 0, 0}}}},
    {"an aborted call keeps its events",
     [](sandbox::CallTracer& t) {
       t.enter(substrate_id(), "set_active_stake", kSeven, 1000);
       t.host(service("caller", 50, {}));
       t.host(service("emit", 831, {}, "runtime_update", kPayload));
       t.leave(sandbox::Outcome::OutOfGas, {}, 1000);
     },
     {}},
};

TEST(PackedTraces, ReadBackAsTheRecordedTree) {
  for (const Reports& reports : kReports) {
    for (bool argument_logged : {false, true}) {
      SCOPED_TRACE(std::string(reports.name) + (argument_logged ? ", argument from the log" : ""));
      TraceRecorder full, saved;
      reports.feed(full);
      const Json expected = full.take();
      ASSERT_EQ(expected.size(), 1u);
      // The session leaves the argument to the log only where it has a JSON form there.
      if (argument_logged && !expected[0].contains("argument")) continue;
      saved.start(true, argument_logged);
      reports.feed(saved);
      TracedCall call{expected[0]["contract"], expected[0]["function"], expected[0].value("argument", Json()), {}};
      for (const auto& [topic, payload] : reports.logged)
        call.events.push_back(
            source_event(expected[0]["contract"], expected[0]["contract"] == "substrate", topic, payload));
      std::optional<Json> unpacked = unpack_trace(saved.packed(), call);
      ASSERT_TRUE(unpacked.has_value());
      EXPECT_EQ(*unpacked, expected[0]);
      expect_gas_adds_up(*unpacked);
      // Nothing of it stands in for what is not there: cut short, it reads as no trace.
      const auto packed = saved.packed();
      for (std::size_t size : {std::size_t{1}, packed.size() / 2, packed.size() - 1})
        EXPECT_FALSE(unpack_trace(packed.first(size), call).has_value()) << size;
      // Without the events the log should hold, it is not whole either.
      if (!call.events.empty()) {
        call.events.pop_back();
        EXPECT_FALSE(unpack_trace(saved.packed(), call).has_value());
      }
    }
  }
}

TEST(PackedTraces, TheJsonFormOfOlderStatesStillReads) {
  // As states written before the packed form keep a trace: MessagePack of the tree without the
  // argument, and each event of a call that succeeded by its number among the call's.
  const Json older = Json::parse(R"({"contract": "substrate", "function": "set_active_stake", "gas_limit": 9,
      "steps": [{"service": "emit", "gas": 831, "event_index": 0}], "outcome": "ok", "result": null,
      "gas": 900, "own_gas": 69})");
  const Json event = {{"source", "substrate"}, {"topic", "runtime_update"}};
  std::optional<Json> read =
      unpack_trace(Json::to_msgpack(older), TracedCall{"substrate", "set_active_stake", 7, {event}});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->dump(),
            R"({"contract":"substrate","function":"set_active_stake","argument":7,"gas_limit":9,)"
            R"("steps":[{"service":"emit","gas":831,"event":{"source":"substrate","topic":"runtime_update"}}],)"
            R"("outcome":"ok","result":null,"gas":900,"own_gas":69})");
  EXPECT_FALSE(unpack_trace(Json::to_msgpack(older), TracedCall{"substrate", "set_active_stake", 7, {}}).has_value());
}

}  // namespace
}  // namespace tarvik::tool::testing
