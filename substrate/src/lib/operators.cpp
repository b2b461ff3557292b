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
constexpr const auto& kCurrentCapacity = kUpdateOf<std::uint64_t, attribute::capacity, kCurrent>;
constexpr const auto& kMaximumCapacity = kUpdateOf<std::uint64_t, attribute::capacity, kMaximum>;
constexpr const auto& kConstraint = kUpdateOf<std::uint8_t, attribute::constraint, kNoSubattribute>;
constexpr const auto& kPerformanceFeeRate = kUpdateOf<FeeRate, attribute::performance_fee_rate, kNoSubattribute>;
constexpr const auto& kSyncData = kUpdateOf<SyncData, attribute::sync_data, kNoSubattribute>;

// Announces that the attribute named by `Update` of `account`'s operator changed from `before`
// to `after`, all three archived from where they lie. A value is announced before it is stored
// (nothing can fail in between), so the old one needs no copy.
template <const auto& Update, class T>
void announce(const T& before, const T& after, const Account& account) {
  host::announce<Update>(OperatorUpdate<T, Change<const T*>, const Account*>{
      Change<const T*>::updated(&before, &after), Update.attribute, Update.subattribute, &account});
}

template <class T>
OptionRef<T> attribute_of(const Account& account, T OperatorRecord::* member) {
  const OperatorEntry* entry = find_operator(account);
  return {entry == nullptr ? nullptr : &(entry->value.*member)};
}

using StoredLifecycle = OperatorLifecycleOf<StoredInfo>;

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
    check(added != nullptr, messages::provisioner_not_registered);
    assigned.push_back(added);
  }
  OperatorEntry* stored = state.operators.insert(
      account, {info.capacity, info.performance_fee_rate, info.sync_data, std::move(assigned), info.constraint});
  check(stored != nullptr, messages::operator_not_registered);
  state.operator_index.insert(account, stored);
  attach_all(*stored);
  host::emit<StoredLifecycle>(archive_lifecycle(stored->value, account, {LifecycleKind::Inserted}));
}

void delete_operator(const Account& account) {
  OperatorEntry* entry = nullptr;
  check(state.operator_index.erase(account, &entry), messages::operator_registered);
  OperatorRecord removed = std::move(entry->value);
  state.operators.erase(entry);
  // The announced record lists the keys of the entries: archived before they go, handed over after.
  std::uint32_t length = archive_lifecycle(removed, account, {LifecycleKind::Deleted});
  for (ProvisionerEntry* provisioner : removed.provisioners) state.provisioners.erase(provisioner);
  host::emit<StoredLifecycle>(length);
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
  std::uint64_t& current = registered_operator(change.first).value.capacity.current;
  std::uint64_t sum;
  check(!__builtin_add_overflow(current, change.second, &sum), messages::current_capacity_no_overflow);
  announce<kCurrentCapacity>(current, sum, change.first);
  current = sum;
}

void decrease_current_capacity_of(const Pair<Account, std::uint64_t>& change) {
  std::uint64_t& current = registered_operator(change.first).value.capacity.current;
  check(change.second <= current, messages::current_capacity_no_underflow);
  std::uint64_t difference = current - change.second;
  announce<kCurrentCapacity>(current, difference, change.first);
  current = difference;
}

void set_current_capacity_of(const Pair<Account, std::uint64_t>& change) {
  std::uint64_t& current = registered_operator(change.first).value.capacity.current;
  announce<kCurrentCapacity>(current, change.second, change.first);
  current = change.second;
}

void set_maximum_capacity_of(const Pair<Account, std::uint64_t>& change) {
  std::uint64_t& maximum = registered_operator(change.first).value.capacity.maximum;
  announce<kMaximumCapacity>(maximum, change.second, change.first);
  maximum = change.second;
}

void set_constraint_of(const Pair<Account, std::uint8_t>& change) {
  std::uint8_t& constraint = registered_operator(change.first).value.constraint;
  announce<kConstraint>(constraint, change.second, change.first);
  constraint = change.second;
}

void set_operator_fee_rate(const Pair<Account, OperatorFeeRate>& change) {
  FeeRate& rate = registered_operator(change.first).value.performance_fee_rate;
  announce<kPerformanceFeeRate>(rate, change.second.rate, change.first);
  rate = change.second.rate;
}

void set_sync_data_of(const Pair<Account, SyncData>& change) {
  SyncData& data = registered_operator(change.first).value.sync_data;
  announce<kSyncData>(data, change.second, change.first);
  data = change.second;
}

}  // namespace tarvik::substrate::ops
