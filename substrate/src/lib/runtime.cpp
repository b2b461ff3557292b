// Pool-wide parameters: active stake, synchronisation height, stake fee rates, feature
// switches, manager and treasury. Every change announces itself under "runtime_update".
#include "core/src/event.hpp"
#include "host/src/services.hpp"
#include "substrate/src/lib/operations.hpp"

namespace tarvik::substrate::ops {

namespace {
template <class T>
void announce(archive::Str attribute, const T& before, const T& after) {
  substrate::announce(RuntimeUpdate<T>{Change<T>::updated(before, after), attribute});
}

template <class T>
void replace(T& field, const T& value, archive::Str attribute) {
  T before = field;
  field = value;
  announce(attribute, before, field);
}

bool& switch_of(const Feature& feature) {
  return feature.tag == Feature::Maintenance ? state.features.is_maintenance_feature_enabled
                                             : state.features.is_synchronization_feature_enabled;
}
archive::Str name_of(const Feature& feature) {
  return feature.tag == Feature::Maintenance ? archive::Str(attribute::is_maintenance_feature_enabled)
                                             : archive::Str(attribute::is_synchronization_feature_enabled);
}
}  // namespace

void init(const ContractId& hub) {
  if (state.initialized) return;
  state.initialized = true;
  state.hub = hub;
}

std::uint64_t active_stake() { return state.active_stake; }

void set_active_stake(const std::uint64_t& value) { replace(state.active_stake, value, attribute::active_stake); }

void increase_active_stake(const std::uint64_t& amount) {
  std::uint64_t sum;
  check(!__builtin_add_overflow(state.active_stake, amount, &sum), "The active stake should not overflow");
  replace(state.active_stake, sum, attribute::active_stake);
}

void decrease_active_stake(const std::uint64_t& amount) {
  check(amount <= state.active_stake, "The active stake should not underflow");
  replace(state.active_stake, state.active_stake - amount, attribute::active_stake);
}

std::uint64_t sync_block_height() { return state.sync_block_height; }

void set_sync_block_height(const std::uint64_t& value) {
  replace(state.sync_block_height, value, attribute::sync_block_height);
}

FeeRate stake_fee_rate(const StakeFeeRateKind& kind) {
  return kind.tag == StakeFeeRateKind::Deposit ? state.stake_deposit_fee_rate : state.stake_reward_fee_rate;
}

void set_stake_fee_rate(const StakeFeeRate& rate) {
  if (rate.tag == StakeFeeRateKind::Deposit)
    replace(state.stake_deposit_fee_rate, rate.rate, attribute::stake_deposit_fee_rate);
  else
    replace(state.stake_reward_fee_rate, rate.rate, attribute::stake_reward_fee_rate);
}

// The announced values are those of the switching itself, whatever the switch held before.
void enable_feature(const Feature& feature) {
  switch_of(feature) = true;
  announce(name_of(feature), false, true);
}

void disable_feature(const Feature& feature) {
  switch_of(feature) = false;
  announce(name_of(feature), true, false);
}

bool is_feature_enabled(const Feature& feature) { return switch_of(feature); }

const Account& manager() { return state.manager; }

void set_manager(const Account& account) { replace(state.manager, account, attribute::manager); }

const Account& treasury() { return state.treasury; }

void set_treasury(const Account& account) { replace(state.treasury, account, attribute::treasury); }

}  // namespace tarvik::substrate::ops
