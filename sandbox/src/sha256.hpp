// SHA-256: the compiled-module cache's keys and checks, and the tool's content addresses of
// saved memory pages and the module's identity.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvik::sandbox {

std::array<std::uint8_t, 32> sha256(const std::uint8_t* data, std::size_t size);
// The same without the processor's SHA instructions (what sha256 falls back on), for tests.
std::array<std::uint8_t, 32> sha256_portable(const std::uint8_t* data, std::size_t size);
std::string sha256_hex(const std::uint8_t* data, std::size_t size);

}  // namespace tarvik::sandbox
