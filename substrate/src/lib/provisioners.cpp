// The provisioner registry: assignment to operators (held twice, in the assignment map and
// in the operator's own list, changed together) and liquidations.
#include "core/src/event.hpp"
#include "host/src/services.hpp"
#include "substrate/src/lib/operations.hpp"

namespace tarvik::substrate::ops {

namespace {
// The payloads without their values, archived at compile time: a call stores only the values.
constexpr OperatorUpdate<Provisioner> kAssignment{{}, attribute::provisioners, {}, {}};
constexpr ProvisionerUpdate<Option<std::uint64_t>> kLiquidation{{}, attribute::liquidation_block_height, {}};

// The announced change holds the provisioner by pointer, beside a zero one in the place of
// the second value (which insertions and deletions leave zero).
constexpr Provisioner kNoProvisioner{};
// Both arguments travel as addresses, so they must stay alive until the announcement returns;
// callers pass parts of the call's own argument, not the map entry.
void announce_assignment(Change<Provisioner>::Tag tag, const Provisioner& provisioner, const Account& account) {
  host::announce<kAssignment>(OperatorUpdate<Provisioner, Change<const Provisioner*>, const Account*>{
      {tag, &provisioner, &kNoProvisioner}, attribute::provisioners, {}, &account});
}

// A liquidation is announced as an update of an optional height: setting height 10 goes from empty
// to 10, deleting it from 10 to empty.
void announce_liquidation(const Provisioner& provisioner, Option<std::uint64_t> before, Option<std::uint64_t> after) {
  host::announce<kLiquidation>(ProvisionerUpdate<Option<std::uint64_t>, const Provisioner*>{
      Change<Option<std::uint64_t>>::updated(before, after), attribute::liquidation_block_height, &provisioner});
}
}  // namespace

// A provisioner already assigned to any operator is refused, and this is reported before an
// unregistered account is.
void insert_provisioner(const Pair<Account, Provisioner>& assignment) {
  const auto& [account, provisioner] = assignment;
  // The assignment starts out empty; `attach` below fills in the operator and the list position.
  ProvisionerEntry* added = state.provisioners.insert(provisioner, {});
  check(added != nullptr, messages::provisioner_not_registered);
  attach(registered_operator(account), *added);
  announce_assignment(Change<Provisioner>::Inserted, provisioner, account);
}

void delete_provisioner(const Pair<Account, Provisioner>& assignment) {
  const auto& [account, provisioner] = assignment;
  OperatorEntry& owner = registered_operator(account);
  AssignmentMap::Located located;
  state.provisioners.locate(provisioner, located);
  ProvisionerEntry* found = located.entry();
  // Comparing addresses suffices: `attach` stored the address of the operator's key, and map
  // entries never move. A provisioner of another operator fails here like an unassigned one.
  check(found != nullptr && found->value.operator_account == &owner.key, messages::provisioner_registered);
  // Must precede the erase, which frees the entry whose index is read here. It relinks no tree
  // node, so the located path stays valid. Removing A from [A, B, C] leaves [C, B], with C's index
  // now 0.
  detach(owner, *found);
  state.provisioners.erase(located);
  announce_assignment(Change<Provisioner>::Deleted, provisioner, account);
}

// An unregistered account gives an empty option, a registered operator without provisioners an
// empty range. The range reads the operator's live list, whose order removals may change.
Option<EntryKeys<ProvisionerEntry>> provisioners_of(const Account& account) {
  const OperatorEntry* entry = find_operator(account);
  if (entry == nullptr) return {};
  return {true, EntryKeys<ProvisionerEntry>(entry->value.provisioners)};
}

OptionRef<Account> operator_of(const Provisioner& provisioner) {
  const Assignment* found = state.provisioners.find(provisioner);
  return {found == nullptr ? nullptr : found->operator_account};
}

void insert_liquidation(const Pair<Provisioner, std::uint64_t>& liquidation) {
  const auto& [provisioner, height] = liquidation;
  check(state.provisioners.find(provisioner) != nullptr, messages::provisioner_registered);
  // A second liquidation aborts here, since `insert` refuses a present key instead of overwriting
  // its height.
  check(state.liquidations.insert(provisioner, height) != nullptr, messages::liquidation_not_registered);
  announce_liquidation(provisioner, {}, {true, height});
}

void delete_liquidation(const Provisioner& provisioner) {
  check(state.provisioners.find(provisioner) != nullptr, messages::provisioner_registered);
  std::uint64_t height = 0;
  // The height is moved out because the entry is freed, yet the announcement still needs it.
  check(state.liquidations.erase(provisioner, &height), messages::liquidation_registered);
  announce_liquidation(provisioner, {true, height}, {});
}

KeyRange<Provisioner, std::uint64_t> liquidated_provisioners() {
  return KeyRange<Provisioner, std::uint64_t>(state.liquidations);
}

// Points at the height inside the map, null if there is none; registration is not checked.
OptionRef<std::uint64_t> liquidated_provisioner_block_height(const Provisioner& provisioner) {
  return {state.liquidations.find(provisioner)};
}

}  // namespace tarvik::substrate::ops
