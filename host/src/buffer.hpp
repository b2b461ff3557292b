// The argument buffer shared with the host, exported as `A`. Within one call it carries the
// argument, the data of each host service, each event payload, the abort message and the
// result, one after another; whatever is needed across a service is copied out first.
#pragma once

#include <cstdint>

#include "archive/src/error.hpp"

extern "C" {
extern unsigned char A[tarvik::archive::kArchiveLength];
}

namespace tarvik::host {

inline std::uint8_t* buffer() { return A; }
inline std::uint32_t buffer_address() { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(A)); }

}  // namespace tarvik::host
