#include "sandbox/tool/events.hpp"

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "sandbox/tool/exports.hpp"

namespace tarvik::tool {
namespace {

using Span = std::span<const std::uint8_t>;

// The text of a decoded string, if it lies inside the payload.
std::optional<std::string> text_inside(const Str& str, Span payload) {
  auto begin = reinterpret_cast<std::uintptr_t>(payload.data());
  auto at = reinterpret_cast<std::uintptr_t>(str.text);
  if (at < begin || at - begin > payload.size() || str.length > payload.size() - (at - begin)) return std::nullopt;
  return std::string(str.text, str.length);
}

std::optional<std::string> named_attribute(const Str& attribute, Span payload,
                                           std::initializer_list<const char*> names) {
  auto text = text_inside(attribute, payload);
  if (!text) return std::nullopt;
  for (const char* name : names)
    if (*text == name) return text;
  return std::nullopt;
}

template <class T>
std::optional<Json> runtime_update(Span payload, std::initializer_list<const char*> names) {
  RuntimeUpdate<T> update{};
  if (!read_archived(payload, update)) return std::nullopt;
  auto attribute = named_attribute(update.attribute, payload, names);
  if (!attribute) return std::nullopt;
  return Json{{"topic", topic::runtime_update}, {"attribute", *attribute}, {"change", encode(update.change)}};
}

template <class T>
std::optional<Json> operator_update(Span payload, std::initializer_list<const char*> names) {
  OperatorUpdate<T> update{};
  if (!read_archived(payload, update)) return std::nullopt;
  auto attribute = named_attribute(update.attribute, payload, names);
  if (!attribute) return std::nullopt;
  Json subattribute = nullptr;
  if (update.subattribute.present) {
    auto text = text_inside(update.subattribute.value, payload);
    if (!text) return std::nullopt;
    subattribute = *text;
  }
  return Json{{"topic", topic::operator_update},
              {"attribute", *attribute},
              {"subattribute", subattribute},
              {"change", encode(update.change)},
              {"operator", encode(update.operator_account)}};
}

template <class T>
std::optional<Json> provisioner_update(Span payload, std::initializer_list<const char*> names) {
  ProvisionerUpdate<T> update{};
  if (!read_archived(payload, update)) return std::nullopt;
  auto attribute = named_attribute(update.attribute, payload, names);
  if (!attribute) return std::nullopt;
  return Json{{"topic", topic::provisioner_update},
              {"attribute", *attribute},
              {"change", encode(update.change)},
              {"provisioner", encode(update.provisioner)}};
}

std::optional<Json> operator_lifecycle(Span payload, std::initializer_list<const char*>) {
  OperatorLifecycle lifecycle{};
  if (!read_archived(payload, lifecycle)) return std::nullopt;
  return Json{{"topic", topic::operator_lifecycle},
              {"kind", encode(lifecycle.kind)},
              {"operator", encode(lifecycle.operator_account)},
              {"info", encode(lifecycle.info)}};
}

struct EventShape {
  const char* topic;
  std::optional<Json> (*decode)(Span, std::initializer_list<const char*>);
  std::initializer_list<const char*> attributes;
};

// Every payload shape the module emits, with the attribute names written in it.
const EventShape kShapes[] = {
    {topic::runtime_update, &runtime_update<std::uint64_t>, {"active_stake", "sync_block_height"}},
    {topic::runtime_update, &runtime_update<FeeRate>, {"stake_deposit_fee_rate", "stake_reward_fee_rate"}},
    {topic::runtime_update,
     &runtime_update<bool>,
     {"is_maintenance_feature_enabled", "is_synchronization_feature_enabled"}},
    {topic::runtime_update, &runtime_update<Account>, {"manager", "treasury"}},
    {topic::operator_update, &operator_update<std::uint64_t>, {"capacity"}},
    {topic::operator_update, &operator_update<std::uint8_t>, {"constraint"}},
    {topic::operator_update, &operator_update<FeeRate>, {"performance_fee_rate"}},
    {topic::operator_update, &operator_update<SyncData>, {"sync_data"}},
    {topic::operator_update, &operator_update<Provisioner>, {"provisioners"}},
    {topic::provisioner_update, &provisioner_update<Option<std::uint64_t>>, {"liquidation_block_height"}},
    {topic::operator_lifecycle, &operator_lifecycle, {}},
};

bool contains(const Json& list, const Json& item) {
  if (!list.is_array()) return false;
  for (const Json& element : list)
    if (element == item) return true;
  return false;
}

}  // namespace

Json decode_event(std::string_view topic, std::span<const std::uint8_t> payload) {
  for (const EventShape& shape : kShapes) {
    if (topic != shape.topic) continue;
    if (auto decoded = shape.decode(payload, shape.attributes)) return *decoded;
  }
  return Json{{"topic", std::string(topic)}, {"undecoded", to_hex(payload.data(), payload.size())}};
}

bool concerns_operator(const Json& event, const Json& account) {
  return event.contains("operator") && event["operator"] == account;
}

bool concerns_provisioner(const Json& event, const Json& provisioner) {
  if (event.contains("provisioner") && event["provisioner"] == provisioner) return true;
  if (event.value("attribute", "") == "provisioners" && event.contains("change")) {
    const Json& change = event["change"];
    if (change.value("value", Json()) == provisioner) return true;
  }
  return event.contains("info") && contains(event["info"].value("provisioners", Json()), provisioner);
}

}  // namespace tarvik::tool
