// The description of an archived type, taken from its layout (`describe`): its shape, size and
// alignment, its fields with their names and offsets, its variants with their names, tags and
// payloads, the element of a list and the value of an option. Native code only (the tool, the
// tests, whatever generates callers' code); the module never includes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/src/shapes.hpp"

namespace tarvik::archive {

struct Description {
  // "u8", "bool", "u32", "u64", "bytes", "record", "pair", "enum", "option", "string", "list";
  // "variant" for a variant of an enum.
  std::string kind;
  std::string name;          // of the field or variant described, if it is one
  std::uint32_t offset = 0;  // of the field in its parent's archive; the tag of a variant
  std::uint32_t size = 0, align = 0;
  std::vector<Description> members;  // fields, variants, a variant's payload, an element, a value
};

class DescriptionSink {
 public:
  explicit DescriptionSink(Description& into) : node_(&into) {}

  void shape(const char* kind, std::uint32_t size, std::uint32_t align) {
    node_->kind = kind;
    node_->size = size;
    node_->align = align;
  }
  // A member described by its layout `L`, at `offset` in this value.
  template <class L>
  void member(const char* name, std::uint32_t offset) {
    Description& child = node_->members.emplace_back();
    child.name = name;
    child.offset = offset;
    DescriptionSink sink(child);
    L::describe(sink);
  }
  // A variant of an enum; its payload is added through the sink returned.
  DescriptionSink variant(const char* name, std::uint8_t tag) {
    Description& child = node_->members.emplace_back();
    child.kind = "variant";
    child.name = name;
    child.offset = tag;
    return DescriptionSink(child);
  }

 private:
  Description* node_;
};

template <Described T>
Description describe() {
  Description out;
  DescriptionSink sink(out);
  Layout<T>::describe(sink);
  return out;
}

// One line: "record 16/8 {current@0: u64 8/8, maximum@8: u64 8/8}"; a variant "Contract=0 {...}".
inline std::string render(const Description& d) {
  std::string out = d.kind == "variant" ? d.name + "=" + std::to_string(d.offset)
                                        : d.kind + " " + std::to_string(d.size) + "/" + std::to_string(d.align);
  if (d.members.empty()) return out;
  out += " {";
  for (std::size_t i = 0; i < d.members.size(); ++i) {
    const Description& m = d.members[i];
    if (i != 0) out += ", ";
    if (m.kind != "variant") out += m.name + "@" + std::to_string(m.offset) + ": ";
    out += render(m);
  }
  return out + "}";
}

}  // namespace tarvik::archive
