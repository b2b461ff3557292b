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

void render(archive::Text& text, const CallError& error) { render_call_error(text, error); }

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
      abort_plain(messages::invalid_call_code);
  }
}

}  // namespace

void abort_failed_call(const char* component, messages::CallCheck message, std::int32_t code) {
  abort_call(component, message, failure_of(code));
}

}  // namespace tarvik::host
