// Shared by the interface tests: the interface file the build wrote, the types in it by their
// compiled counterparts, and the verdicts of its codec and of the compiled layouts (at the base
// and with the rendering of tests/archive/archive_test_support.hpp).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "archive/src/root.hpp"
#include "archive/src/text.hpp"
#include "sandbox/tool/exports.hpp"
#include "sandbox/tool/interface_codec.hpp"
#include "sandbox/tool/type_names.hpp"
#include "tests/archive/archive_test_support.hpp"

namespace tarvik::testing {

using tool::Interface;
using tool::InterfaceType;
using tool::Json;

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

// "ok" or the compiled validator's rendering of why `bytes` are no `T`, decoded into `value` in
// place: a bool's byte is not checked, so a copy of one read from damaged bytes could be no bool.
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
