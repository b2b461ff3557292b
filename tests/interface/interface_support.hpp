// Shared by the interface tests: the interface file the build wrote, the types in it by their
// compiled counterparts, and the compiled layouts' verdicts to hold its codec against.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "archive/src/root.hpp"
#include "archive/src/text.hpp"
#include "sandbox/tool/exports.hpp"
#include "sandbox/tool/interface_codec.hpp"
#include "sandbox/tool/type_names.hpp"

namespace tarvik::testing {

using tool::Interface;
using tool::InterfaceType;
using tool::Json;

// Where the tests pretend the bytes lie, so addresses in renderings are predictable.
inline constexpr std::uint32_t kBase = 0x10000;

inline const Interface& built_interface() {
  static const std::unique_ptr<Interface> loaded = [] {
    tool::Problem problem;
    auto interface = Interface::load(TARVIK_INTERFACE_PATH, problem);
    if (!interface) ADD_FAILURE() << problem.text();
    return interface;
  }();
  return *loaded;
}

// The interface's type for the compiled type `T`.
template <class T>
const InterfaceType& interface_type() {
  const InterfaceType* type = built_interface().find_type(tool::type_name<T>());
  if (type == nullptr) ADD_FAILURE() << "the interface has no type " << tool::type_name<T>();
  static const InterfaceType none;
  return type == nullptr ? none : *type;
}

inline std::string rendered(const archive::CheckError& error) {
  std::string out(archive::kArchiveLength, '\0');
  archive::Text text(out.data(), static_cast<std::uint32_t>(out.size()));
  archive::render(text, error);
  out.resize(text.size());
  return out;
}

// "ok" or the compiled validator's rendering of why `bytes` are no `T`.
template <class T>
std::string compiled_verdict(const Bytes& bytes, T& value) {
  archive::Validator validator(bytes.data(), static_cast<std::uint32_t>(bytes.size()), kBase);
  return archive::read_root(validator, value) ? "ok" : rendered(validator.error());
}

// "ok" or the interface codec's rendering.
inline std::string interface_verdict(const InterfaceType& type, const Bytes& bytes, Json& out) {
  std::string error;
  return tool::decode_value(type, bytes, kBase, out, error) ? "ok" : error;
}

// JSON with its objects' keys in order, for comparing values whatever order built them.
inline std::string canonical(const Json& value) { return nlohmann::json::parse(tool::compact(value)).dump(); }

}  // namespace tarvik::testing
