// Byte strings compared eight bytes a step: in the module a byte loop costs gas per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace tarvik {

// Bytes held outside the module: arguments, results, messages, memory images.
using Bytes = std::vector<std::uint8_t>;

inline std::uint64_t load_word(const std::uint8_t* at) {
  std::uint64_t word;
  std::memcpy(&word, at, 8);
  return word;
}

// The eight bytes at `at` read as a big-endian number. wasm has no byte swap and the compiler
// expands one into eight shifts and masks; swapping halves, then quarters, then bytes takes
// three steps. The empty asm keeps the compiler from recognising the pattern as a swap.
inline std::uint64_t load_big_endian_word(const std::uint8_t* at) {
  std::uint64_t x = load_word(at);
#if defined(__wasm__)
  x = (x << 32) | (x >> 32);
  asm("" : "+r"(x));
  x = ((x & 0x0000FFFF0000FFFFu) << 16) | ((x >> 16) & 0x0000FFFF0000FFFFu);
  asm("" : "+r"(x));
  return ((x & 0x00FF00FF00FF00FFu) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFu);
#else
  return __builtin_bswap64(x);
#endif
}

// The order of two little-endian words that differ: the lowest set bit of their difference
// lies in the first differing byte, so that byte decides (no byte swap, which wasm lacks).
inline int order_of_words(std::uint64_t x, std::uint64_t y) {
  unsigned shift = static_cast<unsigned>(__builtin_ctzll(x ^ y)) & ~7u;
  return ((x >> shift) & 0xFF) < ((y >> shift) & 0xFF) ? -1 : 1;
}

template <std::size_t N, std::size_t... I>
bool equal_words(const std::uint8_t* a, const std::uint8_t* b, std::index_sequence<I...>) {
  if constexpr (N % 8 == 0)
    return ((load_word(a + 8 * I) ^ load_word(b + 8 * I)) | ...) == 0;
  else
    return ((load_word(a + 8 * I) ^ load_word(b + 8 * I)) | ... | (load_word(a + N - 8) ^ load_word(b + N - 8))) == 0;
}

// Equality of N bytes (N >= 8), straight-line: whole words, the last one overlapping the one
// before where N is not a multiple of eight. A key found is equal to its full length, so this
// is the compare a lookup ends with.
template <std::size_t N>
bool equal_bytes(const std::uint8_t* a, const std::uint8_t* b) {
  static_assert(N >= 8);
  return equal_words<N>(a, b, std::make_index_sequence<N / 8>());
}

// Byte order of two strings, a word at a time; equality alone is cheaper with `equal_bytes`.
inline int compare_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  const std::uint8_t* end = a + n;
  for (; end - a >= 8; a += 8, b += 8) {
    std::uint64_t x = load_word(a), y = load_word(b);
    if (x != y) return order_of_words(x, y);
  }
  if (a == end) return 0;
  if (n >= 8) {
    // The last word overlaps bytes already found equal, so its first difference is the first of the rest.
    std::size_t back = static_cast<std::size_t>(8 - (end - a));
    std::uint64_t x = load_word(a - back), y = load_word(b - back);
    return x == y ? 0 : order_of_words(x, y);
  }
  for (; a != end; ++a, ++b)
    if (*a != *b) return *a < *b ? -1 : 1;
  return 0;
}

}  // namespace tarvik
