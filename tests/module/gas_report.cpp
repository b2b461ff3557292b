// Prints the module's size and the gas of its exports, measured in the sandbox: the figures
// quoted in change notes come from here (`build/tests/module/module_gas_report`).
#include <chrono>
#include <cstdio>

#include "tests/module/registry_fixture.hpp"

namespace tarvik::testing {
namespace {

// Borrows the test fixture as an ordinary object, so the figures are measured on the same setup as
// the tests use, but without the test runner.
class Report : public RegistryTest {
 public:
  // GoogleTest leaves this method pure virtual, so an empty body is needed before an object can be
  // created.
  void TestBody() override {}
  using RegistryTest::SetUp;

  // An aborted call is reported but its gas is still returned, so the report goes on with a figure
  // for it.
  std::uint64_t gas(std::string_view function, const Bytes& argument, const Origin& origin) {
    CallResult result = call(function, argument, origin);
    if (result.outcome != Outcome::Ok)
      std::printf("  (%.*s aborted: %s)\n", static_cast<int>(function.size()), function.data(),
                  text_of(result.data).c_str());
    return result.gas_used;
  }
  // The gas is measured while the arguments of printf are evaluated, so a notice about an abort
  // appears above the row it belongs to. The name is printed with an explicit length because a
  // string view need not end in a zero.
  void row(std::string_view function, const Bytes& argument, const Origin& origin) {
    std::printf("  %-38.*s %10llu\n", static_cast<int>(function.size()), function.data(),
                static_cast<unsigned long long>(gas(function, argument, origin)));
  }

  // The rows share one instance and build on each other. Reordering them can turn a measured
  // success into an abort, or change the amount of work a call has to do.
  void run() {
    std::printf("module: %zu bytes\n\n", module_bytes().size());
    std::printf("gas per call (fresh instance, pool contract as caller)\n");
    // Init is measured on an instance of its own, because a second init on the fixture's substrate
    // would find a hub already recorded.
    const sandbox::ContractId fresh = id_of(0x66);
    host.deploy_wasm(fresh, module_bytes());
    CallResult init = host.call(Origin::none(), fresh, "init", archived(hub_id));
    std::printf("  %-38s %10llu\n", "init", static_cast<unsigned long long>(init.gas_used));
    Origin pool_origin = as_pool();
    const Account op = contract_account(1);
    row("active_stake", {}, Origin::none());
    row("stake_fee_rate", Bytes{0}, Origin::none());
    row("manager", {}, Origin::none());
    row("set_active_stake", archived<std::uint64_t>(10), pool_origin);
    row("increase_active_stake", archived<std::uint64_t>(5), pool_origin);
    row("decrease_active_stake", archived<std::uint64_t>(5), pool_origin);
    row("sync_block_height", {}, Origin::none());
    row("set_sync_block_height", archived<std::uint64_t>(7), pool_origin);
    row("set_stake_fee_rate", archived(StakeFeeRate{0, {}, {1, 2}}), pool_origin);
    row("enable_feature", Bytes{0}, pool_origin);
    row("disable_feature", Bytes{0}, pool_origin);
    row("is_feature_enabled", Bytes{0}, Origin::none());
    row("set_manager", archived(external_account(1)), pool_origin);
    row("treasury", {}, Origin::none());
    row("set_treasury", archived(external_account(2)), pool_origin);
    // Registers the operator that the per-operator rows below refer to, until delete_operator
    // removes it.
    row("insert_operator", archived(Entry{op, record(1, 2, provisioners(1, 3))}), pool_origin);
    row("operators", {}, Origin::none());
    row("operators_sorted", {}, Origin::none());
    row("capacity_of", archived(op), Origin::none());
    row("constraint_of", archived(op), Origin::none());
    row("operator_fee_rate", archived(Pair<Account, OperatorFeeRateKind>{op, {}}), Origin::none());
    row("sync_data_of", archived(op), Origin::none());
    row("increase_current_capacity_of", archived(Pair<Account, std::uint64_t>{op, 1}), pool_origin);
    row("decrease_current_capacity_of", archived(Pair<Account, std::uint64_t>{op, 1}), pool_origin);
    row("set_current_capacity_of", archived(Pair<Account, std::uint64_t>{op, 1}), pool_origin);
    row("set_maximum_capacity_of", archived(Pair<Account, std::uint64_t>{op, 1}), pool_origin);
    row("set_constraint_of", archived(Pair<Account, std::uint8_t>{op, 1}), pool_origin);
    row("set_operator_fee_rate", archived(Pair<Account, OperatorFeeRate>{op, {0, {}, {1, 3}}}), pool_origin);
    row("set_sync_data_of", archived(Pair<Account, SyncData>{op, {1, 2}}), pool_origin);
    // Provisioner 9 is followed through its whole life from here: registered, looked up,
    // liquidated, released and deleted.
    row("insert_provisioner", archived(Pair<Account, Provisioner>{op, provisioner(9)}), pool_origin);
    row("provisioners_of", archived(op), Origin::none());
    row("operator_of", archived(provisioner(9)), Origin::none());
    row("insert_liquidation", archived(Pair<Provisioner, std::uint64_t>{provisioner(9), 5}), pool_origin);
    row("liquidated_provisioners", {}, Origin::none());
    row("liquidated_provisioner_block_height", archived(provisioner(9)), Origin::none());
    row("delete_liquidation", archived(provisioner(9)), pool_origin);
    row("delete_provisioner", archived(Pair<Account, Provisioner>{op, provisioner(9)}), pool_origin);
    row("delete_operator", archived(op), pool_origin);

    // Registry size: 100 operators sharing the provisioners.
    std::printf("\ngas with many provisioners registered (100 operators)\n");
    std::printf("  %-12s %20s %12s %12s\n", "registered", "insert_provisioner", "operator_of", "capacity_of");
    // Carries over between the two sizes, so the second round adds 99000 provisioners to the 1000
    // already there.
    std::uint32_t registered = 0;
    auto started = std::chrono::steady_clock::now();
    for (std::uint32_t target : {1000u, 100000u}) {
      for (; registered < target; ++registered) {
        Account owner = contract_account(static_cast<std::uint8_t>(registered % 100), 7);
        // The first hundred rounds visit owners 0 to 99 once each, so an operator exists before it
        // receives its first provisioner.
        if (registered < 100) insert_operator(owner, record(0, 0));
        // Numbers start at 100000, which keeps them clear of provisioner 1, used for the
        // measurement below.
        CallResult r = call("insert_provisioner",
                            archived(Pair<Account, Provisioner>{owner, provisioner(100000 + registered)}), pool_origin);
        if (r.outcome != Outcome::Ok) {
          std::printf("insert failed at %u: %s\n", registered, text_of(r.data).c_str());
          return;
        }
      }
      // One of the hundred owners, holding a hundredth of the registry: 10 provisioners in the
      // first round and 1000 in the second.
      Account owner = contract_account(3, 7);
      std::uint64_t insert =
          gas("insert_provisioner", archived(Pair<Account, Provisioner>{owner, provisioner(1)}), pool_origin);
      // Takes the measured provisioner out again. Otherwise the second round would try to register
      // it twice.
      call("delete_provisioner", archived(Pair<Account, Provisioner>{owner, provisioner(1)}), pool_origin);
      // Looks up an entry from the middle of the range, 100500 and then 150000, both registered by
      // that point.
      std::uint64_t lookup = gas("operator_of", archived(provisioner(100000 + target / 2)), Origin::none());
      std::uint64_t capacity = gas("capacity_of", archived(owner), Origin::none());
      std::printf("  %-12u %20llu %12llu %12llu\n", target, static_cast<unsigned long long>(insert),
                  static_cast<unsigned long long>(lookup), static_cast<unsigned long long>(capacity));
    }
    // Includes the few measuring calls and the creation of the operators, while the printed count
    // covers the inserts of the loop.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("\n(%u insert_provisioner calls in %.1f s, memory now %u bytes)\n", registered, seconds,
                host.memory_size(substrate));
  }
};

}  // namespace
}  // namespace tarvik::testing

// Usage: module_gas_report [MODULE.wasm]
int main(int argc, char** argv) {
  // Has to happen before SetUp, which works with the module at this path.
  if (argc > 1) tarvik::testing::module_path() = argv[1];
  tarvik::testing::Report report;
  report.SetUp();
  // A fatal failure merely returns from SetUp, so without this check the report would run on a
  // half-built fixture.
  if (::testing::Test::HasFatalFailure()) return 1;
  report.run();
  return 0;
}
