/*
 * Starts a writer over a caller-owned buffer of at least `capacity` bytes.
 */
#include "archive/src/writer.hpp"

namespace tarvik::archive {

Writer::Writer(std::uint8_t* out, std::uint32_t capacity) : out_(out), capacity_(capacity) {}

}  // namespace tarvik::archive
