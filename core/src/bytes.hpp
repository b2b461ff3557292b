// Byte-string order: lexicographic over unsigned bytes, like memcmp, but eight bytes a step.
// Keys are compared on every map step; in the module a byte loop costs gas per byte, and a
// found key is compared to its full length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarvik {

// Bytes held outside the module: arguments, results, messages, memory images.
using Bytes = std::vector<std::uint8_t>;

inline int compare_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (std::uint64_t difference = x ^ y) {
      // Little-endian loads: the lowest set bit of the difference lies in the first differing
      // byte, so that byte decides (no byte swap, which wasm lacks).
      unsigned shift = static_cast<unsigned>(__builtin_ctzll(difference)) & ~7u;
      return ((x >> shift) & 0xFF) < ((y >> shift) & 0xFF) ? -1 : 1;
    }
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

}  // namespace tarvik
