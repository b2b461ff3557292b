// SHA-256, for content addresses of saved memory pages and the module's identity.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvik::tool {

std::array<std::uint8_t, 32> sha256(const std::uint8_t* data, std::size_t size);
std::string sha256_hex(const std::uint8_t* data, std::size_t size);

}  // namespace tarvik::tool
