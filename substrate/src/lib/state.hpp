// The registry's whole state: one static record in linear memory, persisted by the host.
#pragma once

#include <cstdint>

#include "core/src/event.hpp"
#include "core/src/pool/operator.hpp"
#include "host/src/services.hpp"
#include "substrate/src/lib/ordered_map.hpp"

namespace tarvik::substrate {

struct Features {
  bool is_synchronization_feature_enabled = false;
  bool is_maintenance_feature_enabled = false;
};

// Where an assigned provisioner is: its operator (the key of the operator's entry) and its
// position in that operator's list, so that removal finds it without a scan. Kept by `attach`,
// `attach_all` and `detach` below, and changed nowhere else.
struct Assignment {
  const Account* operator_account = nullptr;
  std::uint32_t index = 0;
};
// Assignments are only ever found by key, never listed in key order: they are spread over
// 65,536 trees (256 KiB of roots), so a search descends one or two levels at 100,000 provisioners, not 17.
using AssignmentMap = TreeMap<Provisioner, Assignment, 16>;
using ProvisionerEntry = AssignmentMap::Entry;

// An operator as stored: the fields of `OperatorInfo`, with the provisioner list holding the
// entries of the assignment map (4 bytes each) instead of copies of the keys.
struct OperatorRecord {
  Capacity capacity{};
  FeeRate performance_fee_rate{};
  SyncData sync_data{};
  PointerList<ProvisionerEntry> provisioners;  // in assignment order
  std::uint8_t constraint = 0;
};
using OperatorMap = OrderedMap<Account, OperatorRecord>;
using OperatorEntry = OperatorMap::Entry;
// The operators are walked in account order (the map above), but found by account through this
// index, spread over 256 trees like the assignments: a lookup descends about one level, not
// log2 of the number of operators. Each entry of the map has exactly one entry here.
using OperatorIndex = TreeMap<Account, OperatorEntry*, 8>;

// An operator's list and its entries' assignments, changed together: appends `provisioner` to
// the list of `owner`.
inline void attach(OperatorEntry& owner, ProvisionerEntry& provisioner) {
  PointerList<ProvisionerEntry>& list = owner.value.provisioners;
  provisioner.value = {&owner.key, list.size()};
  list.push_back(&provisioner);
}
// The same for every entry of a list that `owner` was stored with.
inline void attach_all(OperatorEntry& owner) {
  PointerList<ProvisionerEntry>& list = owner.value.provisioners;
  for (std::uint32_t at = 0; at < list.size(); ++at) list[at]->value = {&owner.key, at};
}
// Takes `provisioner` out of the list of `owner`, its operator: the last entry moves into its
// place (swap-removal, so no other entry moves).
inline void detach(OperatorEntry& owner, const ProvisionerEntry& provisioner) {
  PointerList<ProvisionerEntry>& list = owner.value.provisioners;
  std::uint32_t at = provisioner.value.index;
  list[at] = list.back();
  list[at]->value.index = at;
  list.pop_back();
}

struct SubstrateState {
  ContractId hub{};
  FeeRate stake_deposit_fee_rate{1, 400};
  FeeRate stake_reward_fee_rate{1, 10};
  std::uint64_t active_stake = 0;
  std::uint64_t sync_block_height = 0;
  OrderedMap<Provisioner, std::uint64_t> liquidations;
  OperatorMap operators;
  OperatorIndex operator_index;  // every entry of `operators`, by account
  AssignmentMap provisioners;    // every assigned provisioner and its operator
  Account manager{};             // Account::Contract with a zero id
  Account treasury{};
  Features features{};
  bool initialized = false;

  // Returns only when the effective caller is the pool contract registered at the hub.
  void authorize_pool_contract() const;
};

// Constant-initialised: valid in the module's data before any call.
extern SubstrateState state;

// The guard the export frame runs before every mutation: `state.authorize_pool_contract()`.
void authorize();

// The component name in front of every check message.
inline constexpr const auto& kComponent = messages::kComponent;

// "[substrate] <message>" unless `condition` holds; the messages are those of the catalogue
// (core/src/messages.hpp).
void check(bool condition, messages::Check message);

// The entry of a registered operator, or nullptr.
OperatorEntry* find_operator(const Account& account);
// The entry of a registered operator; aborts with "The operator should be registered".
OperatorEntry& registered_operator(const Account& account);

}  // namespace tarvik::substrate
