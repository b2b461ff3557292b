// The registry's maps against std::map: random inserts and removals, with the trees' order,
// heights, balance, spread and size checked after every step, up to 100,000 entries; entries
// never move while they are in the map.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include "core/src/pool/operator/provisioner.hpp"
#include "substrate/src/lib/ordered_map.hpp"

namespace tarvik::substrate {
namespace {

// The shortest key the map takes: eight bytes, the number big-endian in the last four.
struct Small {
  std::uint8_t bytes[8];
  static Small of(std::uint32_t k) {
    return {{0, 0, 0, 0, static_cast<std::uint8_t>(k >> 24), static_cast<std::uint8_t>(k >> 16),
             static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)}};
  }
  friend int compare(const Small& a, const Small& b) { return compare_bytes(a.bytes, b.bytes, sizeof a.bytes); }
  friend bool operator==(const Small& a, const Small& b) { return compare(a, b) == 0; }
};

// Where each key's entry was stored: an entry must never move while it is in the map (other
// records point at entries).
using Places = std::map<std::uint32_t, const void*>;

// One random step on both maps; the map's answers must be std::map's.
template <class Map, class MakeKey>
void step(Map& map, std::map<std::uint32_t, std::uint64_t>& reference, Places& places, std::mt19937& random,
          std::uint32_t keys, bool grow, MakeKey make) {
  std::uint32_t k = random() % keys;
  bool insert = grow ? random() % 4 != 0 : random() % 4 == 0;
  if (!insert && !grow && !reference.empty()) {
    // Shrinking: mostly remove a key that is there (the one at or after a random point).
    auto at = reference.lower_bound(k);
    k = (at == reference.end() ? reference.begin() : at)->first;
  }
  auto key = make(k);
  bool present = reference.count(k) != 0;
  if (insert) {
    std::uint64_t value = random();
    auto* stored = map.insert(key, value);
    ASSERT_EQ(stored != nullptr, !present) << "insert " << k;
    if (stored != nullptr) {
      ASSERT_EQ(stored->value, value);
      ASSERT_EQ(compare(stored->key, key), 0);
      reference[k] = value;
      places[k] = stored;
    }
  } else {
    std::uint64_t removed = 0;
    ASSERT_EQ(map.erase(key, &removed), present) << "erase " << k;
    if (present) {
      ASSERT_EQ(removed, reference[k]);
      reference.erase(k);
      places.erase(k);
    }
  }
  std::uint32_t probe = random() % keys;
  auto place = places.find(probe);
  ASSERT_EQ(static_cast<const void*>(map.find_entry(make(probe))), place == places.end() ? nullptr : place->second)
      << "entry of " << probe;
  ASSERT_EQ(map.size(), reference.size());
}

template <class Map, class MakeKey>
void exercise(std::uint32_t target, std::uint32_t verify_every, MakeKey make) {
  Map map;
  std::map<std::uint32_t, std::uint64_t> reference;
  Places places;
  std::mt19937 random(target);
  const std::uint32_t keys = target + target / 2 + 8;  // some keys collide, some are new
  std::uint32_t steps = 0;
  // Grow to the target, then shrink back to empty, then a stretch of mixed traffic.
  for (int phase = 0; phase < 3; ++phase) {
    std::uint32_t mixed = target + 50;
    while (phase == 0 ? reference.size() < target : phase == 1 ? !reference.empty() : mixed-- > 0) {
      step(map, reference, places, random, keys, phase == 0 || (phase == 2 && random() % 2 == 0), make);
      if (::testing::Test::HasFatalFailure()) return;
      if (++steps % verify_every == 0 || reference.size() < 64) {
        int height = map.verify();
        ASSERT_GE(height, 0) << "broken tree after step " << steps;
        ASSERT_LE(height, 1.45 * std::log2(static_cast<double>(reference.size()) + 2)) << "unbalanced";
      }
    }
    ASSERT_GE(map.verify(), 0);
    if constexpr (Map::kWalked) {
      // Iteration lists the same entries in the same order.
      auto expected = reference.begin();
      for (const auto& entry : map) {
        ASSERT_NE(expected, reference.end());
        ASSERT_EQ(compare(entry.first, make(expected->first)), 0);
        ASSERT_EQ(entry.second, expected->second);
        ++expected;
      }
      ASSERT_EQ(expected, reference.end());
    }
  }
  // The map frees nothing by itself (the module's state lives as long as the module).
  for (const auto& entry : reference) ASSERT_TRUE(map.erase(make(entry.first)));
  ASSERT_EQ(map.size(), 0u);
  ASSERT_EQ(map.verify(), 0);
}

using Ordered = OrderedMap<Small, std::uint64_t>;
using Spread = TreeMap<Small, std::uint64_t, 4>;  // 16 trees: small sizes still share trees

TEST(OrderedMap, SmallSizesCheckedAfterEveryStep) {
  for (std::uint32_t target : {1u, 2u, 3u, 7u, 64u, 500u}) {
    exercise<Ordered>(target, 1, Small::of);
    exercise<Spread>(target, 1, Small::of);
  }
}

TEST(OrderedMap, HundredThousandEntries) {
  // The trees are checked every 5,000 steps here (each check walks all of them).
  exercise<Ordered>(100000, 5000, Small::of);
  exercise<TreeMap<Small, std::uint64_t, 12>>(100000, 5000, Small::of);
}

TEST(OrderedMap, ProvisionerKeysInByteOrder) {
  // Keys that differ late, and in bytes above 0x7F, in the registry's real key type: they share
  // their order word, so every step compares the rest, and in a spread map they share one tree.
  auto make = [](std::uint32_t k) {
    Provisioner p{};
    std::memset(p.key.bytes, 0x80, sizeof p.key.bytes);
    p.key.bytes[150] = static_cast<std::uint8_t>(k >> 8);
    p.key.bytes[192] = static_cast<std::uint8_t>(k);
    return p;
  };
  exercise<OrderedMap<Provisioner, std::uint64_t>>(3000, 7, make);
  exercise<TreeMap<Provisioner, std::uint64_t, 12>>(3000, 7, make);
}

}  // namespace
}  // namespace tarvik::substrate
