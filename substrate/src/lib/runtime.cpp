// Pool-wide parameters: active stake, synchronisation height, stake fee rates, feature
// switches, manager and treasury. Every change announces itself under "runtime_update".
#include "core/src/event.hpp"
#include "host/src/services.hpp"
#include "substrate/src/lib/operations.hpp"

namespace tarvik::substrate::ops {

namespace {
// The payload announcing a change of `Attribute`, without its values: archived at compile time.
template <class T, const auto& Attribute>
constexpr RuntimeUpdate<T> kUpdateOf{{}, Attribute};

// Announces that `Attribute` changed from `before` to `after`, both archived from where they
// lie. A value is announced before it is stored (nothing can fail in between), so the old one
// needs no copy.
template <const auto& Attribute, class T>
void announce(const T& before, const T& after) {
  host::announce<kUpdateOf<T, Attribute>>(
      RuntimeUpdate<T, Change<const T*>>{Change<const T*>::updated(&before, &after), Attribute});
}

bool& switch_of(const Feature& feature) {
  return feature.tag == Feature::Maintenance ? state.features.is_maintenance_feature_enabled
                                             : state.features.is_synchronization_feature_enabled;
}
// The announced values are those of the switching itself, whatever the switch held before.
void switch_feature(const Feature& feature, bool enabled) {
  switch_of(feature) = enabled;
  if (feature.tag == Feature::Maintenance)
    announce<attribute::is_maintenance_feature_enabled>(!enabled, enabled);
  else
    announce<attribute::is_synchronization_feature_enabled>(!enabled, enabled);
}
}  // namespace

void init(const ContractId& hub) {
  if (state.initialized) return;
  state.initialized = true;
  state.hub = hub;
}

std::uint64_t active_stake() { return state.active_stake; }

void set_active_stake(const std::uint64_t& value) {
  announce<attribute::active_stake>(state.active_stake, value);
  state.active_stake = value;
}

void increase_active_stake(const std::uint64_t& amount) {
  std::uint64_t sum;
  check(!__builtin_add_overflow(state.active_stake, amount, &sum), messages::active_stake_no_overflow);
  announce<attribute::active_stake>(state.active_stake, sum);
  state.active_stake = sum;
}

void decrease_active_stake(const std::uint64_t& amount) {
  check(amount <= state.active_stake, messages::active_stake_no_underflow);
  std::uint64_t difference = state.active_stake - amount;
  announce<attribute::active_stake>(state.active_stake, difference);
  state.active_stake = difference;
}

std::uint64_t sync_block_height() { return state.sync_block_height; }

void set_sync_block_height(const std::uint64_t& value) {
  announce<attribute::sync_block_height>(state.sync_block_height, value);
  state.sync_block_height = value;
}

const FeeRate& stake_fee_rate(const StakeFeeRateKind& kind) {
  return kind.tag == StakeFeeRateKind::Deposit ? state.stake_deposit_fee_rate : state.stake_reward_fee_rate;
}

void set_stake_fee_rate(const StakeFeeRate& rate) {
  if (rate.tag == StakeFeeRateKind::Deposit) {
    announce<attribute::stake_deposit_fee_rate>(state.stake_deposit_fee_rate, rate.rate);
    state.stake_deposit_fee_rate = rate.rate;
  } else {
    announce<attribute::stake_reward_fee_rate>(state.stake_reward_fee_rate, rate.rate);
    state.stake_reward_fee_rate = rate.rate;
  }
}

void enable_feature(const Feature& feature) { switch_feature(feature, true); }

void disable_feature(const Feature& feature) { switch_feature(feature, false); }

bool is_feature_enabled(const Feature& feature) { return switch_of(feature); }

const Account& manager() { return state.manager; }

void set_manager(const Account& account) {
  announce<attribute::manager>(state.manager, account);
  state.manager = account;
}

const Account& treasury() { return state.treasury; }

void set_treasury(const Account& account) {
  announce<attribute::treasury>(state.treasury, account);
  state.treasury = account;
}

}  // namespace tarvik::substrate::ops
