// Damaged archives for tests that hold two readers of the same bytes against each other.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace tarvik::testing {

// One to three edits of `bytes`: any byte, a small value where a tag may be, a small i32 where
// an offset or count may be, bytes cut off the end, bytes put in front (aligned or not).
inline std::vector<std::uint8_t> damaged(std::vector<std::uint8_t> bytes, std::mt19937& random) {
  for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
    switch (random() % 6) {
      case 0:
        if (!bytes.empty()) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
        break;
      case 1:
        if (!bytes.empty()) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random() % 4);
        break;
      case 2:
        if (bytes.size() >= 4) {
          auto value = static_cast<std::int32_t>(random() % 1400) - 700;
          std::memcpy(bytes.data() + 4 * (random() % (bytes.size() / 4)), &value, 4);
        }
        break;
      case 3:
        bytes.resize(bytes.size() - std::min<std::size_t>(bytes.size(), random() % 9));
        break;
      case 4:
        bytes.insert(bytes.begin(), random() % 9, static_cast<std::uint8_t>(random()));
        break;
      case 5:
        bytes.insert(bytes.begin(), 8 * (1 + random() % 2), 0);
        break;
    }
  }
  return bytes;
}

}  // namespace tarvik::testing
