// Facts of the host interface that the module and the sandbox both build on. Plain C++17: the
// sandbox's wabt-facing code includes it too.
#pragma once

#include <cstdint>

#include "archive/src/error.hpp"

namespace tarvik::host_abi {

// The buffer `A` through which every host service exchanges data.
inline constexpr std::uint32_t kBufferLength = archive::kArchiveLength;

// What `c` returns for a call that failed (a result is its length, >= 0). Any other negative
// code is one the host never uses.
inline constexpr std::int32_t kCallPanic = -1;
inline constexpr std::int32_t kCallOutOfGas = -2;
inline constexpr std::int32_t kCallDoesNotExist = -3;
inline constexpr std::int32_t kCallUnknown = INT32_MIN;

// The contract through which external transactions reach contracts: this byte, then 31 zeros.
inline constexpr std::uint8_t kEntryContractFirstByte = 0x01;

// The hub query of every mutation: the hub's function, asked with the pool's name as an archived
// string and this gas limit, answers an archived optional contract id.
inline constexpr char kHubFunction[] = "contract";
inline constexpr char kPoolName[] = "pool";
inline constexpr std::uint64_t kHubQueryGasLimit = 0;

}  // namespace tarvik::host_abi
