// Helpers for the native tests of the byte encoding.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/src/image.hpp"
#include "archive/src/text.hpp"

namespace tarvik::testing {

using Bytes = std::vector<std::uint8_t>;

// Where the tests pretend the buffer lives, so addresses in renderings are predictable.
inline constexpr std::uint32_t kBase = 0x10000;

template <class Error>
std::string rendered(const Error& error) {
  std::string out(archive::kArchiveLength, '\0');
  archive::Text text(out.data(), static_cast<std::uint32_t>(out.size()));
  archive::render(text, error);
  out.resize(text.size());
  return out;
}

// "ok" or the rendering of the validation error of `bytes` read as a T.
template <class T>
std::string validation_of(const Bytes& bytes, T* decoded = nullptr) {
  archive::Validator validator(bytes.data(), static_cast<std::uint32_t>(bytes.size()), kBase);
  T value{};
  if (!archive::read_root(validator, value)) return rendered(validator.error());
  if (decoded != nullptr) *decoded = value;
  return "ok";
}

// The archived bytes of `value`, or the rendering of the writer's error.
template <class T>
std::string write_of(const T& value, Bytes& out) {
  out.assign(archive::kArchiveLength, 0xAA);  // garbage, so unwritten padding would show
  archive::Writer writer(out.data());
  std::uint32_t length = archive::write_root(writer, value);
  if (!writer.ok()) return rendered(writer.error());
  out.resize(length);
  return "ok";
}

inline void put_u32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void put_i32(Bytes& b, std::size_t at, std::int32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void put_u64(Bytes& b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
inline std::uint64_t get_u64(const Bytes& b, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
inline std::int32_t get_i32(const Bytes& b, std::size_t at) {
  std::int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace tarvik::testing
