// Pool-wide parameters on the real module: active stake, synchronisation height, stake fee
// rates, feature switches, manager and treasury, each change with its event bytes.
#include "tests/module/module_fixture.hpp"

namespace tarvik::testing {
namespace {

using RuntimeTest = ModuleTest;
constexpr std::uint64_t kMax = UINT64_MAX;

// Builds the payload the other tests expect. T has to be the attribute's exact type, because its
// size and alignment decide where each field lands; a bare 5 would deduce int, hence the
// spelled-out runtime_update<std::uint64_t>.
template <class T>
Bytes runtime_update(const char* attribute, const T& before, const T& after) {
  return archived(RuntimeUpdate<T>{Change<T>::updated(before, after), archive::Str(attribute, std::strlen(attribute))});
}

// Writes the payload out by hand, so the layout is pinned without the archiving code that
// runtime_update relies on. The tests below compare against that helper and would not notice if
// both sides changed together.
TEST_F(RuntimeTest, ActiveStakeIncreaseEmitsTheDocumentedBytes) {
  change("set_active_stake", archived<std::uint64_t>(5));
  CallResult result = change("increase_active_stake", archived<std::uint64_t>(7));
  // The attribute's 12 characters come first, zero-padded to 16 so that the eight-byte numbers
  // after them are aligned.
  Bytes expected(48, 0);
  std::memcpy(expected.data(), "active_stake", 12);
  expected[16] = 2;
  // The stake before the call, then at 32 the stake after it: 5 + 7 = 12. The 12 at byte 40 is
  // something else, the length of "active_stake".
  expected[24] = 5;
  expected[32] = 12;
  expected[40] = 12;
  // A little-endian -40: the string's position is counted from its own record at byte 40, which
  // leads back to the text at byte 0.
  const std::uint8_t offset[] = {0xd8, 0xff, 0xff, 0xff};
  std::memcpy(expected.data() + 44, offset, 4);
  expect_event(result, "runtime_update", expected);
  EXPECT_EQ(decoded<std::uint64_t>(query("active_stake")), 12u);
}

// The rows share one registry and must stay in order: each row's before is the previous row's
// after. Both bounds are hit exactly, kMax - 1 plus 1 being accepted and one more refused. Adding
// 0 or setting 42 over 42 still emits an event.
TEST_F(RuntimeTest, CountersAndTheirBounds) {
  struct Step {
    const char* function;
    std::uint64_t argument;
    const char* refusal;  // nullptr: succeeds
    std::uint64_t before, after;
  } steps[] = {
      {"increase_active_stake", 0, nullptr, 0, 0},
      {"decrease_active_stake", 0, nullptr, 0, 0},
      {"decrease_active_stake", 1, "The active stake should not underflow", 0, 0},
      {"increase_active_stake", kMax - 1, nullptr, 0, kMax - 1},
      {"increase_active_stake", 1, nullptr, kMax - 1, kMax},
      {"increase_active_stake", 1, "The active stake should not overflow", kMax, kMax},
      {"decrease_active_stake", kMax, nullptr, kMax, 0},
      {"set_active_stake", 42, nullptr, 0, 42},
      {"set_active_stake", 42, nullptr, 42, 42},
  };
  for (const Step& s : steps) {
    CallResult result = call(s.function, archived(s.argument), as_pool());
    if (s.refusal != nullptr) {
      EXPECT_EQ(text_of(result.data), prefixed(s.refusal)) << s.function;
      EXPECT_TRUE(result.events.empty());
    } else {
      ASSERT_EQ(result.outcome, Outcome::Ok) << s.function << text_of(result.data);
      expect_event(result, "runtime_update", runtime_update<std::uint64_t>("active_stake", s.before, s.after));
    }
    // Checked after refusals too, where before equals after: a refused call must leave the stake
    // as it was.
    EXPECT_EQ(decoded<std::uint64_t>(query("active_stake")), s.after) << s.function;
  }
  // An unauthorised caller with an overflowing amount hears about the caller.
  EXPECT_EQ(abort_of("increase_active_stake", archived(kMax), stranger()),
            prefixed("The caller should be the pool contract"));
}

TEST_F(RuntimeTest, SyncBlockHeightMayGoDown) {
  expect_event(change("set_sync_block_height", archived<std::uint64_t>(100)), "runtime_update",
               runtime_update<std::uint64_t>("sync_block_height", 0, 100));
  CallResult lower = change("set_sync_block_height", archived<std::uint64_t>(90));
  expect_event(lower, "runtime_update", runtime_update<std::uint64_t>("sync_block_height", 100, 90));
  // "sync_block_height" has 17 characters, padded to 24; the remaining 32 bytes are the same as in
  // the 48-byte active_stake event, whose text takes 16.
  EXPECT_EQ(lower.events[0].payload.size(), 56u);
  EXPECT_EQ(decoded<std::uint64_t>(query("sync_block_height")), 90u);
}

// Both rates are stored as given, even {0, 0} and {3, 2}. The final check reads the two together,
// so a reward update that touched the deposit rate would show.
TEST_F(RuntimeTest, StakeFeeRatesAreIndependent) {
  Bytes padded = archived(StakeFeeRate{StakeFeeRateKind::Deposit, {}, {0, 0}});
  padded[3] = 0x55;  // padding is not checked
  expect_event(change("set_stake_fee_rate", padded), "runtime_update",
               runtime_update<FeeRate>("stake_deposit_fee_rate", {1, 400}, {0, 0}));
  CallResult reward = change("set_stake_fee_rate", archived(StakeFeeRate{StakeFeeRateKind::Reward, {}, {3, 2}}));
  expect_event(reward, "runtime_update", runtime_update<FeeRate>("stake_reward_fee_rate", {1, 10}, {3, 2}));
  // 21 characters padded to 24, then 48 bytes: 16 more than for a plain number, since each of the
  // two rates is 8 bytes larger.
  EXPECT_EQ(reward.events[0].payload.size(), 72u);
  expect_stake_fee_rates({0, 0}, {3, 2});
}

// The event's before is the opposite of the requested state, not the stored one: enabling a
// feature that is already on still reports false to true, as the repeated rows show.
TEST_F(RuntimeTest, FeatureSwitchesAnnounceTheSwitchingItself) {
  struct Step {
    const char* function;
    std::uint8_t feature;
    const char* attribute;
    bool before, after;
    std::uint8_t maintenance, synchronization;  // answers afterwards
  } steps[] = {
      {"enable_feature", 0, "is_maintenance_feature_enabled", false, true, 1, 0},
      {"enable_feature", 0, "is_maintenance_feature_enabled", false, true, 1, 0},
      {"enable_feature", 1, "is_synchronization_feature_enabled", false, true, 1, 1},
      {"disable_feature", 0, "is_maintenance_feature_enabled", true, false, 0, 1},
      {"disable_feature", 0, "is_maintenance_feature_enabled", true, false, 0, 1},
  };
  for (const Step& s : steps) {
    CallResult result = change(s.function, Bytes{s.feature});
    expect_event(result, "runtime_update", runtime_update<bool>(s.attribute, s.before, s.after));
    // Both features are queried after each step, so a switch that disturbed the other one fails
    // here.
    EXPECT_EQ(query("is_feature_enabled", Bytes{0}).data, Bytes{s.maintenance});
    EXPECT_EQ(query("is_feature_enabled", Bytes{1}).data, Bytes{s.synchronization});
  }
}

TEST_F(RuntimeTest, ManagerAndTreasury) {
  // A contract account with noise after its id: stored and answered with zeros there.
  Bytes noisy = archived(contract_account(0x42, 0x24));
  // 33 + 161 = 194, so the noise fills the account to its last byte. The event below must carry
  // zeros there as well, not just the stored value.
  std::memset(noisy.data() + 33, 0x99, 161);
  CallResult set = change("set_manager", noisy);
  expect_event(set, "runtime_update", runtime_update<Account>("manager", Account{}, contract_account(0x42, 0x24)));
  // The seven letters of "manager" fit inside the string's own eight-byte record, so no text
  // precedes the change.
  EXPECT_EQ(set.events[0].payload.size(), 400u);
  EXPECT_EQ(query("manager").data, archived(contract_account(0x42, 0x24)));
  // An unset account reads as all zeros, and setting the manager must not alter that.
  EXPECT_EQ(query("treasury").data, Bytes(194, 0));

  CallResult treasury = change("set_treasury", archived(external_account(7)));
  expect_event(treasury, "runtime_update", runtime_update<Account>("treasury", Account{}, external_account(7)));
  // "treasury" has eight letters, one too many to fit in the record, so its text is written in
  // front: 400 + 8 = 408.
  EXPECT_EQ(treasury.events[0].payload.size(), 408u);
  // Setting the same account again is no silent no-op: it emits an event whose before and after
  // are equal.
  CallResult again = change("set_treasury", archived(external_account(7)));
  expect_event(again, "runtime_update", runtime_update<Account>("treasury", external_account(7), external_account(7)));
  EXPECT_EQ(query("treasury").data, archived(external_account(7)));
  EXPECT_EQ(query("manager").data, archived(contract_account(0x42, 0x24)));
}

}  // namespace
}  // namespace tarvik::testing
