/*
 * Predicts what the module does with a call: the failure text, or the archived result and the
 * event. apply() sorts a name into init, queries and mutations; a mutation first passes refusal(),
 * which judges caller and hub, and then mutate(), which checks its own conditions, changes the
 * state and builds the event. The provisioner lists of the operators and assignments_ hold the
 * same relation from both sides, so a change to one must be made to the other, and self_check()
 * compares them.
 */
#include "tests/model/registry_model.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

namespace tarvik::model {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const std::string kPrefix = "[substrate] ";

Expected fails(const std::string& message) {
  Expected out;
  out.message = message;
  return out;
}
// For checks that the module words itself and marks with its prefix. Aborts with other wording,
// such as a failed archiving, go through fails() directly.
Expected refused(const std::string& check) { return fails(kPrefix + check); }

// A result: its archived image, or the result-archiving abort.
template <class T>
Expected answer(const T& value) {
  Archived image = archive_value(value);
  // A result that is too long is an expected failure and not an error of the model: 340
  // liquidations, for example, do not fit and give this text.
  if (!image.ok) return fails("infallible: " + image.error);
  Expected out;
  out.ok = true;
  out.result = std::move(image.bytes);
  return out;
}

// A successful mutation with its one event, or the payload-archiving abort.
template <class Payload>
Expected announce(const char* topic, const Payload& payload) {
  Archived image = archive_value(payload);
  // No event is recorded in this case. Mutations whose payload can outgrow the limit test ok
  // before they touch the state, so a failed call leaves the model as it was.
  if (!image.ok) return fails("called `Result::unwrap()` on an `Err` value: " + image.error);
  Expected out;
  out.ok = true;
  out.events.emplace_back(topic, std::move(image.bytes));
  return out;
}

template <class T>
Change<T> updated(const T& before, const T& after) {
  Change<T> change{};
  change.tag = Change<T>::Updated;
  change.first = before;
  change.second = after;
  return change;
}

template <class T>
Expected operator_update(const Account& account, const char* attribute, const char* subattribute, const T& before,
                         const T& after) {
  OperatorUpdate<T> payload{};
  payload.change = updated(before, after);
  payload.attribute = Str(attribute, static_cast<std::uint32_t>(std::strlen(attribute)));
  // A null subattribute leaves the option absent, as for "constraint"; "capacity" passes "current"
  // or "maximum" to tell its two numbers apart.
  if (subattribute != nullptr) {
    payload.subattribute.present = true;
    payload.subattribute.value = Str(subattribute, static_cast<std::uint32_t>(std::strlen(subattribute)));
  }
  payload.operator_account = account;
  return announce(topic::operator_update, payload);
}

// An operator's provisioner list gained or lost `provisioner`.
Expected provisioner_change(std::uint8_t tag, const Account& account, const Provisioner& provisioner) {
  // Inserted and Deleted carry one value, so change.second keeps its zero initialization and the
  // provisioner goes into change.first.
  OperatorUpdate<Provisioner> payload{};
  payload.change.tag = tag;
  payload.change.first = provisioner;
  payload.attribute = Str("provisioners");
  payload.operator_account = account;
  return announce(topic::operator_update, payload);
}

template <class T>
Expected runtime_update(const char* attribute, const T& before, const T& after) {
  RuntimeUpdate<T> payload{};
  payload.change = updated(before, after);
  payload.attribute = Str(attribute, static_cast<std::uint32_t>(std::strlen(attribute)));
  return announce(topic::runtime_update, payload);
}

// Names listed here are subject to refusal() before they run. A new name also needs a branch in
// mutate(), or it ends in one of the failures there.
const std::set<std::string>& mutations() {
  static const std::set<std::string> names = {"set_active_stake",
                                              "increase_active_stake",
                                              "decrease_active_stake",
                                              "set_sync_block_height",
                                              "set_stake_fee_rate",
                                              "enable_feature",
                                              "disable_feature",
                                              "set_manager",
                                              "set_treasury",
                                              "insert_operator",
                                              "delete_operator",
                                              "increase_current_capacity_of",
                                              "decrease_current_capacity_of",
                                              "set_current_capacity_of",
                                              "set_maximum_capacity_of",
                                              "set_constraint_of",
                                              "set_operator_fee_rate",
                                              "set_sync_data_of",
                                              "insert_provisioner",
                                              "delete_provisioner",
                                              "insert_liquidation",
                                              "delete_liquidation"};
  return names;
}

// Names listed here are answered whatever the caller and the state of the hub, and each needs a
// branch in query().
const std::set<std::string>& queries() {
  static const std::set<std::string> names = {"active_stake",
                                              "sync_block_height",
                                              "stake_fee_rate",
                                              "is_feature_enabled",
                                              "manager",
                                              "treasury",
                                              "operators",
                                              "operators_sorted",
                                              "capacity_of",
                                              "constraint_of",
                                              "operator_fee_rate",
                                              "sync_data_of",
                                              "provisioners_of",
                                              "operator_of",
                                              "liquidated_provisioners",
                                              "liquidated_provisioner_block_height"};
  return names;
}

}  // namespace

// Both start as contract accounts rather than external ones, since the module reports such
// accounts before the first set_manager or set_treasury.
RegistryModel::RegistryModel() {
  manager_.tag = Account::Contract;
  treasury_.tag = Account::Contract;
}

bool RegistryModel::AccountLess::operator()(const AccountKey& a, const AccountKey& b) const {
  // Every contract before every external account; then the id (32 bytes) or key (193 bytes).
  if (a[0] != b[0]) return a[0] < b[0];
  // The tags are equal here, so one length serves both keys. Bytes behind a contract's 32-byte id
  // take no part in the order.
  std::size_t length = a[0] == Account::Contract ? 32 : 193;
  return std::lexicographical_compare(a.begin() + 1, a.begin() + 1 + length, b.begin() + 1, b.begin() + 1 + length);
}

RegistryModel::AccountKey RegistryModel::key_of(const Account& account) {
  // Zeroed first, so that the bytes behind a contract's id are equal in each key made from that
  // id. Plain == on keys, as self_check() uses it, depends on this; noise in the payload behind
  // the id is dropped.
  AccountKey key{};
  key[0] = account.tag;
  std::size_t length = account.tag == Account::Contract ? 32 : 193;
  std::memcpy(key.data() + 1, account.payload, length);
  return key;
}

RegistryModel::ProvisionerKey RegistryModel::key_of(const Provisioner& provisioner) {
  ProvisionerKey key;
  std::memcpy(key.data(), provisioner.key.bytes, key.size());
  return key;
}

// init stands in neither set because apply() treats it apart.
bool RegistryModel::handles(const std::string& name) const {
  return name == "init" || mutations().count(name) != 0 || queries().count(name) != 0;
}

// The order of the checks decides which text is expected when several things are wrong. A missing
// caller comes first and has no prefix, then an external transaction, then a failing hub, and last
// the identity of the caller. Another contract calling while the hub is out of gas therefore gets
// the gas text.
std::optional<std::string> RegistryModel::refusal(Caller caller, Hub hub) const {
  if (caller == Caller::None) return "Caller is expected";
  if (caller == Caller::ExternalTx) return kPrefix + "Transactions from external callers are not allowed";
  const std::string query_failed = kPrefix + "Querying for a contract should succeed: ";
  switch (hub) {
    case Hub::KnowsPool:
    case Hub::KnowsOtherPool:
      break;
    case Hub::KnowsNoPool:
      return kPrefix + "The pool contract should be registered at the hub";
    case Hub::Panics:
      // The hub's panic message in quoted form: its quotes, backslash and newline each appear
      // escaped. It has to follow changes to kHubPanic.
      return query_failed + "Panic(\"no \\\"pool\\\" \\\\ here\\n\")";
    case Hub::OutOfGas:
      return query_failed + "OutOfGas";
    case Hub::DoesNotExist:
      return query_failed + "DoesNotExist";
    case Hub::ShortAnswer:
      return query_failed + "ShortAnswer { length: 5, expected: 33 }";
  }
  // The effective caller is the pool contract or the other contract; the hub names one of them.
  bool pool_calls = caller == Caller::Pool || caller == Caller::PoolDeep || caller == Caller::PoolViaEntry;
  // Caller and hub must name the same contract. The pool passes with KnowsPool and the other
  // contract passes with KnowsOtherPool, while the pool calling under KnowsOtherPool is refused.
  if (pool_calls != (hub == Hub::KnowsPool)) return kPrefix + "The caller should be the pool contract";
  return std::nullopt;
}

Expected RegistryModel::apply(const std::string& name, const Arguments& args, Caller caller, Hub hub) {
  if (name == "init") {
    Expected out;
    out.ok = true;  // the hub was recorded at deployment; later calls change nothing
    return out;
  }
  // Queries are answered before refusal() is asked, so Harness::query can call without a caller.
  if (queries().count(name) != 0) return query(name, args);
  if (mutations().count(name) == 0) return fails("model: unknown export " + name);
  // Tested before mutate(), so a refused call leaves the state untouched, and this text wins over
  // those about missing operators or provisioners.
  if (auto message = refusal(caller, hub)) return fails(*message);
  return mutate(name, args);
}

// Each branch tests its conditions in a fixed order, and the first that fails gives the expected
// text, so swapping two checks changes the prediction. Both keys are computed up front, whether or
// not the branch needs them.
Expected RegistryModel::mutate(const std::string& name, const Arguments& args) {
  const Account& account = args.account;
  const AccountKey account_key = key_of(account);
  const ProvisionerKey provisioner_key = key_of(args.provisioner);

  if (name == "set_active_stake" || name == "increase_active_stake" || name == "decrease_active_stake") {
    std::uint64_t before = active_stake_, after = args.value;
    if (name == "increase_active_stake") {
      // Compared by subtraction so that the test itself cannot wrap. With before at kMax - 2, a
      // value of 2 reaches kMax and is accepted, while 3 is refused.
      if (args.value > kMax - before) return refused("The active stake should not overflow");
      after = before + args.value;
    } else if (name == "decrease_active_stake") {
      if (args.value > before) return refused("The active stake should not underflow");
      after = before - args.value;
    }
    active_stake_ = after;
    return runtime_update<std::uint64_t>("active_stake", before, after);
  }
  if (name == "set_sync_block_height") {
    std::uint64_t before = sync_block_height_;
    sync_block_height_ = args.value;
    return runtime_update<std::uint64_t>("sync_block_height", before, args.value);
  }
  if (name == "set_stake_fee_rate") {
    // A byte other than Deposit selects the reward rate; the query stake_fee_rate decides in the
    // same way.
    bool deposit = args.byte == StakeFeeRateKind::Deposit;
    FeeRate& field = deposit ? deposit_ : reward_;
    // A copy, because field is a reference to the member that the next line overwrites.
    FeeRate before = field;
    field = args.rate;
    return runtime_update<FeeRate>(deposit ? "stake_deposit_fee_rate" : "stake_reward_fee_rate", before, args.rate);
  }
  if (name == "enable_feature" || name == "disable_feature") {
    bool on = name == "enable_feature";
    bool maintenance = args.byte == Feature::Maintenance;
    (maintenance ? maintenance_ : synchronization_) = on;
    // The event reports the opposite of the new value as the old one and does not look at what was
    // stored: enabling a feature that is already on still announces false to true.
    return runtime_update<bool>(maintenance ? "is_maintenance_feature_enabled" : "is_synchronization_feature_enabled",
                                !on, on);
  }
  if (name == "set_manager" || name == "set_treasury") {
    bool manager = name == "set_manager";
    Account& field = manager ? manager_ : treasury_;
    Account before = field;
    field = account;
    return runtime_update<Account>(manager ? "manager" : "treasury", before, account);
  }

  if (name == "insert_operator") {
    // Collects the keys of the new list, so a provisioner named twice in one call is refused like
    // one that already has an operator. For p, q, p the third insertion fails.
    std::set<ProvisionerKey> listed;
    for (const Provisioner& p : args.info.provisioners) {
      ProvisionerKey key = key_of(p);
      if (assignments_.count(key) != 0 || !listed.insert(key).second)
        return refused("The provisioner should not be registered");
    }
    // Tested after the provisioners: inserting a registered operator again together with one of
    // its own provisioners gives the provisioner text.
    if (operators_.count(account_key) != 0) return refused("The operator should not be registered");
    OperatorLifecycle payload{args.info, account, LifecycleKind{LifecycleKind::Inserted}};
    // Archived before the state changes, so a record too long for its event leaves neither an
    // operator nor assignments behind.
    Expected out = announce(topic::operator_lifecycle, payload);
    if (!out.ok) return out;
    for (const ProvisionerKey& key : listed) assignments_[key] = account_key;
    operators_[account_key] = Operator{account, args.info};
    return out;
  }
  if (name == "delete_operator") {
    auto found = operators_.find(account_key);
    if (found == operators_.end()) return refused("The operator should be registered");
    // A pass of its own before anything is erased, so that a refusal cannot leave the operator
    // half removed.
    for (const Provisioner& p : found->second.info.provisioners)
      if (assignments_.count(key_of(p)) == 0) return refused("The provisioner should be registered");
    OperatorLifecycle payload{found->second.info, account, LifecycleKind{LifecycleKind::Deleted}};
    Expected out = announce(topic::operator_lifecycle, payload);
    // An operator whose record no longer fits its removal event, as with 339 provisioners, stays
    // registered together with its assignments.
    if (!out.ok) return out;
    // Must come before the operator is erased, since the list being walked lives in that entry.
    // Liquidations of these provisioners are kept.
    for (const Provisioner& p : found->second.info.provisioners) assignments_.erase(key_of(p));
    operators_.erase(found);
    return out;
  }

  if (name == "insert_provisioner") {
    // The provisioner is tested before the operator here, the reverse of delete_provisioner. With
    // both conditions broken, this text is the expected one.
    if (assignments_.count(provisioner_key) != 0) return refused("The provisioner should not be registered");
    auto found = operators_.find(account_key);
    if (found == operators_.end()) return refused("The operator should be registered");
    Expected out = provisioner_change(Change<Provisioner>::Inserted, account, args.provisioner);
    if (!out.ok) return out;
    found->second.info.provisioners.push_back(args.provisioner);
    assignments_[provisioner_key] = account_key;
    return out;
  }
  if (name == "delete_provisioner") {
    auto found = operators_.find(account_key);
    if (found == operators_.end()) return refused("The operator should be registered");
    std::vector<Provisioner>& list = found->second.info.provisioners;
    // The search covers this operator's own list, so a provisioner assigned to another operator is
    // refused as not registered.
    auto at =
        std::find_if(list.begin(), list.end(), [&](const Provisioner& p) { return key_of(p) == provisioner_key; });
    if (at == list.end() || assignments_.count(provisioner_key) == 0)
      return refused("The provisioner should be registered");
    Expected out = provisioner_change(Change<Provisioner>::Deleted, account, args.provisioner);
    if (!out.ok) return out;
    *at = list.back();  // swap-removal: the last entry takes the freed place
    // Removing b from a, b, c, d leaves a, d, c. This order matters because provisioners_of
    // returns the list as it stands and check_invariants compares it in order.
    list.pop_back();
    assignments_.erase(provisioner_key);
    return out;
  }

  if (name == "insert_liquidation" || name == "delete_liquidation") {
    // The provisioner must have an operator at the time of the call, for both names. A liquidation
    // outlives the removal of its provisioner, and cannot be deleted until the provisioner is
    // inserted again.
    if (assignments_.count(provisioner_key) == 0) return refused("The provisioner should be registered");
    auto found = liquidations_.find(provisioner_key);
    // The change runs between two options: inserting height 7 announces absent to 7, and deleting
    // it announces 7 to absent.
    ProvisionerUpdate<Option<std::uint64_t>> payload{};
    payload.attribute = Str("liquidation_block_height");
    payload.provisioner = args.provisioner;
    if (name == "insert_liquidation") {
      if (found != liquidations_.end()) return refused("The liquidation should not be registered");
      payload.change = updated(Option<std::uint64_t>{}, Option<std::uint64_t>{true, args.value});
    } else {
      if (found == liquidations_.end()) return refused("The liquidation should be registered");
      payload.change = updated(Option<std::uint64_t>{true, found->second}, Option<std::uint64_t>{});
    }
    Expected out = announce(topic::provisioner_update, payload);
    if (!out.ok) return out;
    // The iterator from above is still valid for the erase, because nothing has changed the map
    // since the lookup.
    if (name == "insert_liquidation")
      liquidations_[provisioner_key] = args.value;
    else
      liquidations_.erase(found);
    return out;
  }

  // The attribute family: the operator must be registered.
  auto found = operators_.find(account_key);
  // From here on info refers to the stored record, so assignments to its fields change the model
  // directly.
  if (found == operators_.end()) return refused("The operator should be registered");
  OperatorInfo& info = found->second.info;
  if (name == "increase_current_capacity_of" || name == "decrease_current_capacity_of" ||
      name == "set_current_capacity_of") {
    std::uint64_t before = info.capacity.current, after = args.value;
    if (name == "increase_current_capacity_of") {
      // The same guard as for the active stake. The current capacity is not compared with the
      // maximum, so it may exceed it.
      if (args.value > kMax - before) return refused("The current capacity of an operator should not overflow");
      after = before + args.value;
    } else if (name == "decrease_current_capacity_of") {
      if (args.value > before) return refused("The current capacity of an operator should not underflow");
      after = before - args.value;
    }
    info.capacity.current = after;
    return operator_update<std::uint64_t>(account, "capacity", "current", before, after);
  }
  if (name == "set_maximum_capacity_of") {
    std::uint64_t before = info.capacity.maximum;
    info.capacity.maximum = args.value;
    return operator_update<std::uint64_t>(account, "capacity", "maximum", before, args.value);
  }
  if (name == "set_constraint_of") {
    std::uint8_t before = info.constraint;
    // The byte is stored as given, with no limit to 0 and 1.
    info.constraint = args.byte;
    return operator_update<std::uint8_t>(account, "constraint", nullptr, before, args.byte);
  }
  if (name == "set_operator_fee_rate") {
    FeeRate before = info.performance_fee_rate;
    info.performance_fee_rate = args.rate;
    return operator_update<FeeRate>(account, "performance_fee_rate", nullptr, before, args.rate);
  }
  if (name == "set_sync_data_of") {
    SyncData before = info.sync_data;
    info.sync_data = args.sync;
    return operator_update<SyncData>(account, "sync_data", nullptr, before, args.sync);
  }
  // Reached by a name that mutations() lists but no branch handles, provided that the account is a
  // registered operator.
  return fails("model: unhandled mutation " + name);
}

Expected RegistryModel::query(const std::string& name, const Arguments& args) const {
  auto found = operators_.find(key_of(args.account));
  // Null when the account is not registered. Queries about one operator then answer with an absent
  // option and do not fail.
  const Operator* op = found == operators_.end() ? nullptr : &found->second;
  // The caller evaluates its value before the call, so it must supply a default when op is null.
  // An absent option carries a fresh T.
  auto option = [](bool present, auto value) {
    using T = decltype(value);
    return Option<T>{present, present ? value : T{}};
  };

  if (name == "active_stake") return answer(active_stake_);
  if (name == "sync_block_height") return answer(sync_block_height_);
  if (name == "stake_fee_rate") return answer(args.byte == StakeFeeRateKind::Deposit ? deposit_ : reward_);
  if (name == "is_feature_enabled") return answer(args.byte == Feature::Maintenance ? maintenance_ : synchronization_);
  if (name == "manager") return answer(manager_);
  if (name == "treasury") return answer(treasury_);
  if (name == "operators" || name == "operators_sorted") {
    // Pointers into the map, which stays unchanged during the query. Walking it gives ascending
    // account order, the order that "operators" returns.
    std::vector<const Operator*> listed;
    for (const auto& [key, entry] : operators_) listed.push_back(&entry);
    if (name == "operators_sorted")
      std::stable_sort(listed.begin(), listed.end(), [](const Operator* a, const Operator* b) {
        // Larger maxima first. Equal ones compare as neither before the other, so the stable sort
        // keeps them in ascending account order.
        return a->info.capacity.maximum > b->info.capacity.maximum;
      });
    std::vector<Account> accounts;
    for (const Operator* entry : listed) accounts.push_back(entry->account);
    return answer(accounts);
  }
  if (name == "capacity_of") return answer(option(op != nullptr, op ? op->info.capacity : Capacity{}));
  if (name == "constraint_of") return answer(option(op != nullptr, op ? op->info.constraint : std::uint8_t{0}));
  if (name == "operator_fee_rate") return answer(option(op != nullptr, op ? op->info.performance_fee_rate : FeeRate{}));
  if (name == "sync_data_of") return answer(option(op != nullptr, op ? op->info.sync_data : SyncData{}));
  if (name == "provisioners_of")
    return answer(option(op != nullptr, op ? op->info.provisioners : std::vector<Provisioner>{}));
  if (name == "operator_of") {
    auto assigned = assignments_.find(key_of(args.provisioner));
    if (assigned == assignments_.end()) return answer(Option<Account>{});
    // at() relies on each assignment naming a registered operator, which holds because
    // delete_operator erases the assignments along with the operator.
    return answer(Option<Account>{true, operators_.at(assigned->second).account});
  }
  if (name == "liquidated_provisioners") {
    std::vector<Provisioner> keys;
    // The order of the map is the order of the answer; check_invariants demands ascending keys
    // from the module as well.
    for (const auto& [key, height] : liquidations_) {
      Provisioner p;
      std::memcpy(p.key.bytes, key.data(), key.size());
      keys.push_back(p);
    }
    return answer(keys);
  }
  if (name == "liquidated_provisioner_block_height") {
    auto liquidated = liquidations_.find(key_of(args.provisioner));
    if (liquidated == liquidations_.end()) return answer(Option<std::uint64_t>{});
    return answer(Option<std::uint64_t>{true, liquidated->second});
  }
  return fails("model: unhandled query " + name);
}

// Compares the two sides of the provisioner relation and returns a text for the first
// contradiction, or an empty string. check_invariants runs it before it trusts the model.
std::string RegistryModel::self_check() const {
  std::set<ProvisionerKey> listed;
  for (const auto& [key, entry] : operators_) {
    if (key != key_of(entry.account)) return "model: operator stored under another key";
    for (const Provisioner& p : entry.info.provisioners) {
      ProvisionerKey pk = key_of(p);
      if (!listed.insert(pk).second) return "model: provisioner listed twice";
      auto assigned = assignments_.find(pk);
      // Each listed provisioner must be assigned to the very operator whose list it is in, not
      // merely to some operator.
      if (assigned == assignments_.end() || assigned->second != key) return "model: list and assignment disagree";
    }
  }
  // The loop has shown that the listed provisioners are distinct and assigned, so a difference in
  // size means an extra assignment: 3 listed and 4 assigned leaves one that is in no list.
  if (listed.size() != assignments_.size()) return "model: assignment without a list entry";
  return {};
}

}  // namespace tarvik::model
