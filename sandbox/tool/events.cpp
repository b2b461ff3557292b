/*
 * Turns an event's topic and archived payload into JSON, either as a tree or as text appended to a
 * string. A constant table pairs topics with payload shapes; those of the given topic are tried in
 * table order, and the first that reads the payload and recognises it writes the fields. One `put`
 * template per shape serves both outputs, so a change to a shape's fields reaches both. When no
 * shape fits, or the emitter is not the registry, the raw payload is written as hex. The
 * predicates at the end work on the decoded tree.
 */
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
std::optional<std::string_view> text_inside(const Str& str, Span payload) {
  auto begin = reinterpret_cast<std::uintptr_t>(payload.data());
  auto at = reinterpret_cast<std::uintptr_t>(str.text);
  // Addresses are compared as integers, and the order of the tests keeps the unsigned subtractions
  // from wrapping: `at - begin` is formed once `at >= begin` holds, and the remaining room once
  // the offset is within the payload. With 100 bytes and text at offset 90, length 10 passes and
  // 11 is refused.
  if (at < begin || at - begin > payload.size() || str.length > payload.size() - (at - begin)) return std::nullopt;
  return std::string_view(str.text, str.length);
}

std::optional<std::string_view> named_attribute(const Str& attribute, Span payload, Names names) {
  auto text = text_inside(attribute, payload);
  if (!text) return std::nullopt;
  for (const char* name : names)
    if (*text == name) return text;
  return std::nullopt;
}

// Reads an update payload whose attribute must be one of `names`: the attribute, or nullopt.
template <class Update>
std::optional<std::string_view> read_update(Span payload, Names names, Update& update) {
  if (!read_archived(payload, update)) return std::nullopt;
  return named_attribute(update.attribute, payload, names);
}

// Where a decoded event goes, field by field: a JSON tree, or its compact text straight after
// what the text holds already (the event's source). Both are written by the same decoders, so
// the two forms cannot differ in anything but their representation.
struct TreeOut {
  Json json = Json::object();
  template <class V>
  void put(const char* key, const V& value) {
    json[key] = encode(value);
  }
  // Chosen for a `std::string_view` argument; a plain string literal would bind to the template
  // instead, so the shapes wrap their topics explicitly.
  void put(const char* key, std::string_view text) { json[key] = std::string(text); }
};
struct TextOut {
  std::string& text;
  template <class V>
  void put(const char* key, const V& value) {
    // The leading comma relies on a field being in the text already, as `source` is when
    // `write_source_event` gets here.
    text += ',';
    write_key(text, key);
    write_json(text, value);
  }
  void put(const char* key, std::string_view value) {
    text += ',';
    write_key(text, key);
    write_string(text, value);
  }
};

// Each shape reads its payload whole before it puts any field: a payload that does not fit
// puts none, and the next shape of the topic is tried.
template <class T>
struct RuntimeUpdateShape {
  using Payload = RuntimeUpdate<T>;
  template <class Out>
  static bool put(Span payload, Names names, Out& out) {
    Payload update{};
    auto attribute = read_update(payload, names, update);
    // Leaving before the first `put` matters most for `TextOut`, which appends to the caller's
    // string and has no way to take a field back.
    if (!attribute) return false;
    out.put("topic", std::string_view(topic::runtime_update));
    out.put("attribute", *attribute);
    out.put("change", update.change);
    return true;
  }
};

template <class T>
struct OperatorUpdateShape {
  using Payload = OperatorUpdate<T>;
  template <class Out>
  static bool put(Span payload, Names names, Out& out) {
    Payload update{};
    auto attribute = read_update(payload, names, update);
    if (!attribute) return false;
    archive::Option<std::string> subattribute{};
    // The text is bounds-checked and copied before anything is put, so a subattribute pointing
    // outside the payload rejects the shape with the output untouched. An absent one is still put,
    // as an option that is not present.
    if (update.subattribute.present) {
      auto text = text_inside(update.subattribute.value, payload);
      if (!text) return false;
      subattribute.present = true;
      subattribute.value = std::string(*text);
    }
    out.put("topic", std::string_view(topic::operator_update));
    out.put("attribute", *attribute);
    out.put("subattribute", subattribute);
    out.put("change", update.change);
    out.put("operator", update.operator_account);
    return true;
  }
};

template <class T>
struct ProvisionerUpdateShape {
  using Payload = ProvisionerUpdate<T>;
  template <class Out>
  static bool put(Span payload, Names names, Out& out) {
    Payload update{};
    auto attribute = read_update(payload, names, update);
    if (!attribute) return false;
    out.put("topic", std::string_view(topic::provisioner_update));
    out.put("attribute", *attribute);
    out.put("change", update.change);
    out.put("provisioner", update.provisioner);
    return true;
  }
};

struct OperatorLifecycleShape {
  using Payload = OperatorLifecycle;
  template <class Out>
  static bool put(Span payload, Names, Out& out) {
    OperatorLifecycle lifecycle{};
    // There is no attribute to tell shapes apart here, so a valid archive of this type is the
    // whole test and the names go unused.
    if (!read_archived(payload, lifecycle)) return false;
    out.put("topic", std::string_view(topic::operator_lifecycle));
    out.put("kind", lifecycle.kind);
    out.put("operator", lifecycle.operator_account);
    out.put("info", lifecycle.info);
    return true;
  }
};

// Function pointers hide the payload type, so shapes of different types share one table. `tree`
// and `text` are the same `put` instantiated for the two outputs.
struct EventShape {
  const char* topic;
  bool (*tree)(Span, Names, TreeOut&);
  bool (*text)(Span, Names, TextOut&);
  Names attributes;
};

// A payload shape with its topic and attribute names from the event catalogue.
template <class Shape>
constexpr EventShape shape() {
  using Payload = typename Shape::Payload;
  return {Catalogue<Payload>::topic, &Shape::template put<TreeOut>, &Shape::template put<TextOut>,
          Catalogue<Payload>::attributes};
}

// Every payload shape the module emits.
const EventShape kShapes[] = {
    shape<RuntimeUpdateShape<std::uint64_t>>(),
    shape<RuntimeUpdateShape<FeeRate>>(),
    shape<RuntimeUpdateShape<bool>>(),
    shape<RuntimeUpdateShape<Account>>(),
    shape<OperatorUpdateShape<std::uint64_t>>(),
    shape<OperatorUpdateShape<std::uint8_t>>(),
    shape<OperatorUpdateShape<FeeRate>>(),
    shape<OperatorUpdateShape<SyncData>>(),
    shape<OperatorUpdateShape<Provisioner>>(),
    shape<ProvisionerUpdateShape<Option<std::uint64_t>>>(),
    shape<OperatorLifecycleShape>(),
};

// Anything but an array counts as an empty list, which covers the null passed in when a record has
// no `provisioners`.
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
    // Each attempt gets a fresh tree; the first shape that accepts ends the search, so table order
    // decides between shapes that would both fit.
    if (TreeOut out; shape.tree(payload, shape.attributes, out)) return std::move(out.json);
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
  // `emplace_back` appends without looking for the key, which works because neither the shapes nor
  // the undecoded form produce a `source` of their own. Both forms are objects, as `get_ref`
  // requires.
  auto& fields = out.get_ref<Json::object_t&>();
  for (auto& field : decoded.get_ref<Json::object_t&>()) fields.emplace_back(field.first, std::move(field.second));
  return out;
}

void write_source_event(std::string& out, std::string_view source, bool from_registry, std::string_view topic,
                        std::span<const std::uint8_t> payload) {
  out += '{';
  write_key(out, "source");
  write_string(out, source);
  if (from_registry) {
    // One output serves the whole scan, since a refused shape has appended nothing. Key order here
    // must follow `source_event` for the two forms to agree.
    TextOut fields{out};
    for (const EventShape& shape : kShapes)
      if (topic == shape.topic && shape.text(payload, shape.attributes, fields)) {
        out += '}';
        return;
      }
  }
  out += ',';
  write_key(out, "topic");
  write_string(out, topic);
  out += ',';
  write_key(out, from_registry ? "undecoded" : "payload_hex");
  write_hex_string(out, payload.data(), payload.size());
  out += '}';
}

bool concerns_operator(const Json& event, const Json& account) {
  return event.contains("operator") && event["operator"] == account;
}

bool concerns_provisioner(const Json& event, const Json& provisioner) {
  if (event.contains("provisioner") && event["provisioner"] == provisioner) return true;
  // For a change to the provisioner list, the provisioner concerned is the changed value, not a
  // separate field of the event.
  if (event.value("attribute", "") == attribute::provisioners && event.contains("change")) {
    const Json& change = event["change"];
    if (change.value("value", Json()) == provisioner) return true;
  }
  return event.contains("info") && contains(event["info"].value("provisioners", Json()), provisioner);
}

}  // namespace tarvik::tool
