// The example pool (examples/pool), built to wasm with the client, deployed as the pool beside
// the real registry: external transactions reach the registry through it, and a refusal of the
// registry reaches the pool as a value, which the pool quotes in its own abort (so nothing of
// the call stays). Then the same through the tool, as `make demo` runs it.
#include <gtest/gtest.h>

#include "sandbox/src/natives.hpp"
#include "sandbox/src/sandbox.hpp"
#include "tests/client/client_support.hpp"
#include "tests/tool/tool_support.hpp"

namespace tarvik::testing {
namespace {

using archive::Option;
using archive::Pair;
using sandbox::Bytes;
using sandbox::Outcome;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class PoolTest : public ::testing::Test {
 protected:
  const ContractId registry = id_of(0x5B), hub_id = id_of(0x4B), pool = id_of(0x50);
  const Account alice = Account::contract(id_of(0xA1));
  sandbox::Sandbox host;

  void SetUp() override {
    auto hub = std::make_shared<sandbox::HubContract>();
    hub->register_name("pool", pool);
    ASSERT_EQ(host.deploy_native(hub_id, hub), "");
    ASSERT_EQ(host.deploy_wasm(registry, file_bytes(TARVIK_MODULE_PATH), archived(hub_id)), "");
    const Bytes code = file_bytes(TARVIK_POOL_PATH);
    ASSERT_FALSE(code.empty()) << TARVIK_POOL_PATH;
    ASSERT_EQ(host.deploy_wasm(pool, code, archived(registry)), "");
  }

  // An external transaction: through the entry contract to the pool.
  sandbox::CallResult transact(std::string_view export_name, const Bytes& argument) {
    return host.call(sandbox::Origin{{sandbox::entry_contract()}}, pool, export_name, argument);
  }
  sandbox::CallResult ask_registry(std::string_view export_name, const Bytes& argument = {}) {
    return host.query(sandbox::Origin::none(), registry, export_name, argument);
  }
};

TEST_F(PoolTest, ExternalTransactionsReachTheRegistryThroughThePool) {
  const OperatorInfo info{{0, 1000}, {1, 10}, {0, 0}, {provisioner(1), provisioner(2)}, 0};
  sandbox::CallResult registered = transact("register_operator", archived(Pair<Account, OperatorInfo>{alice, info}));
  ASSERT_EQ(registered.outcome, Outcome::Ok) << text(registered.data);
  ASSERT_EQ(registered.events.size(), 1u);
  EXPECT_EQ(registered.events[0].source, registry);
  EXPECT_EQ(registered.events[0].topic, "operator_lifecycle");

  ASSERT_EQ(transact("assign_provisioner", archived(Pair<Account, Provisioner>{alice, provisioner(3)})).outcome,
            Outcome::Ok);
  ASSERT_EQ(transact("report_active_stake", archived(std::uint64_t{5000})).outcome, Outcome::Ok);
  EXPECT_EQ(ask_registry("active_stake").data, archived(std::uint64_t{5000}));
  EXPECT_EQ(ask_registry("operator_of", archived(provisioner(3))).data, archived(Option<Account>{true, alice}));

  // The pool answers the registry's answer.
  sandbox::CallResult capacity = transact("operator_capacity", archived(alice));
  ASSERT_EQ(capacity.outcome, Outcome::Ok) << text(capacity.data);
  EXPECT_EQ(capacity.data, archived(Option<Capacity>{true, {0, 1000}}));
  EXPECT_EQ(transact("operator_capacity", archived(Account::contract(id_of(0xB2)))).data, archived(Option<Capacity>{}));
}

// The registry's refusal comes back to the pool as a value; the pool words its own abort with
// it, and neither contract keeps anything of the call.
TEST_F(PoolTest, ARefusalOfTheRegistryReachesThePoolAsAValue) {
  const std::uint32_t memory_before = host.memory_size(registry);
  sandbox::CallResult refused =
      transact("assign_provisioner", archived(Pair<Account, Provisioner>{alice, provisioner(9)}));
  ASSERT_EQ(refused.outcome, Outcome::Panic);
  EXPECT_EQ(text(refused.data),
            "[pool] The registry should assign the provisioner: Panic(\"[substrate] The operator should be "
            "registered\")");
  EXPECT_TRUE(refused.events.empty());
  EXPECT_EQ(ask_registry("operator_of", archived(provisioner(9))).data, archived(Option<Account>{}));
  EXPECT_EQ(host.memory_size(registry), memory_before);

  const Bytes entry = archived(Pair<Account, OperatorInfo>{alice, {}});
  ASSERT_EQ(transact("register_operator", entry).outcome, Outcome::Ok);
  EXPECT_EQ(text(transact("register_operator", entry).data),
            "[pool] The registry should register the operator: Panic(\"[substrate] The operator should not be "
            "registered\")");
  // An argument that is no archive is refused by the pool itself, in the registry's words.
  EXPECT_EQ(text(transact("report_active_stake", Bytes(3, 0)).data).rfind("Argument should correctly deserialize: ", 0),
            0u);
}

TEST_F(PoolTest, APoolWithoutItsRegistrySaysSo) {
  const ContractId lone = id_of(0x51);
  ASSERT_EQ(host.deploy_wasm(lone, file_bytes(TARVIK_POOL_PATH)), "");
  sandbox::CallResult refused =
      host.call(sandbox::Origin{{sandbox::entry_contract()}}, lone, "report_active_stake", archived(std::uint64_t{1}));
  EXPECT_EQ(text(refused.data), "[pool] The registry should take the active stake: DoesNotExist");
}

// The demo's session: the pool deployed by the tool, an external transaction through it, traced.
TEST(PoolThroughTheTool, DeployedAsThePoolAndCalledWithTheInterfacesBytes) {
  using tool::testing::run_tool;
  tool::testing::TempDir dir;
  const std::string state = dir.path("sandbox.db");
  const std::string registry_id = run_tool({"encode", "init", "\"$substrate\""}).out;
  ASSERT_EQ(registry_id.size(), 65u);
  tool::testing::ToolRun run =
      run_tool({"--state", state, "deploy", "--contract", std::string("pool=") + TARVIK_POOL_PATH, "--init",
                "pool:init:" + registry_id.substr(0, 64)});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string stake = run_tool({"encode", "set_active_stake", "5000"}).out.substr(0, 16);
  run = run_tool(
      {"--state", state, "call", "report_active_stake", "--to", "pool", "--hex", stake, "--as", "external", "--trace"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("substrate.set_active_stake(5000)"), std::string::npos) << run.out;
  run = run_tool({"--state", state, "query", "active_stake"});
  EXPECT_NE(run.out.find("result    5000"), std::string::npos) << run.out;
  const std::string unknown = run_tool({"encode", "insert_provisioner",
                                        "{\"operator\": {\"contract\": \"" + std::string(64, 'b') +
                                            "\"}, \"provisioner\": \"" + std::string(386, 'c') + "\"}"})
                                  .out;
  run = run_tool({"--state", state, "call", "assign_provisioner", "--to", "pool", "--hex", unknown.substr(0, 774),
                  "--as", "external"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE((run.out + run.err)
                .find("[pool] The registry should assign the provisioner: Panic(\"[substrate] The operator should be "
                      "registered\")"),
            std::string::npos)
      << run.out << run.err;
}

}  // namespace
}  // namespace tarvik::testing
