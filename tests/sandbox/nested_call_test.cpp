// Inter-contract calls as a wasm caller sees them through `c`: result codes, what the buffer
// holds afterwards, and `caller` / `callstack` along a chain of calls.
#include <gtest/gtest.h>

#include "core/src/host_abi.hpp"
#include "sandbox/src/natives.hpp"
#include "tests/sandbox/test_support.hpp"

namespace tarvik::sandbox::testing {
namespace {

// The first three ids are deployed as probes by the fixture and kNative is deployed by the tests
// that need it. kNobody and kOrigin are never deployed; they appear as a missing target or in a
// caller chain.
const ContractId kProbe = contract_id(0xB1);
const ContractId kMiddle = contract_id(0xB2);
const ContractId kLast = contract_id(0xB3);
const ContractId kNative = contract_id(0xB4);
const ContractId kNobody = contract_id(0xB5);
const ContractId kOrigin = contract_id(0xB6);
// Bounds what a callee may burn, so that a callee running out of gas does not take the caller down
// with it.
constexpr std::uint64_t kCalleeGas = 100000;

// The same probe contract runs under three ids, so a chain of calls can be told apart by id alone.
// Each test gets a fresh sandbox, and with it untouched probe memory.
class NestedCall : public ::testing::Test {
 protected:
  void SetUp() override {
    deploy_probe(sandbox_, kProbe);
    deploy_probe(sandbox_, kMiddle);
    deploy_probe(sandbox_, kLast);
  }
  // probe calls `function` of `target` with a gas limit that leaves probe enough to finish;
  // returns what `c` answered.
  Forwarded through_probe(const ContractId& target, std::string_view function, const Bytes& argument) {
    CallResult result =
        sandbox_.call(Origin::none(), kProbe, "call", call_argument(target, function, argument, kCalleeGas));
    // Whatever the callee did, probe itself has to succeed; the callee's failure is inside the
    // forwarded code. This is an EXPECT because the ASSERT macros return without a value, which a
    // function returning Forwarded cannot do.
    EXPECT_EQ(result.outcome, Outcome::Ok) << as_text(result.data);
    return forwarded(result.data);
  }
  Sandbox sandbox_;
};

TEST_F(NestedCall, ASuccessfulCallLeavesTheResultInTheBuffer) {
  Forwarded answer = through_probe(kMiddle, "echo", text_bytes("ping"));
  // On success the code is the length of the result, here the 4 bytes of "ping".
  EXPECT_EQ(answer.code, 4);
  EXPECT_EQ(as_text(answer.data), "ping");
}

struct FailureCase {
  const char* name;
  ContractId target;
  const char* function;
  Bytes argument;
  std::int32_t code;
  // Null is not the same as "": null expects no data at all, while "" expects a Panic record whose
  // message is empty.
  const char* message;  // the Panic record's message; exact unless it ends in "..."
};

TEST_F(NestedCall, FailuresComeBackAsCodes) {
  // Panics, traps and oversized results all come back as -1 with a record, exhausted gas as -2 and
  // anything that cannot be called as -3, both without data. A missing contract, a missing export
  // and an export of the wrong type are thus the same to the caller.
  const FailureCase cases[] = {
      {"callee panics", kMiddle, "panic_with", text_bytes("it \"broke\""), -1, "it \"broke\""},
      {"empty panic message", kMiddle, "panic_with", {}, -1, ""},
      {"callee traps", kMiddle, "write_then_trap", write_argument(100000, {}), -1, "trap: unreachable..."},
      {"callee returns too much",
       kMiddle,
       "bad_length",
       {},
       -1,
       "result length 65537 is outside the 65536-byte buffer"},
      {"callee runs out of gas", kMiddle, "write_then_burn", write_argument(100000, {}), -2, nullptr},
      {"no such contract", kNobody, "echo", {}, -3, nullptr},
      {"no such export", kMiddle, "missing", {}, -3, nullptr},
      {"export of another type", kMiddle, "two_params", {}, -3, nullptr},
  };
  for (const FailureCase& c : cases) {
    Forwarded answer = through_probe(c.target, c.function, c.argument);
    EXPECT_EQ(answer.code, c.code) << c.name;
    if (c.message == nullptr) {
      EXPECT_TRUE(answer.data.empty()) << c.name;
      continue;
    }
    std::string message = panic_record_message(answer.data);
    std::string expected = c.message;
    // Only the part before the dots is compared: "trap: unreachable..." checks the first 17
    // characters and lets any detail follow.
    if (expected.size() >= 3 && expected.compare(expected.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(message.substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3)) << c.name;
    } else {
      EXPECT_EQ(message, expected) << c.name;
    }
  }
}

TEST_F(NestedCall, TheCallerGoesOnAfterEveryFailure) {
  through_probe(kMiddle, "panic_with", text_bytes("x"));
  through_probe(kNobody, "echo", {});
  through_probe(kMiddle, "write_then_burn", write_argument(100000, {}));
  // Probe counts its `call`s at address 131072. A count of 3 shows that its own write was kept
  // each time, although the callee failed by panic, by absence and by exhausted gas.
  EXPECT_EQ(read_u32(memory_bytes(sandbox_, kProbe, 131072, 4), 0), 3u);
}

struct NativeCase {
  const char* name;
  std::shared_ptr<NativeContract> native;
  std::int32_t code;
  Bytes buffer;  // what `call` reports of the buffer: result bytes or the Panic record
};

TEST_F(NestedCall, NativesAnswerWhatTheyAreTold) {
  Bytes short_answer = text_bytes("only ten b");
  Bytes long_answer(70000, 0x5A);
  Bytes long_message(70000, 'm');
  // The code reports the full length even when the bytes are cut. A 70000-byte answer fills the
  // 65536-byte buffer, of which probe forwards 65532. For the long panic those 65532 bytes are the
  // record's 4-byte length, still 70000, and 65528 bytes of message.
  const NativeCase cases[] = {
      {"panics", std::make_shared<PanickingContract>("native says no"), -1,
       concat({u32_bytes(14), text_bytes("native says no")})},
      {"out of gas", std::make_shared<OutOfGasContract>(), -2, {}},
      {"unknown code", std::make_shared<RawCodeContract>(host_abi::kCallUnknown), host_abi::kCallUnknown, {}},
      {"code the host never uses", std::make_shared<RawCodeContract>(-4), -4, {}},
      {"short answer", std::make_shared<FixedAnswerContract>(short_answer), 10, short_answer},
      {"answer of exactly 65536 bytes", std::make_shared<FixedAnswerContract>(Bytes(65536, 1)), 65536, Bytes(65532, 1)},
      {"answer longer than the buffer", std::make_shared<FixedAnswerContract>(long_answer), 70000, Bytes(65532, 0x5A)},
      {"panic longer than the buffer",
       std::make_shared<PanickingContract>(std::string(long_message.begin(), long_message.end())), -1,
       concat({u32_bytes(70000), Bytes(65528, 'm')})},
  };
  for (const NativeCase& c : cases) {
    // Deploying again under the same id replaces the native of the previous case, so the cases can
    // share one target.
    ASSERT_EQ(sandbox_.deploy_native(kNative, c.native), "") << c.name;
    CallResult result =
        sandbox_.call(Origin::none(), kProbe, "call", call_argument(kNative, "anything", {}, kCalleeGas));
    ASSERT_EQ(result.outcome, Outcome::Ok) << c.name;
    Forwarded answer = forwarded(result.data);
    EXPECT_EQ(answer.code, c.code) << c.name;
    // probe keeps at most 65532 bytes of the buffer after its own 4-byte code.
    EXPECT_EQ(answer.data, c.buffer) << c.name;
  }
}

TEST_F(NestedCall, NativeAnswersAtTheTopLevel) {
  struct TopCase {
    std::shared_ptr<NativeContract> native;
    Outcome outcome;
  };
  // At the top level there is no wasm caller to hand a raw code to, so it becomes an Outcome: -3
  // is DoesNotExist, an unassigned negative such as -77 is a Panic, and a non-negative one is Ok.
  const TopCase cases[] = {
      {std::make_shared<FixedAnswerContract>(text_bytes("fine")), Outcome::Ok},
      {std::make_shared<PanickingContract>("no"), Outcome::Panic},
      {std::make_shared<OutOfGasContract>(), Outcome::OutOfGas},
      {std::make_shared<RawCodeContract>(-3), Outcome::DoesNotExist},
      {std::make_shared<RawCodeContract>(-77), Outcome::Panic},
      {std::make_shared<RawCodeContract>(5, text_bytes("raw")), Outcome::Ok},
  };
  for (const TopCase& c : cases) {
    ASSERT_EQ(sandbox_.deploy_native(kNative, c.native), "");
    EXPECT_EQ(sandbox_.call(Origin::none(), kNative, "f", {}).outcome, c.outcome);
  }
}

TEST_F(NestedCall, CallerIsTheImmediateCallingContract) {
  CallResult top_level = sandbox_.call(Origin::none(), kProbe, "who", {});
  ASSERT_EQ(top_level.outcome, Outcome::Ok);
  // The answer of `who` is a u32 flag, followed by the 32-byte id only when the flag is 1.
  EXPECT_EQ(top_level.data, u32_bytes(0)) << "no calling contract";

  CallResult from_origin = sandbox_.call(Origin::contract(kOrigin), kProbe, "who", {});
  EXPECT_EQ(from_origin.data, concat({u32_bytes(1), Bytes(kOrigin.begin(), kOrigin.end())}));

  Forwarded nested = through_probe(kMiddle, "who", {});
  EXPECT_EQ(nested.data, concat({u32_bytes(1), Bytes(kProbe.begin(), kProbe.end())}));
}

// Joins the ids without a count; the expectations put the u32 count in front themselves.
Bytes ids(std::initializer_list<ContractId> list) {
  Bytes bytes;
  for (const ContractId& id : list) bytes.insert(bytes.end(), id.begin(), id.end());
  return bytes;
}

// The arguments are built from the inside out, because the call to last travels as the argument of
// the call to middle.
TEST_F(NestedCall, CallstackListsCallersNearestFirst) {
  // origin -> probe -> middle -> last.stack
  Bytes to_last = call_argument(kLast, "stack", {});
  Bytes to_middle = call_argument(kMiddle, "call", to_last);
  CallResult result = sandbox_.call(Origin::contract(kOrigin), kProbe, "call", to_middle);
  ASSERT_EQ(result.outcome, Outcome::Ok);
  Forwarded at_middle = forwarded(result.data);
  // The code is the length of middle's own result: 4 bytes for the code it got from last, 4 for
  // the count and 3 * 32 for the ids, 104 in all. Unwrapping once more removes middle's code and
  // leaves 100.
  ASSERT_EQ(at_middle.code, 4 + 4 + 3 * 32);
  Forwarded at_last = forwarded(at_middle.data);
  ASSERT_EQ(at_last.code, 4 + 3 * 32);
  EXPECT_EQ(at_last.data, concat({u32_bytes(3), ids({kMiddle, kProbe, kOrigin})}));

  CallResult alone = sandbox_.call(Origin::none(), kProbe, "stack", {});
  EXPECT_EQ(alone.data, u32_bytes(0));
  Origin long_origin;
  // A chain given from outside is reported in the order given, and its ids need not be deployed.
  long_origin.chain = {kOrigin, kNobody};
  CallResult given = sandbox_.call(long_origin, kProbe, "stack", {});
  EXPECT_EQ(given.data, concat({u32_bytes(2), ids({kOrigin, kNobody})}));
}

TEST_F(NestedCall, NativesSeeTheSameChain) {
  struct Recorder : NativeContract {
    NativeAnswer call(NativeHost& host, std::string_view, const Bytes&) override {
      seen = host.origin().chain;
      self = host.self();
      return {};
    }
    std::vector<ContractId> seen;
    ContractId self{};
  };
  // The test keeps its own reference to the native, so that what it recorded can be read after the
  // call.
  auto recorder = std::make_shared<Recorder>();
  ASSERT_EQ(sandbox_.deploy_native(kNative, recorder), "");
  CallResult result = sandbox_.call(Origin::contract(kOrigin), kProbe, "call", call_argument(kNative, "f", {}));
  ASSERT_EQ(result.outcome, Outcome::Ok);
  // The chain holds the callers without the running contract, which is reported by self() instead.
  EXPECT_EQ(recorder->seen, (std::vector<ContractId>{kProbe, kOrigin}));
  EXPECT_EQ(recorder->self, kNative);
}

TEST_F(NestedCall, ANativeCanCallBackAndEmit) {
  struct Caller : NativeContract {
    NativeAnswer call(NativeHost& host, std::string_view, const Bytes&) override {
      host.emit("native", text_bytes("before"));
      CallResult echo = host.call(kLast, "echo", text_bytes("from native"), 0);
      NativeAnswer answer;
      answer.data = echo.data;
      answer.gas = 7;
      return answer;
    }
  };
  ASSERT_EQ(sandbox_.deploy_native(kNative, std::make_shared<Caller>()), "");
  CallResult result = sandbox_.call(Origin::none(), kProbe, "call", call_argument(kNative, "f", {}));
  ASSERT_EQ(result.outcome, Outcome::Ok);
  EXPECT_EQ(as_text(forwarded(result.data).data), "from native");
  // The event is credited to the native that emitted it, not to the probe that called the native
  // or the one it called.
  ASSERT_EQ(result.events.size(), 1u);
  EXPECT_EQ(result.events[0].source, kNative);
  EXPECT_EQ(result.events[0].topic, "native");
}

TEST_F(NestedCall, ALongerArgumentIsCutToTheBufferButAnnouncedInFull) {
  Bytes argument(70000, 0);
  // The factor 13 is odd, so the pattern runs through all 256 byte values before it repeats; a
  // copy shifted by a few bytes would not match.
  for (std::size_t i = 0; i < argument.size(); ++i) argument[i] = static_cast<std::uint8_t>(i * 13);
  // The buffer starts at 1024, so these are the 16 bytes just past its end. They are read before
  // the call to show later that the cut argument did not spill over.
  Bytes after_buffer = memory_bytes(sandbox_, kProbe, 1024 + 65536, 16);
  CallResult result = sandbox_.call(Origin::none(), kProbe, "length", argument);
  ASSERT_EQ(result.outcome, Outcome::Ok);
  EXPECT_EQ(result.data, u32_bytes(70000));
  // The comparison starts at byte 4, because probe's 4-byte answer has overwritten the start of
  // the argument by now.
  EXPECT_EQ(memory_bytes(sandbox_, kProbe, 1024 + 4, 65532), Bytes(argument.begin() + 4, argument.begin() + 65536));
  EXPECT_EQ(memory_bytes(sandbox_, kProbe, 1024 + 65536, 16), after_buffer);
}

TEST_F(NestedCall, ANativeReportingOutOfGasPaysOnlyWhatItClaims) {
  ASSERT_EQ(sandbox_.deploy_native(kNative, std::make_shared<OutOfGasContract>()), "");
  // Limit 0 hands the native everything, yet the caller finishes.
  CallResult result = sandbox_.call(Origin::none(), kProbe, "call", call_argument(kNative, "f", {}, 0));
  // If an out-of-gas answer were charged the whole limit, probe would have nothing left to finish
  // with and this outcome would not be Ok.
  ASSERT_EQ(result.outcome, Outcome::Ok);
  EXPECT_EQ(forwarded(result.data).code, -2);
}

// Calls `function` of `target` with the argument it was given, and answers what came back.
class Relay : public NativeContract {
 public:
  Relay(ContractId target, std::string function) : target_(target), function_(std::move(function)) {}
  NativeAnswer call(NativeHost& host, std::string_view, const Bytes& argument) override {
    CallResult result = host.call(target_, function_, argument, 0);
    NativeAnswer answer;
    // Passing the outcome on as well as the data lets a trap below the native reach probe as -1
    // instead of as a successful answer.
    answer.outcome = result.outcome;
    answer.data = result.data;
    return answer;
  }

 private:
  ContractId target_;
  std::string function_;
};

// What probe calls to reach itself again: itself, or a native relaying to it.
struct Route {
  const char* name;
  ContractId through;
};

TEST_F(NestedCall, TheCalleesWasmFramesCountOnFromTheCallers) {
  ASSERT_EQ(sandbox_.deploy_native(kNative, std::make_shared<Relay>(kProbe, "descend")), "");
  // 1024 wasm frames in all: probe's `call` holds 2 when it calls out, `descend` n holds
  // n + 2, and a native in between adds none.
  for (const Route& route : {Route{"re-entrant", kProbe}, Route{"through a native", kNative}}) {
    // Relay ignores the function name it is called with and uses its own, so any name does for the
    // native route.
    const char* function = route.through == kNative ? "any" : "descend";
    // With 1020 the count is 2 + 1020 + 2 = 1024, exactly the limit; 1021 makes 1025 and has to
    // trap.
    Forwarded fits = through_probe(route.through, function, u32_bytes(1020));
    EXPECT_EQ(fits.code, 0) << route.name << ": " << panic_record_message(fits.data);
    Forwarded too_deep = through_probe(route.through, function, u32_bytes(1021));
    EXPECT_EQ(too_deep.code, -1) << route.name;
    EXPECT_EQ(panic_record_message(too_deep.data), "trap: call stack exhausted") << route.name;
  }
}

// After a nested call of the same contract, the outer call's services work for the outer
// frame again: its own panic message is the one reported.
TEST_F(NestedCall, TheOuterFrameIsServedAgainAfterReentry) {
  ASSERT_EQ(sandbox_.deploy_native(kNative, std::make_shared<Relay>(kProbe, "echo")), "");
  for (const Route& route : {Route{"re-entrant", kProbe}, Route{"through a native", kNative}}) {
    CallResult result =
        sandbox_.call(Origin::none(), kProbe, "call_then_panic", call_argument(route.through, "echo", {}));
    EXPECT_EQ(result.outcome, Outcome::Panic) << route.name;
    // At the top level the data is the bare message, without the length in front that a wasm
    // caller finds in its buffer.
    EXPECT_EQ(as_text(result.data), "boom") << route.name;
  }
}

}  // namespace
}  // namespace tarvik::sandbox::testing
