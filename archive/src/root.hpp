// Whole archives: a value written as a root at the start of a buffer, and a root read back
// from the end of the bytes handed over.
#pragma once

#include <cstdint>
#include <cstring>

#include "archive/src/shapes.hpp"

namespace tarvik::archive {

// Whether the writer's queue holds every out-of-line position of a `T`.
template <class T>
inline constexpr bool fits_writer = Layout<T>::pending <= Writer::kMaxPending;

// Archives `value` as a root at the start of `w`'s buffer; returns the end position (the
// length to hand on), or 0 with `w.error()` set.
template <Writable T>
constexpr std::uint32_t write_root(Writer& w, const T& value) {
  using L = Layout<T>;
  static_assert(fits_writer<T>, "more out-of-line members than the writer's queue holds");
  if (!L::resolve(w, value)) return 0;
  std::uint8_t* at = w.reserve_root(L::size, L::align);
  if (at == nullptr) return 0;
  L::emplace(at, w.pos() - L::size, value, w);
  return w.pos();
}

// A value without out-of-line data is its root alone, written at offset 0: no writer state
// is needed, and it fits any buffer of at least its size.
template <Writable T>
std::uint32_t write_inline_root(std::uint8_t* out, const T& value) {
  using L = Layout<T>;
  static_assert(L::pending == 0);
  if constexpr (!L::fills_root) std::memset(out, 0, L::size);
  Writer unused;  // never touched by an inline layout's emplace
  L::emplace(out, 0, value, unused);
  return L::size;
}

// Validates bytes [0, length) as a `T` with its root at the end and decodes it.
template <Readable T>
bool read_root(Validator& c, T& value) {
  using L = Layout<T>;
  std::uint32_t root;
  if (!c.check_root(L::size, L::align, root) || !L::check(c, root)) return false;
  L::decode(c.data(), root, value);
  return true;
}

// Whether bytes [0, length) are a valid `T` without out-of-line data, with its root at `root`:
// the validator's verdict from the same checks (a `QuickCheck`), in a few instructions. A
// refusal is worded by validating again (`read_root`). Forced inline, as are the checks it
// makes: out of line, the root position would pass through memory.
template <Readable T>
[[gnu::always_inline]] inline bool quick_root(const std::uint8_t* data, std::uint32_t length,
                                              std::uint32_t base_address, std::uint32_t& root) {
  using L = Layout<T>;
  static_assert(L::pending == 0, "validated whole: its out-of-line data must be claimed");
  QuickCheck quick(data);
  return place_root(length, L::size, L::align, base_address, root) == RootFault::None && L::check(quick, root);
}

template <Readable T>
bool read_inline_root(const std::uint8_t* data, std::uint32_t length, std::uint32_t base_address, T& value) {
  std::uint32_t root;
  if (!quick_root<T>(data, length, base_address, root)) return false;
  Layout<T>::decode(data, root, value);
  return true;
}

// A `T` read where it lies (its archived bytes are its value): the valid root itself, or nullptr.
template <Readable T>
const T* root_in_place(const std::uint8_t* data, std::uint32_t length, std::uint32_t base_address) {
  static_assert(Layout<T>::in_place);
  std::uint32_t root;
  return quick_root<T>(data, length, base_address, root) ? reinterpret_cast<const T*>(data + root) : nullptr;
}

// Decodes a trusted archive of `length` bytes (no checks) with its root at the end.
template <Readable T>
bool read_trusted(const std::uint8_t* data, std::uint32_t length, T& value) {
  using L = Layout<T>;
  if (length < L::size) return false;
  L::decode(data, length - L::size, value);
  return true;
}

}  // namespace tarvik::archive
