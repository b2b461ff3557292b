// A failed inter-contract call, as whoever made it sees it (the module's hub query, a contract
// calling the registry): the kind of failure and, for a panic, the callee's message, which
// stays where the caller found it.
#pragma once

#include <cstdint>

#include "archive/src/text.hpp"
#include "core/src/host_abi.hpp"
#include "core/src/messages.hpp"

namespace tarvik {

struct CallError {
  enum Kind : std::int8_t { Panic, OutOfGas, DoesNotExist, Unknown } kind;
  const std::uint8_t* message = nullptr;
  std::uint32_t length = 0;
};

// "Panic(\"...\")" with quotes, backslashes and control characters escaped, or the kind name.
inline void render_call_error(archive::Text& text, const CallError& error) {
  switch (error.kind) {
    case CallError::OutOfGas:
      text.put(messages::call_error::out_of_gas);
      return;
    case CallError::DoesNotExist:
      text.put(messages::call_error::does_not_exist);
      return;
    case CallError::Unknown:
      text.put(messages::call_error::unknown);
      return;
    case CallError::Panic:
      break;
  }
  text.put(messages::call_error::panic_start);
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
  text.put(messages::call_error::panic_end);
}

}  // namespace tarvik
