// The operations behind the exports. The export frame has authorised a mutation before it
// runs; it then goes "find, check, change, emit", the announcement one visible call. Where
// nothing can fail after it, a changed value is announced just before it is stored, so that
// the old value is archived from where it lies rather than copied first. Queries only read.
// Each takes its decoded argument and returns the value to archive.
#pragma once

#include <cstdint>
#include <vector>

#include "core/src/catalogue.hpp"
#include "substrate/src/lib/state.hpp"

namespace tarvik::substrate::ops {

using archive::Option;
using archive::OptionRef;
using archive::Pair;

void init(const ContractId& hub);

// Pool-wide parameters.
std::uint64_t active_stake();
void set_active_stake(const std::uint64_t& value);
void increase_active_stake(const std::uint64_t& amount);
void decrease_active_stake(const std::uint64_t& amount);
std::uint64_t sync_block_height();
void set_sync_block_height(const std::uint64_t& value);
const FeeRate& stake_fee_rate(const StakeFeeRateKind& kind);
void set_stake_fee_rate(const StakeFeeRate& rate);
void enable_feature(const Feature& feature);
void disable_feature(const Feature& feature);
bool is_feature_enabled(const Feature& feature);
const Account& manager();
void set_manager(const Account& account);
const Account& treasury();
void set_treasury(const Account& account);

// Operators.
void insert_operator(Pair<Account, OperatorInfo>& entry);
void delete_operator(const Account& account);
KeyRange<Account, OperatorRecord> operators();
OwnedEntryKeys<const OperatorEntry> operators_sorted();
OptionRef<Capacity> capacity_of(const Account& account);
OptionRef<std::uint8_t> constraint_of(const Account& account);
OptionRef<FeeRate> operator_fee_rate(const Pair<Account, OperatorFeeRateKind>& query);
OptionRef<SyncData> sync_data_of(const Account& account);
void increase_current_capacity_of(const Pair<Account, std::uint64_t>& change);
void decrease_current_capacity_of(const Pair<Account, std::uint64_t>& change);
void set_current_capacity_of(const Pair<Account, std::uint64_t>& change);
void set_maximum_capacity_of(const Pair<Account, std::uint64_t>& change);
void set_constraint_of(const Pair<Account, std::uint8_t>& change);
void set_operator_fee_rate(const Pair<Account, OperatorFeeRate>& change);
void set_sync_data_of(const Pair<Account, SyncData>& change);

// Provisioners and liquidations.
void insert_provisioner(const Pair<Account, Provisioner>& assignment);
void delete_provisioner(const Pair<Account, Provisioner>& assignment);
Option<EntryKeys<ProvisionerEntry>> provisioners_of(const Account& account);
OptionRef<Account> operator_of(const Provisioner& provisioner);
void insert_liquidation(const Pair<Provisioner, std::uint64_t>& liquidation);
void delete_liquidation(const Provisioner& provisioner);
KeyRange<Provisioner, std::uint64_t> liquidated_provisioners();
OptionRef<std::uint64_t> liquidated_provisioner_block_height(const Provisioner& provisioner);

}  // namespace tarvik::substrate::ops
