// Event payloads: what changed, how, and which operator or provisioner it concerns.
// Members are declared in writing order (out-of-line data follows it); the archived
// positions of each payload shape are listed with its layout below.
#pragma once

#include <array>
#include <cstdint>

#include "archive/src/shapes.hpp"
#include "core/src/pool/operator.hpp"

namespace tarvik {

using archive::Option;
using archive::Str;

namespace topic {
inline constexpr char runtime_update[] = "runtime_update";
inline constexpr char operator_update[] = "operator_update";
inline constexpr char provisioner_update[] = "provisioner_update";
inline constexpr char operator_lifecycle[] = "operator_lifecycle";
inline constexpr const char* all[] = {runtime_update, operator_update, provisioner_update, operator_lifecycle};
}  // namespace topic

// How a value changed: added to a collection, removed from one, or replaced.
template <class T>
struct Change {
  enum Tag : std::uint8_t { Inserted = 0, Deleted = 1, Updated = 2 };
  std::uint8_t tag = Updated;
  T first{};   // the value of Inserted/Deleted, or the old value of Updated
  T second{};  // the new value of Updated; zero otherwise

  static Change updated(const T& before, const T& after) { return {Updated, before, after}; }
  static Change inserted(const T& value) { return {Inserted, value, T{}}; }
  static Change deleted(const T& value) { return {Deleted, value, T{}}; }
};

// The members after `T` are the values, or pointers to them for a payload that refers to values
// lying elsewhere (the module archives its announcements from where the values are, through
// such views; a view archives exactly as the payload of values).
template <class T, class ChangeOf = Change<T>>
struct RuntimeUpdate {
  ChangeOf change;
  Str attribute;
};

template <class T, class ChangeOf = Change<T>, class AccountOf = Account>
struct OperatorUpdate {
  ChangeOf change;
  Str attribute;
  Option<Str> subattribute;
  AccountOf operator_account;
};

template <class T, class ProvisionerOf = Provisioner>
struct ProvisionerUpdate {
  Change<T> change;
  Str attribute;
  ProvisionerOf provisioner;
};

struct LifecycleKind {
  enum Tag : std::uint8_t { Inserted = 0, Deleted = 1 };
  std::uint8_t tag;
};

// `Info` is an OperatorInfo, or a pointer to one when the payload refers to a stored record.
template <class Info>
struct OperatorLifecycleOf {
  Info info;
  Account operator_account;
  LifecycleKind kind;
};
using OperatorLifecycle = OperatorLifecycleOf<OperatorInfo>;

// The event catalogue: the topic each payload shape is emitted under and the attribute names
// it carries. The contract announces its changes with these names and the tool decodes by them.
namespace attribute {
inline constexpr char active_stake[] = "active_stake";
inline constexpr char sync_block_height[] = "sync_block_height";
inline constexpr char stake_deposit_fee_rate[] = "stake_deposit_fee_rate";
inline constexpr char stake_reward_fee_rate[] = "stake_reward_fee_rate";
inline constexpr char is_maintenance_feature_enabled[] = "is_maintenance_feature_enabled";
inline constexpr char is_synchronization_feature_enabled[] = "is_synchronization_feature_enabled";
inline constexpr char manager[] = "manager";
inline constexpr char treasury[] = "treasury";
inline constexpr char capacity[] = "capacity";
inline constexpr char constraint[] = "constraint";
inline constexpr char performance_fee_rate[] = "performance_fee_rate";
inline constexpr char sync_data[] = "sync_data";
inline constexpr const auto& provisioners = names::provisioners;  // the record field of the same name
inline constexpr char liquidation_block_height[] = "liquidation_block_height";
}  // namespace attribute

// Sub-attributes of "capacity".
namespace subattribute {
inline constexpr char current[] = "current";
inline constexpr char maximum[] = "maximum";
}  // namespace subattribute

template <const auto& Topic, const char*... Attributes>
struct Announced {
  static constexpr const auto& topic = Topic;
  static constexpr std::array<const char*, sizeof...(Attributes)> attributes = {Attributes...};
  static constexpr std::array<const char*, 0> subattributes = {};
};

template <class Payload>
struct Catalogue;
template <>
struct Catalogue<RuntimeUpdate<std::uint64_t>>
    : Announced<topic::runtime_update, attribute::active_stake, attribute::sync_block_height> {};
template <>
struct Catalogue<RuntimeUpdate<FeeRate>>
    : Announced<topic::runtime_update, attribute::stake_deposit_fee_rate, attribute::stake_reward_fee_rate> {};
template <>
struct Catalogue<RuntimeUpdate<bool>> : Announced<topic::runtime_update, attribute::is_maintenance_feature_enabled,
                                                  attribute::is_synchronization_feature_enabled> {};
template <>
struct Catalogue<RuntimeUpdate<Account>> : Announced<topic::runtime_update, attribute::manager, attribute::treasury> {};
template <>
struct Catalogue<OperatorUpdate<std::uint64_t>> : Announced<topic::operator_update, attribute::capacity> {
  // The members of its one attribute that an update names.
  static constexpr std::array<const char*, 2> subattributes = {subattribute::current, subattribute::maximum};
};
template <>
struct Catalogue<OperatorUpdate<std::uint8_t>> : Announced<topic::operator_update, attribute::constraint> {};
template <>
struct Catalogue<OperatorUpdate<FeeRate>> : Announced<topic::operator_update, attribute::performance_fee_rate> {};
template <>
struct Catalogue<OperatorUpdate<SyncData>> : Announced<topic::operator_update, attribute::sync_data> {};
template <>
struct Catalogue<OperatorUpdate<Provisioner>> : Announced<topic::operator_update, attribute::provisioners> {};
template <>
struct Catalogue<ProvisionerUpdate<Option<std::uint64_t>>>
    : Announced<topic::provisioner_update, attribute::liquidation_block_height> {};
template <class Info>
struct Catalogue<OperatorLifecycleOf<Info>> : Announced<topic::operator_lifecycle> {};

}  // namespace tarvik

namespace tarvik::archive {

// An enum of three variants that all have the same members (one value, or two for `Updated`):
// laid out as the record of the tag and both value areas. Checked as its description reads: the
// tag, then the values its variant has, each named as the variant names it.
template <class T>
struct Layout<Change<T>> {
  using L = Layout<T>;
  static constexpr std::uint32_t first_at = round_up(1, L::align);
  static constexpr std::uint32_t second_at = first_at + L::size;
  using Shape = Record<Change<T>, round_up(second_at + L::size, L::align), L::align, Field<&Change<T>::tag, 0, "tag">,
                       Field<&Change<T>::first, first_at, "first">, Field<&Change<T>::second, second_at, "second">>;
  static constexpr std::uint32_t size = Shape::size;
  static constexpr std::uint32_t align = Shape::align;
  static constexpr std::uint32_t pending = Shape::pending;
  static constexpr bool is_enum = true;
  static constexpr bool fills_root = Shape::fills_root;
  static constexpr bool in_place = false;
  static constexpr bool resolve(Writer& w, const Change<T>& v) { return Shape::resolve(w, v); }
  static constexpr void emplace(std::uint8_t* at, std::uint32_t pos, const Change<T>& v, Writer& w) {
    Shape::emplace(at, pos, v, w);
  }
  template <class Checker>
  static bool check(Checker& c, std::uint32_t pos) {
    if (!c.check_tag(pos, 3)) return false;
    const bool updated = c.data()[pos] == Change<T>::Updated;
    if (!L::check(c, pos + first_at)) return c.wrap(CheckFrame{CheckFrame::Field, updated ? "old" : "value"});
    return !updated || L::check(c, pos + second_at) || c.wrap(CheckFrame{CheckFrame::Field, "new"});
  }
  static void decode(const std::uint8_t* data, std::uint32_t pos, Change<T>& v) { Shape::decode(data, pos, v); }
  template <class Sink>
  static void describe(Sink& sink) {
    sink.shape("enum", size, align);
    sink.variant("Inserted", Change<T>::Inserted).template member<L>("value", first_at);
    sink.variant("Deleted", Change<T>::Deleted).template member<L>("value", first_at);
    auto updated = sink.variant("Updated", Change<T>::Updated);
    updated.template member<L>("old", first_at);
    updated.template member<L>("new", second_at);
  }
};

template <>
struct Layout<LifecycleKind> : Tagged<LifecycleKind, Variant<"Inserted">, Variant<"Deleted">> {};

// Where the members of an archived update payload sit, by name, as the payload's table gives
// them (the record checks at compile time that they are placed as a record places them).
struct RuntimeUpdateAt {
  std::uint32_t size, align, change, attribute;
};
struct OperatorUpdateAt {
  std::uint32_t size, align, change, attribute, subattribute, operator_account;
};

template <class Payload, RuntimeUpdateAt At>
struct RuntimeUpdateShape : Record<Payload, At.size, At.align, Field<&Payload::change, At.change, "change">,
                                   Field<&Payload::attribute, At.attribute, "attribute">> {
  static constexpr RuntimeUpdateAt at = At;
};

template <class Payload, OperatorUpdateAt At>
struct OperatorUpdateShape : Record<Payload, At.size, At.align, Field<&Payload::change, At.change, "change">,
                                    Field<&Payload::attribute, At.attribute, "attribute">,
                                    Field<&Payload::subattribute, At.subattribute, "subattribute">,
                                    Field<&Payload::operator_account, At.operator_account, "operator">> {
  static constexpr OperatorUpdateAt at = At;
};
template <>
struct Layout<RuntimeUpdate<std::uint64_t>>
    : RuntimeUpdateShape<RuntimeUpdate<std::uint64_t>,
                         RuntimeUpdateAt{.size = 32, .align = 8, .change = 0, .attribute = 24}> {};
template <>
struct Layout<RuntimeUpdate<FeeRate>>
    : RuntimeUpdateShape<RuntimeUpdate<FeeRate>,
                         RuntimeUpdateAt{.size = 48, .align = 8, .change = 0, .attribute = 40}> {};
template <>
struct Layout<RuntimeUpdate<bool>>
    : RuntimeUpdateShape<RuntimeUpdate<bool>, RuntimeUpdateAt{.size = 12, .align = 4, .change = 8, .attribute = 0}> {};
template <>
struct Layout<RuntimeUpdate<Account>>
    : RuntimeUpdateShape<RuntimeUpdate<Account>,
                         RuntimeUpdateAt{.size = 400, .align = 4, .change = 8, .attribute = 0}> {};
// A view: both values by pointer.
template <class T>
struct Layout<RuntimeUpdate<T, Change<const T*>>>
    : RuntimeUpdateShape<RuntimeUpdate<T, Change<const T*>>, Layout<RuntimeUpdate<T>>::at> {};

template <>
struct Layout<OperatorUpdate<std::uint64_t>>
    : OperatorUpdateShape<
          OperatorUpdate<std::uint64_t>,
          OperatorUpdateAt{
              .size = 240, .align = 8, .change = 0, .attribute = 24, .subattribute = 32, .operator_account = 44}> {};
template <>
struct Layout<OperatorUpdate<std::uint8_t>>
    : OperatorUpdateShape<
          OperatorUpdate<std::uint8_t>,
          OperatorUpdateAt{
              .size = 220, .align = 4, .change = 214, .attribute = 12, .subattribute = 0, .operator_account = 20}> {};
template <>
struct Layout<OperatorUpdate<FeeRate>>
    : OperatorUpdateShape<
          OperatorUpdate<FeeRate>,
          OperatorUpdateAt{
              .size = 256, .align = 8, .change = 0, .attribute = 40, .subattribute = 48, .operator_account = 60}> {};
// Synchronisation data are two u64s as a fee rate is: one layout for both.
template <>
struct Layout<OperatorUpdate<SyncData>>
    : OperatorUpdateShape<OperatorUpdate<SyncData>, Layout<OperatorUpdate<FeeRate>>::at> {};
template <>
struct Layout<OperatorUpdate<Provisioner>>
    : OperatorUpdateShape<
          OperatorUpdate<Provisioner>,
          OperatorUpdateAt{
              .size = 604, .align = 4, .change = 214, .attribute = 12, .subattribute = 0, .operator_account = 20}> {};
// A view: the change (or its values) and the account by pointer.
template <class T, class ChangeOf, class AccountOf>
struct Layout<OperatorUpdate<T, ChangeOf, AccountOf>>
    : OperatorUpdateShape<OperatorUpdate<T, ChangeOf, AccountOf>, Layout<OperatorUpdate<T>>::at> {};

struct ProvisionerUpdateAt {
  std::uint32_t size, align, change, attribute, provisioner;
};
inline constexpr ProvisionerUpdateAt kProvisionerUpdateAt{
    .size = 248, .align = 8, .change = 0, .attribute = 40, .provisioner = 48};
// The payload of values, or a view with the provisioner by pointer.
template <class ProvisionerOf>
struct Layout<ProvisionerUpdate<Option<std::uint64_t>, ProvisionerOf>>
    : Record<ProvisionerUpdate<Option<std::uint64_t>, ProvisionerOf>, kProvisionerUpdateAt.size,
             kProvisionerUpdateAt.align,
             Field<&ProvisionerUpdate<Option<std::uint64_t>, ProvisionerOf>::change, kProvisionerUpdateAt.change,
                   "change">,
             Field<&ProvisionerUpdate<Option<std::uint64_t>, ProvisionerOf>::attribute, kProvisionerUpdateAt.attribute,
                   "attribute">,
             Field<&ProvisionerUpdate<Option<std::uint64_t>, ProvisionerOf>::provisioner,
                   kProvisionerUpdateAt.provisioner, "provisioner">> {};

struct OperatorLifecycleAt {
  std::uint32_t size, align, info, operator_account, kind;
};
inline constexpr OperatorLifecycleAt kOperatorLifecycleAt{
    .size = 264, .align = 8, .info = 0, .operator_account = 64, .kind = 258};
template <class Info>
struct Layout<OperatorLifecycleOf<Info>>
    : Record<OperatorLifecycleOf<Info>, kOperatorLifecycleAt.size, kOperatorLifecycleAt.align,
             Field<&OperatorLifecycleOf<Info>::info, kOperatorLifecycleAt.info, "info">,
             Field<&OperatorLifecycleOf<Info>::operator_account, kOperatorLifecycleAt.operator_account, "operator">,
             Field<&OperatorLifecycleOf<Info>::kind, kOperatorLifecycleAt.kind, "kind">> {};

}  // namespace tarvik::archive
