// A contract's 32-byte id, the one type for it on both sides of the host interface. Plain C++17:
// the sandbox's wabt-facing code includes it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/src/bytes.hpp"

namespace tarvik {

struct ContractId {
  std::uint8_t bytes[32];

  static constexpr std::size_t size() { return 32; }
  std::uint8_t* data() { return bytes; }
  const std::uint8_t* data() const { return bytes; }
  std::uint8_t* begin() { return bytes; }
  std::uint8_t* end() { return bytes + 32; }
  const std::uint8_t* begin() const { return bytes; }
  const std::uint8_t* end() const { return bytes + 32; }
  std::uint8_t& operator[](std::size_t i) { return bytes[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes[i]; }

  // Equality needs no order: the four words' differences ORed, one branch (written out, since
  // the module's -Oz keeps a loop a loop).
  friend bool operator==(const ContractId& a, const ContractId& b) {
    return ((word(a, 0) ^ word(b, 0)) | (word(a, 8) ^ word(b, 8)) | (word(a, 16) ^ word(b, 16)) |
            (word(a, 24) ^ word(b, 24))) == 0;
  }
  friend bool operator!=(const ContractId& a, const ContractId& b) { return !(a == b); }
  friend bool operator<(const ContractId& a, const ContractId& b) { return compare_bytes(a.bytes, b.bytes, 32) < 0; }

  static std::uint64_t word(const ContractId& id, std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, id.bytes + at, 8);
    return w;
  }
};

}  // namespace tarvik
