#include "sandbox/tool/events.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "sandbox/tool/exports.hpp"

namespace tarvik::tool {
namespace {

using Span = std::span<const std::uint8_t>;
using Names = std::span<const char* const>;

// The text of a decoded string, if it lies inside the payload.
std::optional<std::string> text_inside(const Str& str, Span payload) {
  auto begin = reinterpret_cast<std::uintptr_t>(payload.data());
  auto at = reinterpret_cast<std::uintptr_t>(str.text);
  if (at < begin || at - begin > payload.size() || str.length > payload.size() - (at - begin)) return std::nullopt;
  return std::string(str.text, str.length);
}

std::optional<std::string> named_attribute(const Str& attribute, Span payload, Names names) {
  auto text = text_inside(attribute, payload);
  if (!text) return std::nullopt;
  for (const char* name : names)
    if (*text == name) return text;
  return std::nullopt;
}

// Reads an update payload whose attribute must be one of `names`: the attribute, or nullopt.
template <class Update>
std::optional<std::string> read_update(Span payload, Names names, Update& update) {
  if (!read_archived(payload, update)) return std::nullopt;
  return named_attribute(update.attribute, payload, names);
}

template <class T>
std::optional<Json> runtime_update(Span payload, Names names) {
  RuntimeUpdate<T> update{};
  auto attribute = read_update(payload, names, update);
  if (!attribute) return std::nullopt;
  return Json{{"topic", topic::runtime_update}, {"attribute", *attribute}, {"change", encode(update.change)}};
}

template <class T>
std::optional<Json> operator_update(Span payload, Names names) {
  OperatorUpdate<T> update{};
  auto attribute = read_update(payload, names, update);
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
std::optional<Json> provisioner_update(Span payload, Names names) {
  ProvisionerUpdate<T> update{};
  auto attribute = read_update(payload, names, update);
  if (!attribute) return std::nullopt;
  return Json{{"topic", topic::provisioner_update},
              {"attribute", *attribute},
              {"change", encode(update.change)},
              {"provisioner", encode(update.provisioner)}};
}

std::optional<Json> operator_lifecycle(Span payload, Names) {
  OperatorLifecycle lifecycle{};
  if (!read_archived(payload, lifecycle)) return std::nullopt;
  return Json{{"topic", topic::operator_lifecycle},
              {"kind", encode(lifecycle.kind)},
              {"operator", encode(lifecycle.operator_account)},
              {"info", encode(lifecycle.info)}};
}

struct EventShape {
  const char* topic;
  std::optional<Json> (*decode)(Span, Names);
  Names attributes;
};

// A payload shape with its topic and attribute names from the event catalogue.
template <class Payload, std::optional<Json> (*Decode)(Span, Names)>
constexpr EventShape shape() {
  return {Catalogue<Payload>::topic, Decode, Catalogue<Payload>::attributes};
}

// Every payload shape the module emits.
const EventShape kShapes[] = {
    shape<RuntimeUpdate<std::uint64_t>, &runtime_update<std::uint64_t>>(),
    shape<RuntimeUpdate<FeeRate>, &runtime_update<FeeRate>>(),
    shape<RuntimeUpdate<bool>, &runtime_update<bool>>(),
    shape<RuntimeUpdate<Account>, &runtime_update<Account>>(),
    shape<OperatorUpdate<std::uint64_t>, &operator_update<std::uint64_t>>(),
    shape<OperatorUpdate<std::uint8_t>, &operator_update<std::uint8_t>>(),
    shape<OperatorUpdate<FeeRate>, &operator_update<FeeRate>>(),
    shape<OperatorUpdate<SyncData>, &operator_update<SyncData>>(),
    shape<OperatorUpdate<Provisioner>, &operator_update<Provisioner>>(),
    shape<ProvisionerUpdate<Option<std::uint64_t>>, &provisioner_update<Option<std::uint64_t>>>(),
    shape<OperatorLifecycle, &operator_lifecycle>(),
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
    if (auto decoded = shape.decode(payload, shape.attributes)) return std::move(*decoded);
  }
  return Json{{"topic", std::string(topic)}, {"undecoded", to_hex(payload.data(), payload.size())}};
}

Json source_event(const std::string& source, bool from_registry, std::string_view topic,
                  std::span<const std::uint8_t> payload) {
  Json out = {{"source", source}};
  if (!from_registry) {
    out["topic"] = std::string(topic);
    out["payload_hex"] = to_hex(payload.data(), payload.size());
    return out;
  }
  // Moved in, not copied as `update` would: this runs for every event of every call.
  Json decoded = decode_event(topic, payload);
  auto& fields = out.get_ref<Json::object_t&>();
  for (auto& field : decoded.get_ref<Json::object_t&>()) fields.emplace_back(field.first, std::move(field.second));
  return out;
}

bool concerns_operator(const Json& event, const Json& account) {
  return event.contains("operator") && event["operator"] == account;
}

bool concerns_provisioner(const Json& event, const Json& provisioner) {
  if (event.contains("provisioner") && event["provisioner"] == provisioner) return true;
  if (event.value("attribute", "") == attribute::provisioners && event.contains("change")) {
    const Json& change = event["change"];
    if (change.value("value", Json()) == provisioner) return true;
  }
  return event.contains("info") && contains(event["info"].value("provisioners", Json()), provisioner);
}

}  // namespace tarvik::tool
