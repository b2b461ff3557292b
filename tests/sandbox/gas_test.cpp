// Gas metering: exact counts on hand-counted functions (wat/gas.wat), the limit boundary, bulk
// memory and host prices, the prices that grow with a length or a count (wat/prices.wat), and
// gas across nested calls.
#include <gtest/gtest.h>

#include "tests/sandbox/test_support.hpp"

namespace tarvik::sandbox::testing {
namespace {

const ContractId kGas = contract_id(0x61);
const ContractId kProbe = contract_id(0x62);
const ContractId kCallee = contract_id(0x63);

// googletest builds a new fixture object for each test, so deployments do not carry over from one
// test to the next. The schedule has a default, which lets a derived fixture set its own prices
// while plain `Gas` tests use the standard ones.
class Gas : public ::testing::Test {
 protected:
  explicit Gas(GasSchedule schedule = {}) : sandbox_(schedule) {}
  void SetUp() override { ASSERT_EQ(sandbox_.deploy_wasm(kGas, module_bytes("gas")), ""); }

  // A limit of 0 does not mean an empty budget: calls made with it below finish with Ok and cost
  // thousands.
  CallResult run(std::string_view function, std::uint32_t argument, std::uint64_t gas_limit = 0) {
    return sandbox_.call(Origin::none(), kGas, function, u32_bytes(argument), gas_limit);
  }
  // Uses EXPECT because a fatal ASSERT cannot stand in a function that returns a value. After a
  // failed call the gas of that call is still returned.
  std::uint64_t cost(std::string_view function, std::uint32_t argument) {
    CallResult result = run(function, argument);
    EXPECT_EQ(result.outcome, Outcome::Ok) << function;
    return result.gas_used;
  }

  Sandbox sandbox_;
};

struct CountedCase {
  const char* function;
  std::uint32_t argument;
  std::uint64_t instructions;  // counted by hand in gas.wat
  std::uint64_t locals;        // declared by the functions it runs
};

TEST_F(Gas, EachExecutedInstructionAndDeclaredLocalCostsOne) {
  // `spin` takes 9 instructions plus 8 for each iteration, so 1000 iterations make 9 + 8 * 1000 =
  // 8009, and its one local brings the cost to 8010.
  const CountedCase cases[] = {
      {"one", 0, 1, 0},    {"spin", 0, 9, 1},   {"spin", 1, 17, 1},  {"spin", 1000, 8009, 1},
      {"branch", 1, 4, 0}, {"branch", 0, 6, 0}, {"table", 0, 8, 0},  {"table", 1, 8, 0},
      {"table", 2, 7, 0},  {"table", 99, 7, 0}, {"nested", 0, 6, 0},
  };
  for (const CountedCase& c : cases) {
    // Counts are added without prices, so this holds only while the default schedule charges 1 for
    // an instruction and 1 for a declared local.
    EXPECT_EQ(cost(c.function, c.argument), c.instructions + c.locals) << c.function << "(" << c.argument << ")";
  }
}

TEST_F(Gas, LoopCostIsLinearInIterations) {
  std::uint64_t base = cost("spin", 0);
  std::uint64_t per_iteration = cost("spin", 1) - base;
  for (std::uint32_t n : {2u, 37u, 4096u}) EXPECT_EQ(cost("spin", n), base + n * per_iteration) << n;
}

TEST_F(Gas, TheSameCallCostsTheSameEveryTime) {
  std::uint64_t first = cost("spin", 321);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cost("spin", 321), first);
  // Also in a fresh sandbox, and after unrelated calls.
  Sandbox other;
  ASSERT_EQ(other.deploy_wasm(kGas, module_bytes("gas")), "");
  EXPECT_EQ(other.call(Origin::none(), kGas, "spin", u32_bytes(321)).gas_used, first);
}

TEST_F(Gas, ALimitEqualToTheCostSucceedsOneLessRunsOut) {
  // `table` opens with blocks inside blocks: their first segments are paid by one charge.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"spin", 0}, {"spin", 1}, {"spin", 50}, {"table", 0}, {"table", 2}};
  // `needed - 1` must stay above 0, since a limit of 0 does not restrict the call to zero gas. The
  // cheapest case, `table` with 2, costs 7 and is retried with 6; `one`, which costs 1, could not
  // be listed here.
  for (auto [function, n] : cases) {
    std::uint64_t needed = cost(function, n);
    CallResult exact = run(function, n, needed);
    EXPECT_EQ(exact.outcome, Outcome::Ok) << function << "(" << n << ")";
    EXPECT_EQ(exact.gas_used, needed);
    CallResult short_by_one = run(function, n, needed - 1);
    EXPECT_EQ(short_by_one.outcome, Outcome::OutOfGas) << function << "(" << n << ")";
    EXPECT_EQ(short_by_one.gas_used, needed - 1) << "running out spends the whole limit";
  }
}

TEST_F(Gas, AnEndlessLoopRunsOutOfGas) {
  // spin with 2^32 - 1 iterations does not end within the limit.
  CallResult result = run("spin", 0xFFFFFFFF, 100000);
  EXPECT_EQ(result.outcome, Outcome::OutOfGas);
  EXPECT_EQ(result.gas_used, 100000u);
  EXPECT_TRUE(result.data.empty());
}

class PricedGas : public Gas {
 protected:
  // Static because the constructor passes its result to the base class before this object's own
  // part exists. Prices not set here keep their defaults.
  static GasSchedule schedule() {
    GasSchedule s;
    s.instruction = 3;
    s.bulk_base = 100;
    s.bulk_per_8_bytes = 10;
    s.page_save = 7;
    s.host_caller = 1000;
    return s;
  }
  PricedGas() : Gas(schedule()) {}
};

TEST_F(PricedGas, BulkMemoryCostsBasePlusEveryStartedEightBytes) {
  struct BulkCase {
    std::uint32_t length;
    std::uint64_t blocks;
  };
  // Blocks are length / 8 rounded up: 8 bytes make 1, 9 make 2. Length 0 pays the base price
  // alone.
  const BulkCase cases[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {64, 8}, {4000, 500}};
  for (const char* function : {"fill", "copy"}) {
    for (const BulkCase& c : cases) {
      // copy writes into page 1, saved for rollback once it writes anything; fill writes into
      // page 0, which the host saved already when it wrote the argument.
      std::uint64_t saved = std::string_view(function) == "copy" && c.length > 0 ? 7 : 0;
      // Five instructions at 3 give 15. For length 9, `fill` costs 15 + 100 + 20 = 135, and `copy`
      // 142 with the saved page.
      EXPECT_EQ(cost(function, c.length), 5 * 3 + 100 + 10 * c.blocks + saved) << function << " " << c.length;
    }
  }
}

TEST_F(PricedGas, HostServicesCostTheirPrice) {
  EXPECT_EQ(cost("ask", 0), 1 * 3 + 1000);
  EXPECT_EQ(cost("one", 0), 1 * 3);
}

TEST_F(PricedGas, AHostPriceThatCannotBePaidRunsOutOfGas) {
  // One less than the 1003 that `ask` needs: the instruction can be paid, the service cannot.
  CallResult result = run("ask", 0, 3 + 999);
  EXPECT_EQ(result.outcome, Outcome::OutOfGas);
}

// ---- prices that grow with a length or a count ----

const ContractId kPrices = contract_id(0x64);

class LengthPrices : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sandbox_.deploy_wasm(kPrices, module_bytes("prices")), ""); }
  CallResult run(std::string_view function, std::initializer_list<std::uint32_t> words, std::uint64_t gas = 0) {
    Bytes argument;
    for (std::uint32_t word : words) argument = concat({argument, u32_bytes(word)});
    return sandbox_.call(Origin::none(), kPrices, function, argument, gas);
  }
  std::uint64_t cost(std::string_view function, std::initializer_list<std::uint32_t> words) {
    CallResult result = run(function, words);
    EXPECT_EQ(result.outcome, Outcome::Ok) << function << ": " << as_text(result.data);
    return result.gas_used;
  }

  // Must equal the schedule inside sandbox_. Both are default-constructed; giving the sandbox
  // other prices means giving them to prices_ too, or the expected sums no longer match.
  GasSchedule prices_;
  Sandbox sandbox_;
};

// Subtracting two calls of the same function cancels the instructions and fixed prices they share,
// and leaves the price under test. For `store_at`, ten pages against one page leave 9 page prices.
TEST_F(LengthPrices, EachPriceGrowsWithWhatItPaysFor) {
  const GasSchedule& p = prices_;
  // Declared locals, on entry.
  EXPECT_EQ(cost("hundred_locals", {}), 3 * p.instruction + 100 * p.local);
  // memory.grow, per page asked for, whether or not the memory can grow that far.
  EXPECT_EQ(cost("grow", {3}) - cost("grow", {0}), 3 * p.memory_grow_page);
  EXPECT_EQ(cost("grow", {30000}) - cost("grow", {0}), 30000 * p.memory_grow_page);
  // A page saved for rollback, once per page and call.
  EXPECT_EQ(cost("store_at", {10, 4096}) - cost("store_at", {10, 0}), 9 * p.page_save);
  EXPECT_EQ(cost("store_at", {1, 0}), cost("store_at", {1, 0})) << "every call saves the page anew";
  // emit, per topic and payload byte.
  EXPECT_EQ(cost("emit_lengths", {10, 0}) - cost("emit_lengths", {0, 0}), 10 * p.host_per_byte);
  EXPECT_EQ(cost("emit_lengths", {0, 1000}) - cost("emit_lengths", {0, 0}), 1000 * p.host_per_byte);
  // c, per byte of the function name.
  EXPECT_EQ(cost("call_named", {200}) - cost("call_named", {0}), 200 * p.host_per_byte);
}

TEST_F(LengthPrices, LengthsAreCheckedBeforeAnythingIsCharged) {
  struct RefusedCase {
    const char* function;
    std::uint32_t first, second;
    const char* message;
  };
  const RefusedCase cases[] = {
      {"emit_lengths", 257, 0, "trap: emit: the topic is longer than the host's limit"},
      {"emit_lengths", 0, 65537, "trap: emit: the payload length exceeds the 65536-byte buffer"},
      {"emit_lengths", 0, 0xFFFFFFFF, "trap: emit: the payload length exceeds the 65536-byte buffer"},
      {"emit_lengths", 200000, 0, "trap: emit: the topic is longer than the host's limit"},
      {"call_named", 257, 0, "trap: c: the function name is longer than the host's limit"},
      {"call_named", 0xFFFFFFFF, 0, "trap: c: the function name is longer than the host's limit"},
  };
  // What an empty emit costs apart from the service's own price, as a measure for a call refused
  // before charging. The 64 added below leaves room for the differing instruction counts of the
  // two functions, while 257 bytes at one gas or more each would exceed it.
  std::uint64_t instructions = cost("emit_lengths", {0, 0}) - prices_.host_emit;
  for (const RefusedCase& c : cases) {
    CallResult result = run(c.function, {c.first, c.second});
    EXPECT_EQ(result.outcome, Outcome::Panic) << c.function << " " << c.first;
    EXPECT_EQ(as_text(result.data), c.message) << c.function << " " << c.first;
    EXPECT_LE(result.gas_used, instructions + 64) << c.function << " " << c.first << ": nothing was charged";
  }
}

TEST_F(LengthPrices, AGasLimitBeyondTheCounterIsRefusedNotCut) {
  // The first value past the limit and the largest 64-bit number. Both are refused with no gas
  // used; the limit itself is accepted below.
  for (std::uint64_t limit : {kMaxGasLimit + 1, ~std::uint64_t{0}}) {
    CallResult result = run("grow", {0}, limit);
    EXPECT_EQ(result.outcome, Outcome::Panic);
    EXPECT_EQ(as_text(result.data),
              "the gas limit " + std::to_string(limit) + " is above the largest the host honours, 9223372036854775807");
    EXPECT_EQ(result.gas_used, 0u);
  }
  EXPECT_EQ(run("grow", {0}, kMaxGasLimit).outcome, Outcome::Ok);
}

// ---- across calls ----

class NestedGas : public Gas {
 protected:
  // `kProbe` forwards calls to `kCallee`, a second deployment of the `gas` module. The base SetUp
  // must run as well, because `cost` calls the one under `kGas`.
  void SetUp() override {
    Gas::SetUp();
    deploy_probe(sandbox_, kProbe);
    ASSERT_EQ(sandbox_.deploy_wasm(kCallee, module_bytes("gas")), "");
  }
  // Two limits travel here: callee_gas goes inside the argument and bounds the inner call, limit
  // bounds the outer one.
  CallResult forward(std::uint32_t spins, std::uint64_t callee_gas, std::uint64_t limit = 0) {
    return sandbox_.call(Origin::none(), kProbe, "call", call_argument(kCallee, "spin", u32_bytes(spins), callee_gas),
                         limit);
  }
};

TEST_F(NestedGas, TheCallerPaysWhatTheCalleeUsed) {
  CallResult zero = forward(0, 0);
  CallResult many = forward(500, 0);
  ASSERT_EQ(zero.outcome, Outcome::Ok);
  ASSERT_EQ(many.outcome, Outcome::Ok);
  // The forwarding overhead is the same in both calls and drops out, which leaves 500 * 8 = 4000.
  EXPECT_EQ(many.gas_used - zero.gas_used, 500 * (cost("spin", 1) - cost("spin", 0)));
}

TEST_F(NestedGas, CalleeOutOfGasSpendsItsLimitAndTheCallerGoesOn) {
  CallResult small = forward(0xFFFFFFFF, 5000);
  CallResult large = forward(0xFFFFFFFF, 7000);
  ASSERT_EQ(small.outcome, Outcome::Ok);
  // -2 is how the caller sees a callee that ran out; the outer call itself ends with Ok.
  EXPECT_EQ(forwarded(small.data).code, -2);
  EXPECT_EQ(large.gas_used - small.gas_used, 2000u);
}

TEST_F(NestedGas, LimitZeroHandsOverAllRemainingGas) {
  // The callee burns everything it was given, so the caller cannot finish.
  CallResult result = forward(0xFFFFFFFF, 0, 2'000'000);
  EXPECT_EQ(result.outcome, Outcome::OutOfGas);
  EXPECT_EQ(result.gas_used, 2'000'000u);
}

TEST_F(NestedGas, ACalleeLimitAboveWhatIsLeftIsCapped) {
  // The callee is offered far more than the outer call has, yet the total spent stops at the outer
  // limit.
  CallResult result = forward(0xFFFFFFFF, 1'000'000'000'000, 2'000'000);
  EXPECT_EQ(result.outcome, Outcome::OutOfGas);
  EXPECT_EQ(result.gas_used, 2'000'000u);
}

TEST_F(NestedGas, TheCallPriceIsChargedOnTopOfTheCallee) {
  GasSchedule expensive;
  // 1000 has to be the default host_call price, since the difference checked below is only the
  // 12345 added to it.
  expensive.host_call = 1000 + 12345;
  Sandbox other(expensive);
  deploy_probe(other, kProbe);
  ASSERT_EQ(other.deploy_wasm(kCallee, module_bytes("gas")), "");
  CallResult cheap = forward(3, 0);
  CallResult dear = other.call(Origin::none(), kProbe, "call", call_argument(kCallee, "spin", u32_bytes(3)));
  EXPECT_EQ(dear.gas_used - cheap.gas_used, 12345u);
}

}  // namespace
}  // namespace tarvik::sandbox::testing
