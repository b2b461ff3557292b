/*
 * Converts JSON values to archived bytes and back, using type layouts read at run time from an
 * interface file. Loading first enters every type by name, then describes each after the types it
 * holds, so that sizes and alignments are known when fields are placed. Encoding reads the JSON
 * into a tree of Values, writes the out-of-line data and places the root last; both writing passes
 * must visit fields in one order, since the first queues positions and the second takes them back.
 * Decoding validates the bytes before reading them, and an event's payload layouts are tried in
 * turn until one fits.
 */
#include "sandbox/tool/interface_codec.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "archive/src/text.hpp"
#include "archive/src/validator.hpp"
#include "archive/src/writer.hpp"

namespace tarvik::tool {
namespace {

using Kind = InterfaceType::Kind;
using Span = std::span<const std::uint8_t>;

// ---- reading the interface file ----

// "OutOfGas" -> "out_of_gas"
std::string snake_case(const std::string& name) {
  // Every capital but a leading one gets an underscore, so runs of capitals are split: "IOError"
  // becomes "i_o_error". Two names can end up the same ("AB" and "A_b" both give "a_b"), which is
  // why variants() looks for repeats among the converted names.
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i != 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// The tests run left to right, so the value is converted only once it is known to be an integer.
// The signed reading catches negatives and also unsigned values above the signed range:
// 18446744073709551615 turns into -1 and is refused. The output is written only on success.
bool read_number(const Json& object, const char* key, const std::string& where, std::uint32_t& out, Problem& problem) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_number_integer() ||
      object[key].get<std::int64_t>() < 0 || object[key].get<std::uint64_t>() > UINT32_MAX)
    return fail(problem, field_path(where, key), "expected a number from 0 to 4294967295");
  out = static_cast<std::uint32_t>(object[key].get<std::uint64_t>());
  return true;
}

// Success also proves that `object` is a JSON object. Callers rely on that when they go on to call
// value() on it, which throws for other kinds of JSON.
bool read_text(const Json& object, const char* key, const std::string& where, std::string& out, Problem& problem) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string())
    return fail(problem, field_path(where, key), "expected a string");
  out = object[key].get<std::string>();
  return true;
}

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, but 12 & 11 is 8.
// Zero is refused separately, so an alignment that passes can be used as a divisor.
bool power_of_two(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Fills in types that already stand in the map and turns type names into pointers to them. The map
// is held by reference and must outlive the reader. The pointers stay valid while the map grows,
// because each type sits behind its own unique_ptr.
class TypeReader {
 public:
  TypeReader(std::map<std::string, std::unique_ptr<InterfaceType>, std::less<>>& types, std::string source)
      : types_(types), source_(std::move(source)) {}

  // The type named at `object[key]`, which must be described.
  bool reference(const Json& object, const char* key, const std::string& where, const InterfaceType*& out,
                 Problem& problem) {
    std::string name;
    if (!read_text(object, key, where, name, problem)) return false;
    auto found = types_.find(name);
    if (found == types_.end())
      return fail(problem, field_path(where, key), "names the type \"" + name + "\", which types does not describe");
    // Only the name is checked here; the type found may not have its layout yet. Callers that use
    // its size or alignment depend on from_json describing held types first.
    out = found->second.get();
    return true;
  }

  // A member at `offset` must lie inside its container, at a multiple of its alignment.
  bool field(const Json& entry, const std::string& where, const InterfaceType& container, InterfaceField& out,
             Problem& problem, bool named = true) {
    // An option's value has no name in the file; describe() sets it beforehand and passes `named`
    // as false.
    if (named && !read_text(entry, "name", where, out.name, problem)) return false;
    if (!read_number(entry, "offset", where, out.offset, problem) ||
        !reference(entry, "type", where, out.type, problem))
      return false;
    // The offset is compared with the container's size before the subtraction, which would
    // otherwise wrap around. In a container of 16 bytes a u64 fits at 8 (8 <= 16 - 8), while 12
    // fails the alignment and a u32 at 16 has 0 bytes left. The remainder needs a described type,
    // whose alignment is never zero.
    if (out.offset % out.type->align != 0 || out.offset > container.size ||
        out.type->size > container.size - out.offset)
      return fail(problem, where,
                  "a " + out.type->name + " at offset " + std::to_string(out.offset) + " does not lie inside the " +
                      std::to_string(container.size) + " bytes of " + container.name + " at its alignment");
    return true;
  }

  bool fields(const Json& list, const std::string& where, const InterfaceType& container,
              std::vector<InterfaceField>& out, Problem& problem) {
    if (!list.is_array()) return fail(problem, where, "expected an array of fields");
    std::set<std::string> names;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // This reference is good only until the next round, when the vector may grow and move its
      // elements.
      InterfaceField& f = out.emplace_back();
      if (!field(list[i], index_path(where, i), container, f, problem)) return false;
      // Field names become the keys of one JSON object, so a repeated name would leave two fields
      // sharing one key.
      if (!names.insert(f.name).second) return fail(problem, index_path(where, i), "a second field " + f.name);
    }
    return true;
  }

  bool describe(const std::string& name, const Json& layout, InterfaceType& type, Problem& problem) {
    const std::string where = source_ + ": types." + name;
    static const std::map<std::string, Kind> kinds = {
        {"unit", Kind::Unit}, {"u8", Kind::U8},         {"bool", Kind::Bool},     {"u32", Kind::U32},
        {"u64", Kind::U64},   {"bytes", Kind::Bytes},   {"record", Kind::Record}, {"pair", Kind::Pair},
        {"enum", Kind::Enum}, {"option", Kind::Option}, {"string", Kind::String}, {"list", Kind::List}};
    std::string kind;
    if (!read_text(layout, "kind", where, kind, problem)) return false;
    auto known = kinds.find(kind);
    if (known == kinds.end()) return fail(problem, field_path(where, "kind"), "unknown kind \"" + kind + "\"");
    type.kind = known->second;
    // Size and alignment come before any member, because field() measures each offset against the
    // container's size.
    if (!read_number(layout, "size", where, type.size, problem) ||
        !read_number(layout, "align", where, type.align, problem))
      return false;
    // This rule lets list elements follow each other without gaps. With size 12 and alignment 4,
    // elements at 0, 12 and 24 are all aligned once the first one is.
    if (!power_of_two(type.align) || type.size % type.align != 0)
      return fail(problem, where, "the size must be a multiple of the alignment, a power of two");
    // The fixed sizes matter because numbers are loaded and stored with type.size as their byte
    // count. A unit has size 0 but alignment 1, since 0 is no power of two; that is what std::max
    // provides.
    const std::map<Kind, std::uint32_t> number_sizes = {
        {Kind::Unit, 0}, {Kind::U8, 1}, {Kind::Bool, 1}, {Kind::U32, 4}, {Kind::U64, 8}};
    if (auto fixed = number_sizes.find(type.kind);
        fixed != number_sizes.end() && (type.size != fixed->second || type.align != std::max(fixed->second, 1u)))
      return fail(problem, where, "a " + kind + " has size " + std::to_string(fixed->second));
    switch (type.kind) {
      case Kind::Record:
        return fields(layout.value("fields", Json()), field_path(where, "fields"), type, type.fields, problem);
      case Kind::Pair:
        if (!fields(layout.value("fields", Json()), field_path(where, "fields"), type, type.fields, problem))
          return false;
        // check() takes fields[0] and fields[1] of a pair without looking at the count, so exactly
        // two must be present.
        return type.fields.size() == 2 || fail(problem, field_path(where, "fields"), "a pair has two fields");
      case Kind::Enum:
        return variants(layout, where, type, problem);
      case Kind::Option: {
        // The option's value is kept as the single entry of `fields`; the functions below find it
        // at fields[0].
        InterfaceField& value = type.fields.emplace_back();
        value.name = "value";
        if (!field(layout.value("value", Json()), field_path(where, "value"), type, value, problem, false))
          return false;
        // Byte 0 holds the option's tag, so a value at offset 0 would overwrite it.
        return value.offset >= 1 || fail(problem, field_path(where, "value"), "the value lies after the tag");
      }
      case Kind::String:
        if (!read_number(layout, "inline_max", where, type.inline_max, problem) ||
            !out_of_line(layout, where, "length", type, problem))
          return false;
        // out_of_line() has fixed the size at 8, so inline_max is at most 7. A text of 7 bytes
        // then fills bytes 0 to 6 and its length goes into byte 7; one more byte of text would
        // collide with the length.
        return type.inline_max < type.size ||
               fail(problem, field_path(where, "inline_max"), "an inline text keeps its length in the last byte");
      case Kind::List: {
        // The element type is the single entry of `fields`. Its offset is not read, because
        // elements are placed by index and not inside the list's own 8 bytes.
        InterfaceField& element = type.fields.emplace_back();
        element.name = "element";
        return reference(layout, "element", where, element.type, problem) &&
               out_of_line(layout, where, "count", type, problem);
      }
      default:
        return true;
    }
  }

 private:
  // The out-of-line form: a u32 count (or length) and an i32 offset, 8 bytes in all.
  bool out_of_line(const Json& layout, const std::string& where, const char* count, InterfaceType& type,
                   Problem& problem) {
    const std::string at = field_path(where, "out_of_line");
    const Json& header = layout.value("out_of_line", Json());
    if (!read_number(header, count, at, type.count_at, problem) ||
        !read_number(header, "offset", at, type.offset_at, problem))
      return false;
    // Only two arrangements pass: count then offset, or offset then count. Either way the two
    // 4-byte numbers fill the 8 bytes without overlap.
    const bool apart = (type.count_at == 0 && type.offset_at == 4) || (type.count_at == 4 && type.offset_at == 0);
    if (type.size != 8 || type.align != 4 || !apart)
      return fail(problem, at, "an out-of-line form is 8 bytes, alignment 4: a count and an offset at 0 and 4");
    return true;
  }

  bool variants(const Json& layout, const std::string& where, InterfaceType& type, Problem& problem) {
    const std::string at = field_path(where, "variants");
    const Json& list = layout.value("variants", Json());
    // The tag is a single byte, which can tell apart at most 256 variants, numbered 0 to 255.
    if (!list.is_array() || list.empty() || list.size() > 256)
      return fail(problem, at, "expected an array of 1 to 256 variants");
    bool any_fields = false, keyed = true;
    std::set<std::string> names;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string here = index_path(at, i);
      InterfaceVariant& variant = type.variants.emplace_back();
      std::uint32_t tag;
      if (!read_text(list[i], "name", here, variant.name, problem) || !read_number(list[i], "tag", here, tag, problem))
        return false;
      // Because a tag equals its index, the rest of the code uses the tag directly as an index
      // into `variants`, and the index as the tag.
      if (tag != i)
        return fail(problem, field_path(here, "tag"), "variants are listed by tag: expected " + std::to_string(i));
      variant.json_name = snake_case(variant.name);
      if (!names.insert(variant.json_name).second) return fail(problem, here, "a second variant " + variant.name);
      if (!fields(list[i].value("fields", Json()), field_path(here, "fields"), type, variant.fields, problem))
        return false;
      // Every variant's fields share the enum's bytes with the tag in byte 0. The name "kind" is
      // reserved because the tagged JSON form uses that key for the variant's name.
      for (const InterfaceField& f : variant.fields) {
        if (f.offset == 0) return fail(problem, field_path(here, "fields"), "the tag is at offset 0");
        if (f.name == "kind") return fail(problem, field_path(here, "fields"), "a field may not be named kind");
      }
      any_fields = any_fields || !variant.fields.empty();
      // A variant keeps the enum keyed if it has no fields or just one called "value"; a single
      // variant of another shape turns the form to tagged for the whole enum.
      keyed = keyed && (variant.fields.empty() || (variant.fields.size() == 1 && variant.fields[0].name == "value"));
    }
    // With variants `None` and `Some {value}` the form is Keyed and a value reads {"some": 5}.
    // Adding `Range {from, to}` makes it Tagged, and the same value then reads {"kind": "some",
    // "value": 5}. With no fields in any variant, the bare name is enough.
    type.form = !any_fields ? InterfaceType::EnumForm::Names
                : keyed     ? InterfaceType::EnumForm::Keyed
                            : InterfaceType::EnumForm::Tagged;
    return true;
  }

  std::map<std::string, std::unique_ptr<InterfaceType>, std::less<>>& types_;
  std::string source_;
};

// ---- JSON to archived bytes ----

// A JSON value read against its type, before anything is written.
struct Value {
  std::uint64_t number = 0;    // a number, a bool, an enum's tag, whether an option is present
  std::string bytes;           // a byte string's bytes, a string's text
  // Members follow the order of the described fields, not that of the JSON keys, so that the
  // writing passes can walk both lists with one index.
  std::vector<Value> members;  // a record's or a variant's fields, an option's value, a list's elements
};

// Demands exactly the given keys. Unknown keys are reported before missing ones, so a misspelt
// field is named as it was written. With an empty list of names, only an empty object passes.
bool read_keys(const Json& value, const std::string& where, const std::vector<std::string>& names, Problem& problem) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  if (!value.is_object()) return fail(problem, where, "expected an object with " + list + ", got " + describe(value));
  for (const auto& [key, item] : value.items())
    if (std::find(names.begin(), names.end(), key) == names.end())
      return fail(problem, field_path(where, key), "unknown field (expected " + list + ")");
  for (const std::string& name : names)
    if (!value.contains(name)) return fail(problem, field_path(where, name), "missing field");
  return true;
}

std::string choices(const InterfaceType& type) {
  std::string out;
  for (const InterfaceVariant& v : type.variants) out += (out.empty() ? "\"" : ", \"") + v.json_name + "\"";
  return out;
}

bool read_value(const InterfaceType& type, const Json& json, const std::string& where, Value& out, Problem& problem);

bool read_fields(const std::vector<InterfaceField>& fields, const Json& json, const std::string& where, Value& out,
                 Problem& problem, const char* extra_key = nullptr) {
  std::vector<std::string> names;
  // The extra key is accepted and required but gets no member; read_variant passes "kind" here
  // after reading it itself.
  if (extra_key != nullptr) names.push_back(extra_key);
  for (const InterfaceField& f : fields) names.push_back(f.name);
  if (!read_keys(json, where, names, problem)) return false;
  out.members.resize(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!read_value(*fields[i].type, json.at(fields[i].name), field_path(where, fields[i].name), out.members[i],
                    problem))
      return false;
  return true;
}

bool read_variant(const InterfaceType& type, const Json& json, const std::string& where, Value& out, Problem& problem) {
  using Form = InterfaceType::EnumForm;
  // Matches the snake_case name, not the name in the layout: "out_of_gas" is found and "OutOfGas"
  // is not.
  auto named = [&](const std::string& name) -> const InterfaceVariant* {
    for (const InterfaceVariant& v : type.variants)
      if (v.json_name == name) return &v;
    return nullptr;
  };
  const InterfaceVariant* variant = nullptr;
  // In all three forms a variant without fields may be given as a bare string, which is also how
  // read() renders it. A variant with fields is refused here, since a string has no room for them.
  if (json.is_string()) {
    variant = named(json.get<std::string>());
    if (variant == nullptr || !variant->fields.empty())
      return fail(problem, where, "expected one of " + choices(type) + ", got " + describe(json));
    // The distance from the first variant is the index, which variants() has made equal to the
    // tag.
    out.number = static_cast<std::uint64_t>(variant - type.variants.data());
    return true;
  }
  if (type.form == Form::Names)
    return fail(problem, where, "expected one of " + choices(type) + ", got " + describe(json));
  if (type.form == Form::Keyed) {
    // The single key names the variant and its value is the variant's only field, so a second key
    // would make the choice ambiguous.
    if (!json.is_object() || json.size() != 1)
      return fail(problem, where, "expected an object with one key of " + choices(type) + ", got " + describe(json));
    variant = named(json.begin().key());
    if (variant == nullptr)
      return fail(problem, where,
                  "unknown variant \"" + json.begin().key() + "\" (expected one of " + choices(type) + ")");
    out.number = static_cast<std::uint64_t>(variant - type.variants.data());
    // In the keyed form a variant without fields can only be given as a string, so {"none": null}
    // is refused. The test also guards the use of fields[0] below.
    if (variant->fields.empty())
      return fail(problem, field_path(where, variant->json_name), "this variant has no value");
    out.members.resize(1);
    return read_value(*variant->fields[0].type, json.begin().value(), field_path(where, variant->json_name),
                      out.members[0], problem);
  }
  if (!json.is_object() || !json.contains("kind") || !json["kind"].is_string())
    return fail(problem, where, "expected an object with \"kind\" one of " + choices(type) + ", got " + describe(json));
  variant = named(json["kind"].get<std::string>());
  if (variant == nullptr)
    return fail(problem, field_path(where, "kind"),
                "unknown variant " + describe(json["kind"]) + " (expected one of " + choices(type) + ")");
  out.number = static_cast<std::uint64_t>(variant - type.variants.data());
  // The variant's fields stand beside "kind" in the same object. A variant without fields passes
  // here too, as an object holding "kind" alone.
  return read_fields(variant->fields, json, where, out, problem, "kind");
}

// Expects a fresh Value, because some cases set only the parts they need. On failure `out` may be
// partly filled, and encode_value then drops it. The recursion ends because from_json refuses
// types that contain themselves.
bool read_value(const InterfaceType& type, const Json& json, const std::string& where, Value& out, Problem& problem) {
  switch (type.kind) {
    case Kind::Unit:
      return json.is_null() || fail(problem, where, "takes no argument, got " + describe(json));
    case Kind::U8:
      return decode_u64(json, where, UINT8_MAX, out.number, problem);
    case Kind::U32:
      return decode_u64(json, where, UINT32_MAX, out.number, problem);
    case Kind::U64:
      return decode_u64(json, where, UINT64_MAX, out.number, problem);
    case Kind::Bool:
      if (!json.is_boolean()) return fail(problem, where, "expected true or false, got " + describe(json));
      out.number = json.get<bool>() ? 1 : 0;
      return true;
    case Kind::Bytes:
      // The string is sized first because decode_hex writes through the pointer; the size also
      // tells it how many bytes to expect.
      out.bytes.assign(type.size, '\0');
      return decode_hex(json, where, reinterpret_cast<std::uint8_t*>(out.bytes.data()), type.size, problem);
    case Kind::String:
      if (!json.is_string()) return fail(problem, where, "expected a string, got " + describe(json));
      out.bytes = json.get<std::string>();
      return true;
    case Kind::Record:
    case Kind::Pair:
      return read_fields(type.fields, json, where, out, problem);
    case Kind::Enum:
      return read_variant(type, json, where, out, problem);
    case Kind::Option:
      // Null means absent and leaves the number at 0 and the members empty. A present value is
      // given bare, without a wrapper: 7 for an option of a u32.
      if (json.is_null()) return true;
      out.number = 1;
      out.members.resize(1);
      return read_value(*type.fields[0].type, json, where, out.members[0], problem);
    case Kind::List:
      if (!json.is_array()) return fail(problem, where, "expected an array, got " + describe(json));
      out.members.resize(json.size());
      for (std::size_t i = 0; i < json.size(); ++i)
        if (!read_value(*type.fields[0].type, json[i], index_path(where, i), out.members[i], problem)) return false;
      return true;
  }
  return false;
}

// The fields a value of an enum has: those of its variant.
const std::vector<InterfaceField>& fields_of(const InterfaceType& type, const Value& value) {
  // Indexes without a check: read_variant sets the number from a variant it found, so it is in
  // range, and the members match that variant's fields.
  return type.kind == Kind::Enum ? type.variants[value.number].fields : type.fields;
}

// How many out-of-line positions writing the value queues (the writer holds a fixed number).
std::uint64_t pending(const InterfaceType& type, const Value& value) {
  switch (type.kind) {
    case Kind::String:
      return value.bytes.size() > type.inline_max ? 1 : 0;
    case Kind::List: {
      // The list's own position is the 1, and its elements add theirs. A list of three long texts
      // needs 4 positions, and a list of three short ones needs 1.
      std::uint64_t n = 1;
      for (const Value& element : value.members) n += pending(*type.fields[0].type, element);
      return n;
    }
    case Kind::Option:
      return value.number != 0 ? pending(*type.fields[0].type, value.members[0]) : 0;
    case Kind::Record:
    case Kind::Pair:
    case Kind::Enum: {
      std::uint64_t n = 0;
      const std::vector<InterfaceField>& fields = fields_of(type, value);
      for (std::size_t i = 0; i < fields.size(); ++i) n += pending(*fields[i].type, value.members[i]);
      return n;
    }
    default:
      return 0;
  }
}

void store(std::uint8_t* at, std::uint64_t value, std::uint32_t bytes) {
  // Least significant byte first, whatever the host's byte order: 0x0102 stored in 4 bytes gives
  // 02 01 00 00. Higher bytes of the value are dropped, which is how a negative offset keeps its
  // two's complement form.
  for (std::uint32_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void emplace(const InterfaceType& type, const Value& value, std::uint8_t* at, std::uint32_t pos, archive::Writer& w);

// Out-of-line data first, in writing order (the order of the fields), as the layouts' `resolve`.
bool resolve(const InterfaceType& type, const Value& value, archive::Writer& w) {
  switch (type.kind) {
    case Kind::String:
      // A short text lies entirely in its own 8 bytes. This test must agree with those in
      // pending() and emplace(); otherwise a position would be queued and never taken, or taken
      // without being queued.
      if (value.bytes.size() <= type.inline_max) return true;
      // The position is queued before the write, which moves it past the text.
      w.remember(w.pos());
      return w.write(value.bytes.data(), static_cast<std::uint32_t>(value.bytes.size()));
    case Kind::List: {
      const InterfaceType& element = *type.fields[0].type;
      if (element.is_enum() && !w.claim_scratch(static_cast<std::uint32_t>(value.members.size()))) return false;
      // All out-of-line data of the elements must be written before the first element is placed,
      // because the elements have to lie side by side for check() and read() to find them by
      // index.
      for (const Value& item : value.members)
        if (!resolve(element, item, w)) return false;
      if (!w.begin_elements(element.align)) return false;
      for (const Value& item : value.members) {
        // The position is taken before the space is reserved, so it is the element's own start;
        // offsets inside the element are counted from there.
        std::uint32_t pos = w.pos();
        std::uint8_t* at = w.reserve(element.size);
        if (at == nullptr) return false;
        emplace(element, item, at, pos, w);
      }
      return true;
    }
    case Kind::Option:
      return value.number == 0 || resolve(*type.fields[0].type, value.members[0], w);
    case Kind::Record:
    case Kind::Pair:
    case Kind::Enum: {
      // Must visit the same fields in the same order as the matching case in emplace(), or the
      // texts and lists would receive each other's positions.
      const std::vector<InterfaceField>& fields = fields_of(type, value);
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (!resolve(*fields[i].type, value.members[i], w)) return false;
      return true;
    }
    default:
      return true;
  }
}

// The value's image into zeroed bytes, taking back the queued positions in the same order.
void emplace(const InterfaceType& type, const Value& value, std::uint8_t* at, std::uint32_t pos, archive::Writer& w) {
  switch (type.kind) {
    case Kind::U8:
    case Kind::Bool:
    case Kind::U32:
    case Kind::U64:
      store(at, value.number, type.size);
      return;
    case Kind::Bytes:
      std::memcpy(at, value.bytes.data(), type.size);
      return;
    case Kind::String:
      if (value.bytes.size() <= type.inline_max) {
        std::memcpy(at, value.bytes.data(), value.bytes.size());
        // The length shares the last byte with the out-of-line form, where that byte belongs to
        // the second 4-byte number. The bytes between the text and the length stay zero from the
        // buffer.
        at[type.size - 1] = static_cast<std::uint8_t>(value.bytes.size());
      } else {
        store(at + type.count_at, value.bytes.size(), 4);
        // The offset counts from the start of this string, not from the offset's own bytes. For a
        // text at 0 and the string at 12 it is 0 - 12 = -12, stored as F4 FF FF FF.
        store(at + type.offset_at, static_cast<std::uint32_t>(w.recall() - pos), 4);
      }
      return;
    case Kind::List:
      store(at + type.offset_at, static_cast<std::uint32_t>(w.recall() - pos), 4);
      store(at + type.count_at, value.members.size(), 4);
      return;
    case Kind::Option:
      // An absent option writes nothing and relies on the zeroed buffer for its tag of 0 and its
      // empty value bytes.
      if (value.number == 0) return;
      at[0] = 1;
      // The pointer and the position move together by the same offset. If they drifted apart,
      // every relative offset written further down would point to the wrong place.
      emplace(*type.fields[0].type, value.members[0], at + type.fields[0].offset, pos + type.fields[0].offset, w);
      return;
    case Kind::Enum:
      // The tag goes into byte 0, and the variant's fields are then written as a record's would
      // be.
      at[0] = static_cast<std::uint8_t>(value.number);
      [[fallthrough]];
    case Kind::Record:
    case Kind::Pair: {
      const std::vector<InterfaceField>& fields = fields_of(type, value);
      for (std::size_t i = 0; i < fields.size(); ++i)
        emplace(*fields[i].type, value.members[i], at + fields[i].offset, pos + fields[i].offset, w);
      return;
    }
    case Kind::Unit:
      return;
  }
}

std::string rendered(const archive::WriteError& error) {
  // Rendering fills the string's own storage, and the string is then cut to the length of the
  // text.
  std::string out(256, '\0');
  archive::Text text(out.data(), static_cast<std::uint32_t>(out.size()));
  archive::render(text, error);
  out.resize(text.size());
  return out;
}

std::string rendered(const archive::CheckError& error) {
  std::string out(archive::kArchiveLength, '\0');
  archive::Text text(out.data(), static_cast<std::uint32_t>(out.size()));
  archive::render(text, error);
  out.resize(text.size());
  return out;
}

// ---- archived bytes to JSON ----

std::uint64_t load(const std::uint8_t* at, std::uint32_t bytes) {
  // The reverse of store(): the bytes 02 01 00 00 give 0x0102. The cast to 64 bits comes before
  // the shift, since a narrower value could not be shifted by up to 56 bits.
  std::uint64_t value = 0;
  for (std::uint32_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return value;
}
std::int32_t load_offset(const std::uint8_t* at) { return static_cast<std::int32_t>(load(at, 4)); }

// The checks the layouts make, through the same validator: a record's fields in order, a
// pair's second member first, an enum's tag and its variant's fields, an option's tag and
// value, a list's elements, an out-of-line string's text.
bool check(const InterfaceType& type, archive::Validator& v, std::uint32_t pos) {
  // The caller must already know that the type's own bytes at `pos` lie inside the data, because
  // tags and headers are read directly. For fields that follows from field(), which keeps each one
  // within its container.
  const std::uint8_t* data = v.data();
  switch (type.kind) {
    case Kind::String: {
      // The last byte tells the two forms apart. With the offset in bytes 4 to 7, a text written
      // just before its string has a small negative offset such as -12, whose last byte is 255 and
      // so above inline_max.
      if (data[pos + type.size - 1] <= type.inline_max) return true;
      std::uint32_t target;
      return v.check_subtree(pos, load_offset(data + pos + type.offset_at),
                             static_cast<std::uint32_t>(load(data + pos + type.count_at, 4)), 1, 1, target);
    }
    case Kind::List: {
      const InterfaceType& element = *type.fields[0].type;
      const auto count = static_cast<std::uint32_t>(load(data + pos + type.count_at, 4));
      std::uint32_t target;
      // The elements may be touched only after this call has accepted the whole range and set
      // `target`.
      if (!v.check_subtree(pos, load_offset(data + pos + type.offset_at), count, element.size, element.align, target))
        return false;
      for (std::uint32_t i = 0; i < count; ++i)
        if (!check(element, v, target + i * element.size)) return false;
      return true;
    }
    case Kind::Option:
      return v.check_tag(pos, 2) && (data[pos] == 0 || check(*type.fields[0].type, v, pos + type.fields[0].offset));
    case Kind::Pair: {
      const InterfaceField &first = type.fields[0], &second = type.fields[1];
      // When both members are bad, this order decides which one the error names.
      if (!check(*second.type, v, pos + second.offset)) return v.wrap({archive::CheckFrame::Second, nullptr});
      if (!check(*first.type, v, pos + first.offset)) return v.wrap({archive::CheckFrame::First, nullptr});
      return true;
    }
    case Kind::Enum:
      // The tag must be checked before the loop below, which uses it as an index into the
      // variants.
      if (!v.check_tag(pos, static_cast<std::uint32_t>(type.variants.size()))) return false;
      [[fallthrough]];
    case Kind::Record:
      // The frame carries a pointer into the type's own name, so the type must stay alive until
      // the error is rendered, as it does in decode_value.
      for (const InterfaceField& f : type.kind == Kind::Enum ? type.variants[data[pos]].fields : type.fields)
        if (!check(*f.type, v, pos + f.offset)) return v.wrap({archive::CheckFrame::Field, f.name.c_str()});
      return true;
    default:
      return true;
  }
}

// Reads a validated value.
Json read(const InterfaceType& type, const std::uint8_t* data, std::uint32_t pos) {
  // Follows tags, counts and offsets without testing them, so it may run only on a value that
  // check() has accepted.
  const std::uint8_t* at = data + pos;
  switch (type.kind) {
    case Kind::Unit:
      return nullptr;
    case Kind::U8:
    case Kind::U32:
    case Kind::U64:
      return load(at, type.size);
    case Kind::Bool:
      return at[0] != 0;
    case Kind::Bytes:
      return to_hex(at, type.size);
    case Kind::String: {
      if (at[type.size - 1] <= type.inline_max)
        return std::string(reinterpret_cast<const char*>(at), at[type.size - 1]);
      // The unsigned sum wraps to the right place for a negative offset: 12 + 4294967284 (the bits
      // of -12) gives 0.
      const std::uint32_t text = pos + static_cast<std::uint32_t>(load_offset(at + type.offset_at));
      return std::string(reinterpret_cast<const char*>(data + text), load(at + type.count_at, 4));
    }
    case Kind::List: {
      const InterfaceType& element = *type.fields[0].type;
      // As with a string, the offset counts from the start of the list header, and a negative one
      // wraps to an earlier position.
      const std::uint32_t first = pos + static_cast<std::uint32_t>(load_offset(at + type.offset_at));
      Json out = Json::array();
      for (std::uint64_t i = 0, n = load(at + type.count_at, 4); i < n; ++i)
        out.push_back(read(element, data, first + static_cast<std::uint32_t>(i) * element.size));
      return out;
    }
    case Kind::Option:
      return at[0] == 0 ? Json(nullptr) : read(*type.fields[0].type, data, pos + type.fields[0].offset);
    case Kind::Record:
    case Kind::Pair: {
      Json out = Json::object();
      for (const InterfaceField& f : type.fields) out[f.name] = read(*f.type, data, pos + f.offset);
      return out;
    }
    case Kind::Enum: {
      const InterfaceVariant& variant = type.variants[at[0]];
      // The shapes given here are the ones read_variant accepts, so a decoded value can be encoded
      // again: a bare name, an object with one key, or an object with "kind".
      if (variant.fields.empty()) return variant.json_name;
      if (type.form == InterfaceType::EnumForm::Keyed)
        return Json{{variant.json_name, read(*variant.fields[0].type, data, pos + variant.fields[0].offset)}};
      Json out = {{"kind", variant.json_name}};
      for (const InterfaceField& f : variant.fields) out[f.name] = read(*f.type, data, pos + f.offset);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

// ---- Interface ----

std::unique_ptr<Interface> Interface::load(const std::string& path, Problem& problem) {
  Json document;
  if (!read_json_file(path, document, problem)) return nullptr;
  return from_json(document, path, problem);
}

std::unique_ptr<Interface> Interface::from_json(const Json& document, const std::string& source, Problem& problem) {
  auto out = std::make_unique<Interface>();
  out->document_ = document;
  // The number must match kInterfaceVersion in interface.hpp, which stands first in every
  // interface file.
  if (!document.is_object() || document.value("interface", Json()) != Json(1)) {
    fail(problem, source, "not an interface file of this form (\"interface\": 1)");
    return nullptr;
  }
  const Json& types = document.value("types", Json());
  if (!types.is_object() || types.empty()) {
    fail(problem, source + ": types", "expected an object of layouts by type name");
    return nullptr;
  }
  for (const auto& [name, layout] : types.items()) {
    // Every name goes into the map before any layout is read, so a type may refer to one listed
    // after it and the pointers handed out do not change.
    auto type = std::make_unique<InterfaceType>();
    type->name = name;
    out->types_.emplace(name, std::move(type));
  }
  // Members refer to other types by name: each type is read after the types it holds, so that
  // their sizes are known when its fields are placed.
  TypeReader reader(out->types_, source);
  std::set<std::string> described;
  // A std::function, because the lambda calls itself by name. If record A holds B, the call for A
  // describes B first, wherever the two stand in the file.
  std::function<bool(const std::string&, std::set<std::string>&)> describe_in_order =
      [&](const std::string& name, std::set<std::string>& visiting) {
        if (described.count(name) != 0) return true;
        // `visiting` holds the types on the current path, so meeting one again means a cycle.
        // References through lists and options count too, which keeps the recursion in the codec
        // finite.
        if (!visiting.insert(name).second) return fail(problem, source + ": types." + name, "the type contains itself");
        const Json& layout = types[name];
        // A reference that is not a string or names no known type is passed over here; the reader
        // meets it later and reports it with its full path.
        auto held = [&](const Json& ref) {
          return !ref.is_string() || out->types_.count(ref.get<std::string>()) == 0 ||
                 describe_in_order(ref.get<std::string>(), visiting);
        };
        auto all_held = [&](const Json& fields) {
          if (!fields.is_array()) return true;
          for (const Json& f : fields)
            if (f.is_object() && !held(f.value("type", Json()))) return false;
          return true;
        };
        if (layout.is_object()) {
          if (!all_held(layout.value("fields", Json())) || !held(layout.value("element", Json()))) return false;
          if (layout.contains("value") && layout["value"].is_object() && !held(layout["value"].value("type", Json())))
            return false;
          if (layout.contains("variants") && layout["variants"].is_array())
            for (const Json& v : layout["variants"])
              if (v.is_object() && !all_held(v.value("fields", Json()))) return false;
        }
        // Leaving the path lets a type be held in several places: when A holds B and C, and both
        // hold D, the second visit to D is no cycle.
        visiting.erase(name);
        described.insert(name);
        return reader.describe(name, layout, *out->types_.at(name), problem);
      };
  for (const auto& [name, layout] : types.items()) {
    // Each outer type starts with an empty path, while `described` is shared, so no type is
    // described twice.
    std::set<std::string> visiting;
    if (!describe_in_order(name, visiting)) return nullptr;
  }

  const Json& exports = document.value("exports", Json());
  if (!exports.is_array()) {
    fail(problem, source + ": exports", "expected an array");
    return nullptr;
  }
  for (std::size_t i = 0; i < exports.size(); ++i) {
    const std::string where = source + ": " + index_path("exports", i);
    Export& e = out->exports_.emplace_back();
    if (!read_text(exports[i], "name", where, e.name, problem) ||
        !read_text(exports[i], "kind", where, e.kind, problem) ||
        !reader.reference(exports[i], "argument", where, e.argument, problem) ||
        !reader.reference(exports[i], "result", where, e.result, problem))
      return nullptr;
    // The example is kept as plain JSON and is not checked against the argument type; a missing
    // one becomes null.
    e.example = exports[i].value("example", Json());
  }
  const Json& events = document.value("events", Json());
  if (!events.is_array()) {
    fail(problem, source + ": events", "expected an array");
    return nullptr;
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string where = source + ": " + index_path("events", i);
    auto& [topic, payloads] = out->topics_.emplace_back();
    if (!read_text(events[i], "topic", where, topic, problem)) return nullptr;
    const Json& shapes = events[i].value("payloads", Json());
    if (!shapes.is_array()) {
      fail(problem, where + ".payloads", "expected an array");
      return nullptr;
    }
    for (std::size_t p = 0; p < shapes.size(); ++p) {
      const std::string at = index_path(where + ".payloads", p);
      Payload& payload = payloads.emplace_back();
      // Payloads keep the file's order, which is the order decode_event_payload tries them in.
      if (!reader.reference(shapes[p], "type", at, payload.type, problem)) return nullptr;
      for (const Json& attribute : shapes[p].value("attributes", Json::array()))
        payload.attributes.push_back(attribute.value("name", ""));
    }
  }
  const Json& buffer = document.value("module", Json()).value("buffer", Json());
  if (!read_number(buffer, "address", source + ": module.buffer", out->buffer_address_, problem)) return nullptr;
  return out;
}

const Interface::Export* Interface::find_export(std::string_view name) const {
  // The pointer leads into this Interface and is valid only as long as the Interface lives. Null
  // means there is no such export.
  for (const Export& e : exports_)
    if (e.name == name) return &e;
  return nullptr;
}

const InterfaceType* Interface::find_type(std::string_view name) const {
  auto found = types_.find(name);
  return found == types_.end() ? nullptr : found->second.get();
}

std::vector<std::string> Interface::type_names() const {
  // Names come out in the map's sorted order, whereas topics() keeps the order of the file.
  std::vector<std::string> names;
  for (const auto& [name, type] : types_) names.push_back(name);
  return names;
}

const std::vector<Interface::Payload>* Interface::payloads(std::string_view topic) const {
  // If a topic is listed twice, the first entry is the one found.
  for (const auto& [name, payloads] : topics_)
    if (name == topic) return &payloads;
  return nullptr;
}

std::vector<std::string> Interface::topics() const {
  std::vector<std::string> names;
  for (const auto& [name, payloads] : topics_) names.push_back(name);
  return names;
}

// ---- the codec ----

bool encode_value(const InterfaceType& type, const Json& json, const std::string& where, Bytes& out, Problem& problem) {
  // The whole JSON is read and checked before a byte is written, so a wrong field deep inside is
  // reported by its path. Until that succeeds `out` keeps its old content; a later failure leaves
  // it empty.
  Value value;
  if (!read_value(type, json, where, value, problem)) return false;
  out.clear();
  if (type.kind == Kind::Unit) return true;
  // Checked ahead of writing, since the writer's queue has a fixed size; the message can then name
  // the limit.
  if (pending(type, value) > archive::Writer::kMaxPending)
    return fail(
        problem, where,
        "has more out-of-line parts than the writer keeps (" + std::to_string(archive::Writer::kMaxPending) + ")");
  // Must be zeroed: padding, absent options and the unused bytes of short texts are never written.
  // It also makes equal values give equal bytes.
  Bytes buffer(archive::kArchiveLength, 0);
  archive::Writer w(buffer.data());
  // Staying null covers both failures, in the out-of-line data and in reserving the root, so the
  // single test below reports either.
  std::uint8_t* root = nullptr;
  if (resolve(type, value, w)) root = w.reserve_root(type.size, type.align);
  if (root == nullptr) return fail(problem, where, "does not fit into the buffer: " + rendered(w.error()));
  // The root ends at the writer's position, so its start is its size back from there. Reading the
  // position before reserving could miss padding added for the alignment.
  emplace(type, value, root, w.pos() - type.size, w);
  // The bytes end where the root ends. A 12-byte text at 0 with its string as the root at 12 gives
  // 20 bytes.
  out.assign(buffer.begin(), buffer.begin() + w.pos());
  return true;
}

bool decode_value(const InterfaceType& type, Span bytes, std::uint32_t base_address, Json& out, std::string& error) {
  // A unit has no bytes to validate, so whatever was passed is ignored and the result is null.
  if (type.kind == Kind::Unit) {
    out = nullptr;
    return true;
  }
  // Comes before the size is narrowed to 32 bits for the validator.
  if (bytes.size() > archive::kArchiveLength) {
    error = "the bytes are longer than the buffer (" + std::to_string(bytes.size()) + " > " +
            std::to_string(archive::kArchiveLength) + ")";
    return false;
  }
  archive::Validator validator(bytes.data(), static_cast<std::uint32_t>(bytes.size()), base_address);
  std::uint32_t root;
  // The order matters: check_root sets `root`, and check() reads the bytes there. `out` is
  // assigned only after both have passed.
  if (!validator.check_root(type.size, type.align, root) || !check(type, validator, root)) {
    error = rendered(validator.error());
    return false;
  }
  out = read(type, bytes.data(), root);
  return true;
}

bool decode_event_payload(const Interface& interface, std::string_view topic, Span bytes, std::uint32_t base_address,
                          Json& out, std::string& error) {
  const std::vector<Interface::Payload>* payloads = interface.payloads(topic);
  if (payloads == nullptr) {
    std::string known;
    for (const std::string& name : interface.topics()) known += (known.empty() ? "" : ", ") + name;
    error = "unknown topic \"" + std::string(topic) + "\" (the registry announces " + known + ")";
    return false;
  }
  // Collects why each payload was turned down, so that the final error explains all the attempts
  // and not just the last.
  std::string refusals;
  for (const Interface::Payload& payload : *payloads) {
    Json fields;
    std::string refusal;
    if (decode_value(*payload.type, bytes, base_address, fields, refusal)) {
      // Bytes can fit more than one layout, so a payload that lists attribute names must also
      // carry one of them in its "attribute" field. A payload without such a list is accepted on
      // its layout alone, and the first match wins.
      const Json attribute = fields.is_object() ? fields.value("attribute", Json()) : Json();
      const bool named = payload.attributes.empty() ||
                         (attribute.is_string() && std::find(payload.attributes.begin(), payload.attributes.end(),
                                                             attribute.get<std::string>()) != payload.attributes.end());
      if (named) {
        // The payload's fields are lifted to the top level beside the topic, so the result is one
        // flat object.
        out = {{"topic", std::string(topic)}};
        for (const auto& [key, value] : fields.items()) out[key] = value;
        return true;
      }
      refusal = "its attribute " + compact(attribute) + " is not one of its names";
    }
    refusals += (refusals.empty() ? "" : "; ") + payload.type->name + ": " + refusal;
  }
  error = "no payload of " + std::string(topic) + " fits (" + refusals + ")";
  return false;
}

}  // namespace tarvik::tool
