// Every way a call can abort leaves the contract exactly as before: memory bytes, memory size
// and mutable globals; also when the abort comes after nested calls (which then vanish too),
// and when the contract was re-entered.
#include <gtest/gtest.h>

#include "sandbox/src/natives.hpp"
#include "tests/sandbox/test_support.hpp"

namespace tarvik::sandbox::testing {
namespace {

const ContractId kProbe = contract_id(0xA1);
const ContractId kOther = contract_id(0xA2);
const ContractId kForwarder = contract_id(0xA3);

constexpr std::uint32_t kStateOffset = 100000;  // in page 1, clear of the buffer
constexpr std::uint32_t kCounter = 131072;      // probe's count of `call`s

struct State {
  Bytes memory;
  std::vector<std::uint64_t> globals;
  bool operator==(const State& other) const { return memory == other.memory && globals == other.globals; }
};

State state_of(const Sandbox& sandbox, const ContractId& id) {
  const std::uint8_t* data = sandbox.memory_data(id);
  return State{Bytes(data, data + sandbox.memory_size(id)), sandbox.globals(id)};
}

class Rollback : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.keep_event_log(true);
    deploy_probe(sandbox_, kProbe);
    deploy_probe(sandbox_, kOther);
    // Some state from an earlier successful call, so that "before" is not the initial image.
    ASSERT_EQ(call(kProbe, "write", write_argument(kStateOffset, text_bytes("committed"))).outcome, Outcome::Ok);
    ASSERT_EQ(call(kProbe, "move_sp", {}).outcome, Outcome::Ok);
  }
  CallResult call(const ContractId& target, std::string_view function, const Bytes& argument, std::uint64_t gas = 0) {
    return sandbox_.call(Origin::none(), target, function, argument, gas);
  }
  Sandbox sandbox_;
};

struct AbortCase {
  const char* function;
  Outcome outcome;
  const char* message;  // exact for panics, a prefix for traps
};

TEST_F(Rollback, AnAbortedCallLeavesMemoryAndGlobalsAsBefore) {
  const AbortCase cases[] = {
      {"write_then_panic", Outcome::Panic, "boom"},
      {"write_then_trap", Outcome::Panic, "trap: unreachable"},
      {"write_then_burn", Outcome::OutOfGas, ""},
  };
  // Writes across pages and chunk boundaries, over committed and untouched bytes.
  Bytes overwrite(3 * 4096 + 10, 0xEE);
  for (const AbortCase& c : cases) {
    State before = state_of(sandbox_, kProbe);
    CallResult result = call(kProbe, c.function, write_argument(kStateOffset - 5, overwrite), 1'000'000);
    EXPECT_EQ(result.outcome, c.outcome) << c.function;
    EXPECT_EQ(as_text(result.data).substr(0, std::string(c.message).size()), c.message) << c.function;
    EXPECT_TRUE(state_of(sandbox_, kProbe) == before) << c.function;
    EXPECT_TRUE(result.events.empty());
  }
  EXPECT_EQ(as_text(memory_bytes(sandbox_, kProbe, kStateOffset, 9)), "committed");
}

TEST_F(Rollback, AGrowthIsUndoneWithTheCall) {
  State before = state_of(sandbox_, kProbe);
  CallResult aborted = call(kProbe, "grow_then_panic", u32_bytes(5));
  EXPECT_EQ(aborted.outcome, Outcome::Panic);
  EXPECT_EQ(sandbox_.memory_size(kProbe), before.memory.size());
  EXPECT_TRUE(state_of(sandbox_, kProbe) == before);

  // Growing again yields zeroed memory, not the bytes the aborted call left beyond the end.
  CallResult grown = call(kProbe, "grow", u32_bytes(5));
  ASSERT_EQ(grown.outcome, Outcome::Ok);
  EXPECT_EQ(read_u32(grown.data, 0), 3u);
  std::uint32_t size = sandbox_.memory_size(kProbe);
  EXPECT_EQ(size, 8u * 65536);
  EXPECT_EQ(memory_bytes(sandbox_, kProbe, size - 4, 4), Bytes(4, 0));
}

// Undoing a growth keeps the room it made: the same growth again, undone or kept, copies
// nothing (the memory stays where it is), so that neither costs more in a larger memory.
TEST_F(Rollback, AnUndoneGrowthKeepsItsRoom) {
  ASSERT_EQ(call(kProbe, "grow_then_panic", u32_bytes(5)).outcome, Outcome::Panic);
  const std::uint8_t* where = sandbox_.memory_data(kProbe);
  ASSERT_EQ(call(kProbe, "grow_then_panic", u32_bytes(5)).outcome, Outcome::Panic);
  EXPECT_EQ(sandbox_.memory_data(kProbe), where);
  ASSERT_EQ(call(kProbe, "grow", u32_bytes(5)).outcome, Outcome::Ok);
  EXPECT_EQ(sandbox_.memory_size(kProbe), 8u * 65536);
  EXPECT_EQ(sandbox_.memory_data(kProbe), where);
}

TEST_F(Rollback, GrowthStopsAtTheMemoryCap) {
  Limits limits;
  limits.max_memory_pages = 6;
  Sandbox capped(GasSchedule{}, limits);
  deploy_probe(capped, kProbe);
  CallResult too_far = capped.call(Origin::none(), kProbe, "grow", u32_bytes(4));
  ASSERT_EQ(too_far.outcome, Outcome::Ok);
  EXPECT_EQ(static_cast<std::int32_t>(read_u32(too_far.data, 0)), -1);
  CallResult to_the_cap = capped.call(Origin::none(), kProbe, "grow", u32_bytes(3));
  EXPECT_EQ(read_u32(to_the_cap.data, 0), 3u);
  EXPECT_EQ(capped.memory_size(kProbe), 6u * 65536);
}

TEST_F(Rollback, ACallerAbortAfterASuccessfulCallUndoesBoth) {
  State probe_before = state_of(sandbox_, kProbe);
  State other_before = state_of(sandbox_, kOther);
  CallResult result = call(kProbe, "call_then_panic",
                           call_argument(kOther, "write", write_argument(kStateOffset, text_bytes("callee"))));
  EXPECT_EQ(result.outcome, Outcome::Panic);
  EXPECT_TRUE(state_of(sandbox_, kProbe) == probe_before);
  EXPECT_TRUE(state_of(sandbox_, kOther) == other_before);
}

TEST_F(Rollback, ACalleeAbortUndoesOnlyTheCallee) {
  State other_before = state_of(sandbox_, kOther);
  CallResult result = call(
      kProbe, "call", call_argument(kOther, "write_then_trap", write_argument(kStateOffset, text_bytes("callee"))));
  ASSERT_EQ(result.outcome, Outcome::Ok);
  EXPECT_EQ(forwarded(result.data).code, -1);
  EXPECT_TRUE(state_of(sandbox_, kOther) == other_before);
  EXPECT_EQ(read_u32(memory_bytes(sandbox_, kProbe, kCounter, 4), 0), 1u) << "the caller's own change stays";
}

TEST_F(Rollback, ReenteringTheSameContractKeepsFramesApart) {
  // probe -> probe.write succeeds; the outer frame then panics: both changes vanish.
  State before = state_of(sandbox_, kProbe);
  CallResult nested_ok =
      call(kProbe, "call_then_panic", call_argument(kProbe, "write", write_argument(kCounter, u32_bytes(77))));
  EXPECT_EQ(nested_ok.outcome, Outcome::Panic);
  EXPECT_TRUE(state_of(sandbox_, kProbe) == before);

  // probe -> probe.write_then_panic: the inner write to the counter page vanishes, the outer
  // frame's count (written before the call, on the same page) survives.
  CallResult inner_fails =
      call(kProbe, "call", call_argument(kProbe, "write_then_panic", write_argument(kCounter + 8, u32_bytes(77))));
  ASSERT_EQ(inner_fails.outcome, Outcome::Ok);
  EXPECT_EQ(forwarded(inner_fails.data).code, -1);
  EXPECT_EQ(read_u32(memory_bytes(sandbox_, kProbe, kCounter, 4), 0), 1u);
  EXPECT_EQ(memory_bytes(sandbox_, kProbe, kCounter + 8, 4), Bytes(4, 0));

  // probe -> probe.write succeeds and the outer frame succeeds: both changes stay.
  CallResult both = call(kProbe, "call", call_argument(kProbe, "write", write_argument(kCounter + 8, u32_bytes(78))));
  ASSERT_EQ(both.outcome, Outcome::Ok);
  EXPECT_EQ(read_u32(memory_bytes(sandbox_, kProbe, kCounter, 4), 0), 2u);
  EXPECT_EQ(read_u32(memory_bytes(sandbox_, kProbe, kCounter + 8, 4), 0), 78u);
}

// A native in the middle: probe -> forwarder -> probe. The forwarder passes the call on and
// answers what it got.
class Forwarder : public NativeContract {
 public:
  NativeAnswer call(NativeHost& host, std::string_view, const Bytes& argument) override {
    CallResult result = host.call(kProbe, "write", argument, 0);
    NativeAnswer answer;
    answer.outcome = result.outcome;
    answer.data = result.data;
    if (fail_after_call) {
      answer.outcome = Outcome::Panic;
      answer.data = text_bytes("forwarder gives up");
    }
    return answer;
  }
  bool fail_after_call = false;
};

TEST_F(Rollback, ReentryThroughANativeRollsBackWithTheNative) {
  auto forwarder = std::make_shared<Forwarder>();
  ASSERT_EQ(sandbox_.deploy_native(kForwarder, forwarder), "");

  forwarder->fail_after_call = true;
  CallResult failed =
      call(kProbe, "call", call_argument(kForwarder, "any", write_argument(kStateOffset, text_bytes("via"))));
  ASSERT_EQ(failed.outcome, Outcome::Ok);
  Forwarded answer = forwarded(failed.data);
  EXPECT_EQ(answer.code, -1);
  EXPECT_EQ(panic_record_message(answer.data), "forwarder gives up");
  EXPECT_EQ(as_text(memory_bytes(sandbox_, kProbe, kStateOffset, 9)), "committed") << "the inner write is gone";
  EXPECT_EQ(read_u32(memory_bytes(sandbox_, kProbe, kCounter, 4), 0), 1u);

  forwarder->fail_after_call = false;
  CallResult passed =
      call(kProbe, "call", call_argument(kForwarder, "any", write_argument(kStateOffset, text_bytes("via"))));
  ASSERT_EQ(passed.outcome, Outcome::Ok);
  EXPECT_EQ(forwarded(passed.data).code, 0);
  EXPECT_EQ(as_text(memory_bytes(sandbox_, kProbe, kStateOffset, 9)), "viamitted");
  EXPECT_EQ(read_u32(memory_bytes(sandbox_, kProbe, kCounter, 4), 0), 2u);
}

TEST_F(Rollback, RecursionUntilTheDepthLimitThenEverythingUnwinds) {
  Limits limits;
  limits.max_call_depth = 5;
  Sandbox shallow(GasSchedule{}, limits);
  deploy_probe(shallow, kProbe);
  CallResult result = shallow.call(Origin::none(), kProbe, "recurse", Bytes(kProbe.begin(), kProbe.end()));
  ASSERT_EQ(result.outcome, Outcome::Ok);
  EXPECT_EQ(read_u32(result.data, 0), 5u) << "five nested calls below the top-level one";
  EXPECT_EQ(static_cast<std::int32_t>(read_u32(result.data, 4)), -1);
}

TEST_F(Rollback, DeepRecursionWithTheDefaultLimit) {
  CallResult result = call(kProbe, "recurse", Bytes(kProbe.begin(), kProbe.end()));
  ASSERT_EQ(result.outcome, Outcome::Ok);
  EXPECT_EQ(read_u32(result.data, 0), Limits{}.max_call_depth);
}

TEST_F(Rollback, EventsOfAbortedFramesAreDiscarded) {
  std::size_t logged = sandbox_.event_log().size();
  CallResult aborted = call(kProbe, "emit_then_panic", emit_argument("topic", text_bytes("lost")));
  EXPECT_EQ(aborted.outcome, Outcome::Panic);
  EXPECT_TRUE(aborted.events.empty());
  EXPECT_EQ(sandbox_.event_log().size(), logged);

  // A callee's event survives only with the callee and its caller.
  CallResult callee_aborts = call(kProbe, "call", call_argument(kOther, "emit_then_panic", emit_argument("t", {})));
  ASSERT_EQ(callee_aborts.outcome, Outcome::Ok);
  EXPECT_TRUE(callee_aborts.events.empty());
  CallResult caller_aborts = call(kProbe, "call_then_panic", call_argument(kOther, "emit", emit_argument("t", {})));
  EXPECT_EQ(caller_aborts.outcome, Outcome::Panic);
  EXPECT_EQ(sandbox_.event_log().size(), logged);

  CallResult kept = call(kProbe, "call", call_argument(kOther, "emit", emit_argument("topic", text_bytes("payload"))));
  ASSERT_EQ(kept.outcome, Outcome::Ok);
  ASSERT_EQ(kept.events.size(), 1u);
  EXPECT_EQ(kept.events[0].source, kOther);
  EXPECT_EQ(kept.events[0].topic, "topic");
  EXPECT_EQ(as_text(kept.events[0].payload), "payload");
  ASSERT_EQ(sandbox_.event_log().size(), logged + 1);
  EXPECT_EQ(sandbox_.event_log().back().topic, "topic");
}

// A dry run reports what a successful call did and then forgets it: memory, growth, globals,
// nested callees' writes and events, the event log and the commit observer.
TEST_F(Rollback, ADryRunReportsTheCallAndKeepsNothing) {
  int commits = 0;
  sandbox_.on_commit([&](const std::vector<MemoryDelta>&, const std::vector<Event>&) { ++commits; });
  State probe = state_of(sandbox_, kProbe), other = state_of(sandbox_, kOther);
  std::size_t logged = sandbox_.event_log().size();
  struct DryCase {
    const char* function;
    Bytes argument;
  };
  const DryCase cases[] = {
      {"write", write_argument(kStateOffset, Bytes(3 * 4096, 0xEE))},
      {"grow", u32_bytes(2)},
      {"move_sp", {}},
      {"call", call_argument(kOther, "write", write_argument(kStateOffset, text_bytes("nested")))},
      {"call", call_argument(kOther, "emit", emit_argument("topic", text_bytes("payload")))},
  };
  for (const DryCase& c : cases) {
    CallResult result = sandbox_.query(Origin::none(), kProbe, c.function, c.argument);
    ASSERT_EQ(result.outcome, Outcome::Ok) << c.function;
    EXPECT_GT(result.gas_used, 0u);
    EXPECT_TRUE(state_of(sandbox_, kProbe) == probe) << c.function;
    EXPECT_TRUE(state_of(sandbox_, kOther) == other) << c.function;
  }
  CallResult emitted = sandbox_.query(Origin::none(), kProbe, "emit", emit_argument("topic", text_bytes("seen")));
  ASSERT_EQ(emitted.events.size(), 1u);
  EXPECT_EQ(as_text(emitted.events[0].payload), "seen");
  EXPECT_EQ(sandbox_.event_log().size(), logged);
  EXPECT_EQ(commits, 0);
  // The same call for real still commits.
  ASSERT_EQ(call(kProbe, "write", write_argument(kStateOffset, text_bytes("real"))).outcome, Outcome::Ok);
  EXPECT_EQ(commits, 1);
  EXPECT_FALSE(state_of(sandbox_, kProbe) == probe);
}

TEST_F(Rollback, RunningOutOfInterpreterStackIsATrap) {
  State before = state_of(sandbox_, kProbe);
  CallResult top_level = call(kProbe, "deep", {});
  EXPECT_EQ(top_level.outcome, Outcome::Panic);
  EXPECT_EQ(as_text(top_level.data).substr(0, 6), "trap: ");
  EXPECT_TRUE(state_of(sandbox_, kProbe) == before);
  // Nested, the caller is told and goes on.
  CallResult nested = call(kProbe, "call", call_argument(kOther, "deep", {}));
  ASSERT_EQ(nested.outcome, Outcome::Ok);
  EXPECT_EQ(forwarded(nested.data).code, -1);
}

TEST_F(Rollback, ATrapDoesNotSpoilLaterCalls) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call(kProbe, "write_then_trap", write_argument(kStateOffset, text_bytes("x"))).outcome, Outcome::Panic);
    CallResult echo = call(kProbe, "echo", text_bytes("still here"));
    EXPECT_EQ(echo.outcome, Outcome::Ok);
    EXPECT_EQ(as_text(echo.data), "still here");
  }
}

}  // namespace
}  // namespace tarvik::sandbox::testing
