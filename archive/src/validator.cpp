/*
 * Sets up a validator whose claimable region stays empty until `check_root` succeeds.
 */
#include "archive/src/validator.hpp"

namespace tarvik::archive {

Validator::Validator(const std::uint8_t* data, std::uint32_t length, std::uint32_t base_address)
    : data_(data), length_(length), base_(base_address) {}

}  // namespace tarvik::archive
