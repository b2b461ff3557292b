#include "host/src/services.hpp"

#include <cstring>

#include "archive/src/text.hpp"
#include "core/src/host_abi.hpp"

namespace tarvik::host {

namespace {
using host_abi::kCallDoesNotExist;
using host_abi::kCallOutOfGas;
using host_abi::kCallPanic;
using host_abi::kCallUnknown;
constexpr std::uint32_t kIdSize = sizeof(ContractId);
}  // namespace

void render(archive::Text& text, const CallError& error) {
  switch (error.kind) {
    case CallError::OutOfGas:
      text.put("OutOfGas");
      return;
    case CallError::DoesNotExist:
      text.put("DoesNotExist");
      return;
    case CallError::Unknown:
      text.put("Unknown");
      return;
    case CallError::Panic:
      break;
  }
  text.put("Panic(\"");
  // The bytes written with a backslash in front of a letter, each followed by its letter.
  static constexpr char kEscaped[] = {'"', '"', '\\', '\\', '\n', 'n', '\r', 'r', '\t', 't', '\0', '0'};
  for (std::uint32_t i = 0; i < error.length; ++i) {
    std::uint8_t byte = error.message[i];
    std::uint32_t e = 0;
    while (e < sizeof kEscaped && static_cast<std::uint8_t>(kEscaped[e]) != byte) e += 2;
    if (e < sizeof kEscaped) {
      const char escaped[] = {'\\', kEscaped[e + 1]};
      text.put(escaped, sizeof escaped);
    } else if (byte < 0x20 || byte == 0x7f) {
      const char escaped[] = {'\\', 'u', '{', archive::kHexDigits[byte >> 4], archive::kHexDigits[byte & 0xF], '}'};
      text.put(escaped, sizeof escaped);
    } else {
      text.put_char(static_cast<char>(byte));
    }
  }
  text.put("\")");
}

const std::uint8_t* caller() { return env::caller() == 0 ? nullptr : buffer(); }

std::uint32_t callstack() {
  constexpr std::uint32_t kMaxEntries = archive::kArchiveLength / kIdSize;
  auto count = static_cast<std::uint32_t>(env::callstack());
  // The entry after the last one the buffer holds could not be read.
  if (count > kMaxEntries) abort_range(std::uint64_t{kMaxEntries + 1} * kIdSize, archive::kArchiveLength);
  return count;
}

namespace {
// The failure `code` of `c` as a value; the call's panic message is moved to the end of the
// buffer, out of the way of the abort message about to be composed from its start.
CallError failure_of(std::int32_t code) {
  switch (code) {
    case kCallPanic: {
      std::uint32_t length;
      std::memcpy(&length, buffer(), 4);
      std::uint64_t end = 4 + static_cast<std::uint64_t>(length);
      if (end > archive::kArchiveLength) abort_range(end, archive::kArchiveLength);
      std::uint8_t* moved = buffer() + archive::kArchiveLength - length;
      std::memmove(moved, buffer() + 4, length);
      return {CallError::Panic, moved, length};
    }
    case kCallOutOfGas:
      return {CallError::OutOfGas};
    case kCallDoesNotExist:
      return {CallError::DoesNotExist};
    case kCallUnknown:
      return {CallError::Unknown};
    default:
      abort_plain("internal error: entered unreachable code: The host must guarantee that the code is valid");
  }
}

}  // namespace

void abort_failed_call(const char* component, const char* message, std::int32_t code) {
  abort_call(component, message, failure_of(code));
}

}  // namespace tarvik::host
