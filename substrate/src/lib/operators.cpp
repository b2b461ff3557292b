// The operator registry: registering and removing operators, their attribute updates, and
// the queries over them.
#include <utility>

#include "core/src/event.hpp"
#include "host/src/services.hpp"
#include "substrate/src/lib/operations.hpp"

namespace tarvik::substrate::ops {
namespace {
// An operator as its lifecycle event shows it: the stored record, whose provisioners are the
// keys of their entries in the assignment map.
struct StoredInfo {
  Capacity capacity;
  FeeRate performance_fee_rate;
  SyncData sync_data;
  EntryKeys<ProvisionerEntry> provisioners;
  std::uint8_t constraint;
};
}  // namespace
}  // namespace tarvik::substrate::ops

template <>
struct tarvik::archive::Layout<tarvik::substrate::ops::StoredInfo>
    : OperatorInfoShape<tarvik::substrate::ops::StoredInfo> {};

namespace tarvik::substrate::ops {

namespace {
constexpr archive::Option<archive::Str> kNoSubattribute{};
constexpr archive::Option<archive::Str> kCurrent{true, subattribute::current};
constexpr archive::Option<archive::Str> kMaximum{true, subattribute::maximum};

// The payload announcing an update of one attribute, without its values: archived at compile time.
template <class T, const auto& Name, const auto& Subattribute>
constexpr OperatorUpdate<T> kUpdateOf{{}, Name, Subattribute, {}};

template <class T, const auto& Name, const auto& Subattribute>
void announce_update(const Change<T>& change, const Account& account) {
  host::emit_over<kUpdateOf<T, Name, Subattribute>>(
      Catalogue<OperatorUpdate<T>>::topic,
      OperatorUpdate<T, const Change<T>*, const Account*>{&change, Name, Subattribute, &account});
}

// An operator attribute as its setters change it: where it is stored, and its announcement
// under its names (from the compile-time image of those names).
template <class T>
struct Attribute {
  T& (*field)(OperatorRecord&);
  void (*announce)(const Change<T>&, const Account&);
};

template <class T, const auto& Name, const auto& Subattribute>
constexpr Attribute<T> attribute_named(T& (*field)(OperatorRecord&)) {
  return {field, &announce_update<T, Name, Subattribute>};
}

constexpr auto kCurrentCapacity = attribute_named<std::uint64_t, attribute::capacity, kCurrent>(
    [](OperatorRecord& r) -> auto& { return r.capacity.current; });
constexpr auto kMaximumCapacity = attribute_named<std::uint64_t, attribute::capacity, kMaximum>(
    [](OperatorRecord& r) -> auto& { return r.capacity.maximum; });
constexpr auto kConstraint = attribute_named<std::uint8_t, attribute::constraint, kNoSubattribute>(
    [](OperatorRecord& r) -> auto& { return r.constraint; });
constexpr auto kPerformanceFeeRate = attribute_named<FeeRate, attribute::performance_fee_rate, kNoSubattribute>(
    [](OperatorRecord& r) -> auto& { return r.performance_fee_rate; });
constexpr auto kSyncData = attribute_named<SyncData, attribute::sync_data, kNoSubattribute>(
    [](OperatorRecord& r) -> auto& { return r.sync_data; });

// One attribute update (already authorised by the frame): find the operator, compute the new
// value from the old one and the argument (the computation checks its own bounds), store it,
// announce old and stored values. One body per attribute type, shared by its setters.
template <class T>
[[gnu::noinline]] void update(const Account& account, const Attribute<T>& attribute, const T& argument,
                              T (*compute)(const T& before, const T& argument)) {
  T& field = attribute.field(registered_operator(account).value);
  T before = field;
  field = compute(before, argument);
  attribute.announce(Change<T>::updated(before, field), account);
}

template <class T>
T replaced(const T&, const T& argument) {
  return argument;
}

template <class T>
OptionRef<T> attribute_of(const Account& account, T OperatorRecord::* member) {
  const OperatorEntry* entry = find_operator(account);
  return {entry == nullptr ? nullptr : &(entry->value.*member)};
}

using StoredLifecycle = OperatorLifecycleOf<StoredInfo>;
constexpr const auto& kLifecycleTopic = Catalogue<StoredLifecycle>::topic;

// The lifecycle event of `record` archived into the buffer: one body for insertion and deletion.
[[gnu::noinline]] std::uint32_t archive_lifecycle(const OperatorRecord& record, const Account& account,
                                                  LifecycleKind kind) {
  return host::archive_event(StoredLifecycle{{record.capacity, record.performance_fee_rate, record.sync_data,
                                              EntryKeys<ProvisionerEntry>(record.provisioners), record.constraint},
                                             account,
                                             kind});
}
}  // namespace

void insert_operator(Pair<Account, OperatorInfo>& entry) {
  const Account& account = entry.first;
  const OperatorInfo& info = entry.second;
  // Provisioners first, so a call failing both checks reports the provisioner.
  PointerList<ProvisionerEntry> assigned;
  assigned.reserve(info.provisioners.size());
  for (const Provisioner& provisioner : info.provisioners) {
    ProvisionerEntry* added = state.provisioners.insert(provisioner, {});
    check(added != nullptr, message::provisioner_not_registered);
    assigned.push_back(added);
  }
  OperatorEntry* stored = state.operators.insert(
      account, {info.capacity, info.performance_fee_rate, info.sync_data, std::move(assigned), info.constraint});
  check(stored != nullptr, message::operator_not_registered);
  state.operator_index.insert(account, stored);
  attach_all(*stored);
  host::emit_archived(kLifecycleTopic, archive_lifecycle(stored->value, account, {LifecycleKind::Inserted}));
}

void delete_operator(const Account& account) {
  OperatorEntry* entry = nullptr;
  check(state.operator_index.erase(account, &entry), message::operator_registered);
  OperatorRecord removed = std::move(entry->value);
  state.operators.erase(entry);
  // The announced record lists the keys of the entries: archived before they go.
  std::uint32_t length = archive_lifecycle(removed, account, {LifecycleKind::Deleted});
  for (ProvisionerEntry* provisioner : removed.provisioners) state.provisioners.erase(provisioner);
  host::emit_archived(kLifecycleTopic, length);
}

KeyRange<Account, OperatorRecord> operators() { return KeyRange<Account, OperatorRecord>(state.operators); }

// Largest maximum capacity first; ties keep the account order of the map. Each operator, taken
// in account order, goes in after every one ranked at least as high (found by bisection), so
// the order is stable; the insertion is one bulk move, which costs by length, not per element.
OwnedEntryKeys<const OperatorEntry> operators_sorted() {
  OwnedEntryKeys<const OperatorEntry> sorted;
  PointerList<const OperatorEntry>& ranked = sorted.entries;
  ranked.reserve(state.operators.size());
  for (auto it = state.operators.begin(); ranked.size() < state.operators.size(); ++it) {
    const OperatorEntry* entry = it.entry();
    std::uint64_t maximum = entry->value.capacity.maximum;
    std::uint32_t low = 0, high = ranked.size();
    while (low < high) {
      std::uint32_t middle = (low + high) / 2;
      if (ranked[middle]->value.capacity.maximum >= maximum)
        low = middle + 1;
      else
        high = middle;
    }
    ranked.insert(low, entry);
  }
  return sorted;
}

OptionRef<Capacity> capacity_of(const Account& account) { return attribute_of(account, &OperatorRecord::capacity); }
OptionRef<std::uint8_t> constraint_of(const Account& account) {
  return attribute_of(account, &OperatorRecord::constraint);
}
OptionRef<SyncData> sync_data_of(const Account& account) { return attribute_of(account, &OperatorRecord::sync_data); }
// Performance is the only kind there is; the argument's validation has checked it.
OptionRef<FeeRate> operator_fee_rate(const Pair<Account, OperatorFeeRateKind>& query) {
  return attribute_of(query.first, &OperatorRecord::performance_fee_rate);
}

void increase_current_capacity_of(const Pair<Account, std::uint64_t>& change) {
  update<std::uint64_t>(change.first, kCurrentCapacity, change.second,
                        [](const std::uint64_t& current, const std::uint64_t& amount) {
                          std::uint64_t sum;
                          check(!__builtin_add_overflow(current, amount, &sum),
                                "The current capacity of an operator should not overflow");
                          return sum;
                        });
}

void decrease_current_capacity_of(const Pair<Account, std::uint64_t>& change) {
  update<std::uint64_t>(change.first, kCurrentCapacity, change.second,
                        [](const std::uint64_t& current, const std::uint64_t& amount) {
                          check(amount <= current, "The current capacity of an operator should not underflow");
                          return current - amount;
                        });
}

void set_current_capacity_of(const Pair<Account, std::uint64_t>& change) {
  update(change.first, kCurrentCapacity, change.second, replaced<std::uint64_t>);
}

void set_maximum_capacity_of(const Pair<Account, std::uint64_t>& change) {
  update(change.first, kMaximumCapacity, change.second, replaced<std::uint64_t>);
}

void set_constraint_of(const Pair<Account, std::uint8_t>& change) {
  update(change.first, kConstraint, change.second, replaced<std::uint8_t>);
}

void set_operator_fee_rate(const Pair<Account, OperatorFeeRate>& change) {
  update(change.first, kPerformanceFeeRate, change.second.rate, replaced<FeeRate>);
}

void set_sync_data_of(const Pair<Account, SyncData>& change) {
  update(change.first, kSyncData, change.second, replaced<SyncData>);
}

}  // namespace tarvik::substrate::ops
