// The operator record and its parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/src/pool/operator/provisioner.hpp"

namespace tarvik {

struct Capacity {
  std::uint64_t current;
  std::uint64_t maximum;
};

// A fee as a fraction; stored and returned as given, never divided.
struct FeeRate {
  std::uint64_t numerator;
  std::uint64_t denominator;
};

// Opaque synchronisation data of an operator.
struct SyncData {
  std::uint64_t first;
  std::uint64_t second;
};

struct OperatorInfo {
  Capacity capacity{};
  FeeRate performance_fee_rate{};
  SyncData sync_data{};
  std::vector<Provisioner> provisioners;  // in assignment order
  std::uint8_t constraint = 0;
};

struct OperatorFeeRateKind {
  enum Tag : std::uint8_t { Performance = 0 };
  std::uint8_t tag;
};

struct OperatorFeeRate {
  enum Tag : std::uint8_t { Performance = 0 };
  std::uint8_t tag;
  std::uint8_t padding[7];
  FeeRate rate;
};
static_assert(sizeof(OperatorFeeRate) == 24);

namespace names {
inline constexpr char provisioners[] = "provisioners";
}

}  // namespace tarvik

namespace tarvik::archive {
template <>
struct Layout<Capacity>
    : Plain<Capacity, 8, Member<&Capacity::current, "current">, Member<&Capacity::maximum, "maximum">> {};
template <>
struct Layout<FeeRate>
    : Plain<FeeRate, 8, Member<&FeeRate::numerator, "numerator">, Member<&FeeRate::denominator, "denominator">> {};
template <>
struct Layout<SyncData> : Plain<SyncData, 8, Member<&SyncData::first, "first">, Member<&SyncData::second, "second">> {};
template <>
struct Layout<OperatorFeeRateKind> : Tagged<OperatorFeeRateKind, Variant<"Performance">> {};
template <>
struct Layout<OperatorFeeRate> : Tagged<OperatorFeeRate, Variant<"Performance", FeeRate>> {};
static_assert(offsetof(OperatorFeeRate, rate) == Layout<OperatorFeeRate>::payload_at);

// Where the members of an archived OperatorInfo sit, by name.
struct OperatorInfoAt {
  std::uint32_t size, align, capacity, performance_fee_rate, sync_data, provisioners, constraint;
};
inline constexpr OperatorInfoAt kOperatorInfoAt{.size = 64,
                                                .align = 8,
                                                .capacity = 0,
                                                .performance_fee_rate = 16,
                                                .sync_data = 32,
                                                .provisioners = 48,
                                                .constraint = 56};
// The shape of an OperatorInfo, for any record with its members (whose provisioner list may be
// another range of the same keys).
template <class T>
using OperatorInfoShape =
    Record<T, kOperatorInfoAt.size, kOperatorInfoAt.align, Field<&T::capacity, kOperatorInfoAt.capacity, "capacity">,
           Field<&T::performance_fee_rate, kOperatorInfoAt.performance_fee_rate, "performance_fee_rate">,
           Field<&T::sync_data, kOperatorInfoAt.sync_data, "sync_data">,
           Field<&T::provisioners, kOperatorInfoAt.provisioners, names::provisioners>,
           Field<&T::constraint, kOperatorInfoAt.constraint, "constraint">>;
template <>
struct Layout<OperatorInfo> : OperatorInfoShape<OperatorInfo> {};
}  // namespace tarvik::archive
