// Deployment: which modules are accepted, the exact reasons for refusing the others, `init`
// in the same atomic step, and what is callable afterwards.
#include <gtest/gtest.h>

#include "sandbox/src/natives.hpp"
#include "tests/sandbox/test_support.hpp"

namespace tarvik::sandbox::testing {
namespace {

const ContractId kId = contract_id(0xD1);
const ContractId kOther = contract_id(0xD2);

struct RefusedCase {
  const char* module;
  const char* error;  // a prefix of the error text
};

TEST(Deploy, RefusesModulesTheHostCannotRunSafely) {
  const RefusedCase cases[] = {
      {"import_unknown", "import env.print is not a host service (there are caller, callstack, c, emit and panic)"},
      {"import_wrong_type", "import env.caller has type (i32) -> (i32); the host's is () -> (i32)"},
      {"import_other_module", "import wasi_snapshot_preview1.fd_write: the host provides only module \"env\""},
      {"import_memory", "the module imports its memory; it must define it"},
      {"no_memory", "the module must define exactly one memory"},
      {"no_buffer", "the module must export the buffer's address as the global `A`"},
      {"mutable_buffer", "export `A` must be an immutable i32 global (the buffer's address)"},
      {"buffer_outside", "the 65536-byte buffer at 100 does not fit in the initial memory"},
      {"start_function", "start functions are not supported (initialise in `init`)"},
      {"table_set", "changing a table is not supported: the host could not roll it back"},
      {"data_drop", "dropping a segment is not supported: the host could not roll it back"},
  };
  // Each case gets its own sandbox, so a module accepted by mistake cannot make the next case fail
  // with an id already taken.
  for (const RefusedCase& c : cases) {
    Sandbox sandbox;
    std::string error = sandbox.deploy_wasm(kId, module_bytes(c.module));
    // The error is cut to the length of the expected text. An accepted module returns an empty
    // string, which stays empty after the cut and so fails the comparison.
    EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << c.module << ": " << error;
    EXPECT_FALSE(sandbox.has_contract(kId)) << c.module;
  }
}

TEST(Deploy, RefusesBytesThatAreNotAModule) {
  Sandbox sandbox;
  // 15 is the length of `invalid module:`; what follows it is left open.
  EXPECT_EQ(sandbox.deploy_wasm(kId, text_bytes("not wasm")).substr(0, 15), "invalid module:");
  EXPECT_EQ(sandbox.deploy_wasm(kId, {}).substr(0, 15), "invalid module:");
}

TEST(Deploy, AcceptsTheFiveServicesAndModulesWithFewer) {
  Sandbox sandbox;
  EXPECT_EQ(sandbox.deploy_wasm(kId, module_bytes("probe")), "");   // all five
  EXPECT_EQ(sandbox.deploy_wasm(kOther, module_bytes("gas")), "");  // only `caller`
  EXPECT_TRUE(sandbox.is_wasm(kId));
  // Three pages of 65536 bytes make 196608, the size in force before any call.
  EXPECT_EQ(sandbox.memory_size(kId), 3u * 65536);
  EXPECT_EQ(as_text(memory_bytes(sandbox, kId, 0, 5)), "probe") << "data segments are in place";
  EXPECT_EQ(sandbox.globals(kId), (std::vector<std::uint64_t>{196608})) << "the gas counter is not listed";
}

TEST(Deploy, TheMemoryMustFitTheCap) {
  Limits limits;
  // One page below the three that `probe` needs, the smallest possible excess.
  limits.max_memory_pages = 2;
  Sandbox sandbox(GasSchedule{}, limits);
  EXPECT_EQ(sandbox.deploy_wasm(kId, module_bytes("probe")), "the memory needs 3 pages; the cap is 2");
}

TEST(Deploy, AnIdIsTakenOnce) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.deploy_wasm(kId, module_bytes("probe")), "");
  EXPECT_EQ(sandbox.deploy_wasm(kId, module_bytes("probe")), "a contract is already deployed under " + to_hex(kId));
  // What is already there decides: a wasm contract blocks a native as well as another module, and
  // the check below shows that it is still in place.
  EXPECT_EQ(sandbox.deploy_native(kId, std::make_shared<OutOfGasContract>()),
            "a wasm contract is deployed under " + to_hex(kId));
  EXPECT_TRUE(sandbox.is_wasm(kId));
  // A native may be replaced by another native.
  ASSERT_EQ(sandbox.deploy_native(kOther, std::make_shared<OutOfGasContract>()), "");
  ASSERT_EQ(sandbox.deploy_native(kOther, std::make_shared<FixedAnswerContract>(text_bytes("new"))), "");
  // Only the answer tells the two natives apart, since both deployments return an empty error.
  EXPECT_EQ(as_text(sandbox.call(Origin::none(), kOther, "f", {}).data), "new");
  EXPECT_FALSE(sandbox.is_wasm(kOther));
}

TEST(Deploy, InitRunsInTheSameStep) {
  Sandbox sandbox;
  // Passing an argument is what makes `init` run. Memory is read back with no call in between, so
  // the text at 100000 must have been written during the deployment.
  ASSERT_EQ(sandbox.deploy_wasm(kId, module_bytes("probe"), write_argument(100000, text_bytes("seeded"))), "");
  EXPECT_EQ(as_text(memory_bytes(sandbox, kId, 100000, 6)), "seeded");
}

TEST(Deploy, InitSeesItsOrigin) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.deploy_wasm(kId, module_bytes("probe"), write_argument(100000, text_bytes("x")),
                                Origin::contract(entry_contract())),
            "");
  ContractId entry = entry_contract();
  // 36 bytes: a word of 1 followed by the 32 bytes of the calling contract's id. When no origin is
  // passed, as in the second deployment, the word is 0.
  EXPECT_EQ(memory_bytes(sandbox, kId, 140000, 36), concat({u32_bytes(1), Bytes(entry.begin(), entry.end())}));
  ASSERT_EQ(sandbox.deploy_wasm(kOther, module_bytes("probe"), write_argument(100000, text_bytes("x"))), "");
  EXPECT_EQ(memory_bytes(sandbox, kOther, 140000, 4), u32_bytes(0));
}

TEST(Deploy, AFailingInitDeploysNothing) {
  struct InitCase {
    const char* module;
    Bytes argument;
    const char* error;
  };
  // An empty argument is not the same as none. `probe` deploys when the argument is left out, but
  // here it is passed as empty bytes, so `init` runs and panics. `gas` likewise deploys without an
  // argument, and is refused once one is given because it has no `init` to call.
  const InitCase cases[] = {
      {"probe", {}, "init failed: Panic: boom"},
      {"gas", {}, "init failed: DoesNotExist (the module has no callable `init` export)"},
  };
  for (const InitCase& c : cases) {
    Sandbox sandbox;
    std::vector<MemoryDelta> reported;
    sandbox.on_commit([&](const std::vector<MemoryDelta>& deltas, const std::vector<Event>&) { reported = deltas; });
    EXPECT_EQ(sandbox.deploy_wasm(kId, module_bytes(c.module), c.argument), c.error);
    EXPECT_FALSE(sandbox.has_contract(kId));
    // Must be checked before the deployment below, which may report deltas of its own into the
    // same vector.
    EXPECT_TRUE(reported.empty());
    // The id is free again.
    EXPECT_EQ(sandbox.deploy_wasm(kId, module_bytes("probe")), "");
  }
}

TEST(Deploy, OnlyExportsOfTheCallShapeAreCallable) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.deploy_wasm(kId, module_bytes("probe")), "");
  EXPECT_EQ(sandbox.call(Origin::none(), kId, "echo", {}).outcome, Outcome::Ok);
  // A function that cannot be called and a contract that is not there give the same outcome.
  EXPECT_EQ(sandbox.call(Origin::none(), kId, "two_params", {}).outcome, Outcome::DoesNotExist);
  EXPECT_EQ(sandbox.call(Origin::none(), kId, "nothing", {}).outcome, Outcome::DoesNotExist);
  EXPECT_EQ(sandbox.call(Origin::none(), kOther, "echo", {}).outcome, Outcome::DoesNotExist);
  EXPECT_FALSE(sandbox.has_contract(kOther));
}

TEST(Deploy, ContractIdsAsText) {
  EXPECT_EQ(to_hex(entry_contract()), "01" + std::string(62, '0'));
  // 64 digits, two for each byte: the first pair lands in byte 0 and the last in byte 31. Upper
  // and lower case may be mixed, even within one byte.
  std::string hex = "ab" + std::string(60, '0') + "Ff";
  auto parsed = parse_contract_id(hex);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)[0], 0xAB);
  EXPECT_EQ((*parsed)[31], 0xFF);
  // One digit short, one too many, and the right length with a character that is not a hex digit.
  for (std::string bad : {std::string(63, '0'), std::string(65, '0'), std::string(62, '0') + "0g"}) {
    EXPECT_FALSE(parse_contract_id(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tarvik::sandbox::testing
