// What a layout is. Every archived type T specialises `Layout<T>` once, normally by deriving
// from one of the shapes (archive/src/shapes.hpp), and writing, validating, decoding, the error
// texts and the description of the type all follow from that one place. A layout has these
// members, all of them required where its concept asks for them: none falls back silently.
//
// Every layout (`Described`):
//   size, align       the archived size and alignment of a T
//   pending           the out-of-line positions that writing a T queues, at most (0: a T is its
//                     root alone and needs no writer; `kUnbounded`: a list of such values)
//   is_enum           a T is an enum: a list of them records one scratch byte per element
//   describe(sink)    reports the shape to a `DescriptionSink`: fields with their names, offsets
//                     and layouts, variants with their names, tags and payloads. Native code only
//                     (archive/src/describe.hpp); the module never instantiates it, so it costs nothing.
//
// A layout that is written (`Writable`):
//   fills_root        `emplace` writes every byte of a T's image, so nothing needs zeroing first
//   resolve(w, v)     writes v's out-of-line data (string texts, list elements) in writing order
//   emplace(at, pos, v, w)
//                     fills v's image into `at` (archive position `pos`), taking back, in the same
//                     order, the positions `resolve` queued
//
// A layout that is read (`Readable`):
//   in_place          a validated T may be read where it lies: its archived bytes are its value
//   check(c, pos)     validates the bytes at `pos`. `c` is a `Validator`, which words the first
//                     failure, or, for a layout without out-of-line data, a `QuickCheck`, which only
//                     says no: one body gives both verdicts
//   decode(data, pos, v)
//                     copies the validated (or trusted) archived value out into v
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "archive/src/validator.hpp"
#include "archive/src/writer.hpp"

namespace tarvik::archive {

template <class T>
struct Layout;

// Receives a layout's description; defined by native code only (archive/src/describe.hpp).
class DescriptionSink;

template <class T>
concept Described = requires(DescriptionSink& sink) {
  { Layout<T>::size } -> std::convertible_to<std::uint32_t>;
  { Layout<T>::align } -> std::convertible_to<std::uint32_t>;
  { Layout<T>::pending } -> std::convertible_to<std::uint32_t>;
  { Layout<T>::is_enum } -> std::convertible_to<bool>;
  Layout<T>::describe(sink);
};

template <class T>
concept Writable = Described<T> && requires(Writer& w, const T& v, std::uint8_t* at, std::uint32_t pos) {
  { Layout<T>::fills_root } -> std::convertible_to<bool>;
  { Layout<T>::resolve(w, v) } -> std::same_as<bool>;
  Layout<T>::emplace(at, pos, v, w);
};

template <class T>
concept Readable = Described<T> && requires(Validator& c, const std::uint8_t* data, std::uint32_t pos, T& v) {
  { Layout<T>::in_place } -> std::convertible_to<bool>;
  { Layout<T>::check(c, pos) } -> std::same_as<bool>;
  Layout<T>::decode(data, pos, v);
};

// A name given at compile time (a field's, a variant's), kept in the type that uses it.
template <std::size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&literal)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
  }
};

constexpr std::uint32_t round_up(std::uint32_t n, std::uint32_t align) { return (n + align - 1) / align * align; }
constexpr std::uint32_t max_of(std::uint32_t a, std::uint32_t b) { return a > b ? a : b; }
constexpr std::uint32_t largest_of(std::initializer_list<std::uint32_t> values) {
  std::uint32_t largest = 1;
  for (std::uint32_t v : values) largest = max_of(largest, v);
  return largest;
}

// The writer keeps the positions of out-of-line data in a fixed queue between resolving a value
// and filling in its root. Every layout counts what it queues, so that `write_root` refuses, at
// compile time, a type that would need more: a list of values that queue positions themselves
// queues without bound.
inline constexpr std::uint32_t kUnbounded = 0xFFFFFFFF;
constexpr std::uint32_t pending_sum(std::initializer_list<std::uint32_t> counts) {
  std::uint32_t sum = 0;
  for (std::uint32_t n : counts) sum = n > kUnbounded - sum ? kUnbounded : sum + n;
  return sum;
}

// Stores the bytes of a trivially copyable value; at compile time too, where the archives of
// constants are made (`ConstantImage`).
template <class T>
constexpr void store_bytes(std::uint8_t* at, const T& value) {
  if (std::is_constant_evaluated()) {
    auto bytes = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = bytes[i];
  } else {
    std::memcpy(at, &value, sizeof(T));
  }
}

template <class T>
T load_bytes(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// Bytes [begin, end) of a root.
struct ByteRange {
  std::uint32_t begin = 0, end = 0;
};

// Members placed as a record places them: sorted by offset, each at the next multiple of its own
// alignment after the one before, the first at 0. Checked at compile time for every record whose
// offsets are written out, so that none overlaps, leaves a gap or sits misaligned.
struct Placement {
  std::uint32_t offset, size, align;
};
template <std::size_t N>
constexpr bool packed_in_order(std::array<Placement, N> members) {
  for (std::size_t i = 1; i < N; ++i)  // by offset
    for (std::size_t j = i; j > 0 && members[j - 1].offset > members[j].offset; --j) {
      Placement before = members[j - 1];
      members[j - 1] = members[j];
      members[j] = before;
    }
  std::uint32_t end = 0;
  for (const Placement& m : members) {
    if (m.offset != round_up(end, m.align)) return false;
    end = m.offset + m.size;
  }
  return true;
}
template <std::size_t N>
constexpr std::uint32_t end_of(const std::array<Placement, N>& members) {
  std::uint32_t end = 0;
  for (const Placement& m : members) end = max_of(end, m.offset + m.size);
  return end;
}
template <std::size_t N>
constexpr std::uint32_t widest_align(const std::array<Placement, N>& members) {
  std::uint32_t align = 1;
  for (const Placement& m : members) align = max_of(align, m.align);
  return align;
}

}  // namespace tarvik::archive
