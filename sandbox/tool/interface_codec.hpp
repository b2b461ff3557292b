// Archived bytes from JSON and back, driven by an interface file alone (no compiled layouts),
// so that the tool serves a registry built elsewhere: `tarvik encode` and `tarvik decode`.
// Writing goes through the archive's own writer and validation through its own validator, with
// their error renderings; the JSON forms are those of the tool (sandbox/tool/json_codec.hpp):
//
//   u8, u32, u64   numbers (a decimal string is accepted)      bool     true or false
//   bytes          hex digits, two per byte                    String   a JSON string
//   record, pair   an object with the fields' names            Option   null or the value
//   List           an array
//   enum           a variant without fields: its name in snake case ("deposit");
//                  where every variant has at most a field "value": {"<variant>": value};
//                  otherwise {"kind": "<variant>", "<field>": value, ...}
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/tool/json_codec.hpp"

namespace tarvik::tool {

struct InterfaceType;

struct InterfaceField {
  std::string name;
  std::uint32_t offset = 0;
  const InterfaceType* type = nullptr;
};

struct InterfaceVariant {
  std::string name;  // as the interface gives it ("Contract"); JSON uses `json_name`
  std::string json_name;
  std::vector<InterfaceField> fields;
};

// One type of the interface file with its layout; members point at the types they hold.
struct InterfaceType {
  enum class Kind { Unit, U8, Bool, U32, U64, Bytes, Record, Pair, Enum, Option, String, List };
  enum class EnumForm { Names, Keyed, Tagged };  // "deposit", {"deposit": ..}, {"kind": "deposit", ..}
  std::string name;
  Kind kind = Kind::Unit;
  std::uint32_t size = 0, align = 1;
  std::vector<InterfaceField> fields;  // record and pair; an option's value; a list's element
  std::vector<InterfaceVariant> variants;
  EnumForm form = EnumForm::Names;
  // Strings: the longest inline text, and where the out-of-line form keeps its count (a
  // string's length, a list's element count) and its offset.
  std::uint32_t inline_max = 0, count_at = 0, offset_at = 0;
  bool is_enum() const { return kind == Kind::Enum || kind == Kind::Option; }
};

class Interface {
 public:
  struct Export {
    std::string name, kind;
    const InterfaceType* argument = nullptr;
    const InterfaceType* result = nullptr;
    Json example;
  };
  struct Payload {
    const InterfaceType* type = nullptr;
    std::vector<std::string> attributes;  // empty: the payload names none
  };

  // Reads and checks an interface file: every type it names is described, every layout fits
  // its size, no type contains itself. Problems name the place in the file.
  static std::unique_ptr<Interface> load(const std::string& path, Problem& problem);
  static std::unique_ptr<Interface> from_json(const Json& document, const std::string& source, Problem& problem);

  const std::vector<Export>& exports() const { return exports_; }
  const Export* find_export(std::string_view name) const;
  const InterfaceType* find_type(std::string_view name) const;
  std::vector<std::string> type_names() const;
  // The payload shapes of a topic, or nullptr for a topic the registry does not announce.
  const std::vector<Payload>* payloads(std::string_view topic) const;
  std::vector<std::string> topics() const;
  // Where the module's buffer lies: validation errors name addresses as the module does.
  std::uint32_t buffer_address() const { return buffer_address_; }
  const Json& document() const { return document_; }

 private:
  Json document_;
  std::map<std::string, std::unique_ptr<InterfaceType>, std::less<>> types_;
  std::vector<Export> exports_;
  std::vector<std::pair<std::string, std::vector<Payload>>> topics_;
  std::uint32_t buffer_address_ = 0;
};

// The archive of `value` as the module's writer lays it out (out-of-line data first, the root
// last). False with `problem` set when the JSON is not a value of the type, or the archive
// does not fit the buffer (the writer's error, rendered).
bool encode_value(const InterfaceType& type, const Json& value, const std::string& where, Bytes& out, Problem& problem);

// Validates `bytes` as one archive of the type (its root at the end) and decodes it. False
// with the validator's rendering of the first error in `error`; addresses in it count from
// `base_address`, the address of the first byte.
bool decode_value(const InterfaceType& type, std::span<const std::uint8_t> bytes, std::uint32_t base_address, Json& out,
                  std::string& error);

// An event payload: {"topic": .., then the payload's fields}, from the first payload shape of
// the topic whose archive validates and whose attribute is one of its names. False with
// `error` naming each shape's refusal.
bool decode_event_payload(const Interface& interface, std::string_view topic, std::span<const std::uint8_t> bytes,
                          std::uint32_t base_address, Json& out, std::string& error);

}  // namespace tarvik::tool
