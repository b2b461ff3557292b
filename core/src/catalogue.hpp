// The table of the module's exports: name, archived argument type, archived result type
// (in its decoded form) and kind. The contract binds each row to its operation; the sandbox
// uses the same rows to encode arguments and decode results.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/src/root.hpp"
#include "core/src/event.hpp"
#include "core/src/pool/parameters.hpp"

namespace tarvik {

// The empty argument or result: no bytes are read or written.
struct Unit {};

// The fourth column of the export table. A row gives the bare enumerator name, so an expansion
// that needs the value has to qualify it, as in ExportKind::Query. In the rows below the kind
// agrees with the result type: a Query has a result other than Unit, while Init and Mutation rows
// return Unit, so a new row should keep that pairing. The client's expansion takes the kind but
// generates the same call for each one; changing a row's kind therefore leaves the Registry method
// as it was, while changing its argument or result type changes the method's signature or the
// bytes exchanged.
enum class ExportKind : std::uint8_t { Init, Query, Mutation };

namespace catalogue {
using archive::Option;
using archive::Pair;
using AccountList = std::vector<Account>;
using ProvisionerList = std::vector<Provisioner>;
}  // namespace catalogue

// X(name, argument, result, kind)
#define TARVIK_EXPORTS(X)                                                                                  \
  X(init, ContractId, Unit, Init)                                                                          \
  X(active_stake, Unit, std::uint64_t, Query)                                                              \
  X(set_active_stake, std::uint64_t, Unit, Mutation)                                                       \
  X(increase_active_stake, std::uint64_t, Unit, Mutation)                                                  \
  X(decrease_active_stake, std::uint64_t, Unit, Mutation)                                                  \
  X(sync_block_height, Unit, std::uint64_t, Query)                                                         \
  X(set_sync_block_height, std::uint64_t, Unit, Mutation)                                                  \
  X(stake_fee_rate, StakeFeeRateKind, FeeRate, Query)                                                      \
  X(set_stake_fee_rate, StakeFeeRate, Unit, Mutation)                                                      \
  X(enable_feature, Feature, Unit, Mutation)                                                               \
  X(disable_feature, Feature, Unit, Mutation)                                                              \
  X(is_feature_enabled, Feature, bool, Query)                                                              \
  X(manager, Unit, Account, Query)                                                                         \
  X(set_manager, Account, Unit, Mutation)                                                                  \
  X(treasury, Unit, Account, Query)                                                                        \
  X(set_treasury, Account, Unit, Mutation)                                                                 \
  X(insert_operator, (catalogue::Pair<Account, OperatorInfo>), Unit, Mutation)                             \
  X(delete_operator, Account, Unit, Mutation)                                                              \
  X(operators, Unit, catalogue::AccountList, Query)                                                        \
  X(operators_sorted, Unit, catalogue::AccountList, Query)                                                 \
  X(capacity_of, Account, catalogue::Option<Capacity>, Query)                                              \
  X(constraint_of, Account, catalogue::Option<std::uint8_t>, Query)                                        \
  X(operator_fee_rate, (catalogue::Pair<Account, OperatorFeeRateKind>), catalogue::Option<FeeRate>, Query) \
  X(sync_data_of, Account, catalogue::Option<SyncData>, Query)                                             \
  X(increase_current_capacity_of, (catalogue::Pair<Account, std::uint64_t>), Unit, Mutation)               \
  X(decrease_current_capacity_of, (catalogue::Pair<Account, std::uint64_t>), Unit, Mutation)               \
  X(set_current_capacity_of, (catalogue::Pair<Account, std::uint64_t>), Unit, Mutation)                    \
  X(set_maximum_capacity_of, (catalogue::Pair<Account, std::uint64_t>), Unit, Mutation)                    \
  X(set_constraint_of, (catalogue::Pair<Account, std::uint8_t>), Unit, Mutation)                           \
  X(set_operator_fee_rate, (catalogue::Pair<Account, OperatorFeeRate>), Unit, Mutation)                    \
  X(set_sync_data_of, (catalogue::Pair<Account, SyncData>), Unit, Mutation)                                \
  X(insert_provisioner, (catalogue::Pair<Account, Provisioner>), Unit, Mutation)                           \
  X(delete_provisioner, (catalogue::Pair<Account, Provisioner>), Unit, Mutation)                           \
  X(provisioners_of, Account, catalogue::Option<catalogue::ProvisionerList>, Query)                        \
  X(operator_of, Provisioner, catalogue::Option<Account>, Query)                                           \
  X(insert_liquidation, (catalogue::Pair<Provisioner, std::uint64_t>), Unit, Mutation)                     \
  X(delete_liquidation, Provisioner, Unit, Mutation)                                                       \
  X(liquidated_provisioners, Unit, catalogue::ProvisionerList, Query)                                      \
  X(liquidated_provisioner_block_height, Provisioner, catalogue::Option<std::uint64_t>, Query)

// Strips the parentheses that protect a type with a comma inside a table row.
#define TARVIK_TYPE(...) tarvik::catalogue::Unparen<void(__VA_ARGS__)>::type
namespace catalogue {
// Works on a function type because redundant parentheses around a parameter list are dropped
// there: the row entry (catalogue::Pair<Account, OperatorInfo>) becomes
// void((catalogue::Pair<Account, OperatorInfo>)), which is the same type as
// void(catalogue::Pair<Account, OperatorInfo>). Without its parentheses in the row, the comma
// inside the Pair would split the entry into two macro arguments. The general template is declared
// and not defined, so anything that is not a function of one parameter returning void stops the
// build instead of yielding a wrong type.
template <class F>
struct Unparen;
// Deduces the single parameter's type; no such function is declared or called. An unparenthesised
// entry works as well: std::uint64_t gives void(std::uint64_t) and comes back unchanged. The rules
// for parameters apply to what a row may name: void would make a function without parameters,
// which does not match here, so an empty argument or result is written Unit; an array would come
// back as a pointer, and a top-level const would be lost.
template <class T>
struct Unparen<void(T)> {
  using type = T;
};
}  // namespace catalogue

}  // namespace tarvik
