// Selectors and values of the pool-wide parameters.
#pragma once

#include <cstddef>

#include "core/src/pool/operator.hpp"

namespace tarvik {

struct StakeFeeRateKind {
  enum Tag : std::uint8_t { Deposit = 0, Reward = 1 };
  std::uint8_t tag;
};

// A stake fee rate together with its kind (one variant per kind, both carrying a FeeRate).
struct StakeFeeRate {
  std::uint8_t tag;  // StakeFeeRateKind::Tag
  std::uint8_t padding[7];
  FeeRate rate;
};
static_assert(sizeof(StakeFeeRate) == 24);

struct Feature {
  enum Tag : std::uint8_t { Maintenance = 0, Synchronization = 1 };
  std::uint8_t tag;
};

}  // namespace tarvik

namespace tarvik::archive {
template <>
struct Layout<StakeFeeRateKind> : Tagged<StakeFeeRateKind, Variant<"Deposit">, Variant<"Reward">> {};
template <>
struct Layout<StakeFeeRate> : Tagged<StakeFeeRate, Variant<"Deposit", FeeRate>, Variant<"Reward", FeeRate>> {};
static_assert(offsetof(StakeFeeRate, rate) == Layout<StakeFeeRate>::payload_at);
template <>
struct Layout<Feature> : Tagged<Feature, Variant<"Maintenance">, Variant<"Synchronization">> {};
}  // namespace tarvik::archive
