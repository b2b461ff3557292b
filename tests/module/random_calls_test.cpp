// Random arguments for every export, on the real module: every call either succeeds or aborts
// through the module's own abort path with one of its messages — never a trap, never out of
// gas — and an aborted call leaves memory exactly as it was.
#include <random>

#include "tests/module/registry_fixture.hpp"

namespace tarvik::testing {
namespace {

using RandomCallsTest = RegistryTest;

bool known_abort(const std::string& message) {
  const char* prefixes[] = {"[substrate] ",     "Argument should correctly deserialize: ",
                            "infallible: ",     "called `Result::unwrap()` on an `Err` value: ",
                            "range end index ", "Caller is expected"};
  for (const char* prefix : prefixes)
    if (message.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST_F(RandomCallsTest, EveryOutcomeIsAResultOrAnOrderlyAbort) {
  const char* exports[] = {
#define TARVIK_NAME(name, Arg, Result, Kind) #name,
      TARVIK_EXPORTS(TARVIK_NAME)
#undef TARVIK_NAME
  };
  // Some state to act on: two operators with provisioners 0..3, one liquidation.
  insert_operator(contract_account(0), record(5, 9, provisioners(0, 2)));
  insert_operator(external_account(1), record(7, 3, provisioners(2, 2)));
  change("insert_liquidation", archived(Pair<Provisioner, std::uint64_t>{provisioner(0), 4}));

  std::mt19937 random(20261220);
  const Origin origins[] = {as_pool(), via_entry(), stranger(), Origin::none()};
  int succeeded = 0, aborted = 0;
  for (int i = 0; i < 10000; ++i) {
    const char* function = exports[random() % std::size(exports)];
    Bytes bytes = random_argument(random);
    const Origin& origin = origins[random() % std::size(origins)];
    const Bytes before(host.memory_data(substrate), host.memory_data(substrate) + host.memory_size(substrate));
    CallResult result = call(function, bytes, origin);
    if (result.outcome == Outcome::Ok) {
      ++succeeded;
      continue;
    }
    ++aborted;
    ASSERT_EQ(result.outcome, Outcome::Panic) << function << " #" << i;
    ASSERT_TRUE(known_abort(text_of(result.data))) << function << " #" << i << ": " << text_of(result.data);
    ASSERT_TRUE(result.events.empty());
    ASSERT_TRUE(before == Bytes(host.memory_data(substrate), host.memory_data(substrate) + host.memory_size(substrate)))
        << function << " #" << i;
  }
  // Both kinds of outcome were exercised, and the registry is still consistent.
  EXPECT_GT(succeeded, 100);
  EXPECT_GT(aborted, 100);
  expect_consistent();
}

}  // namespace
}  // namespace tarvik::testing
