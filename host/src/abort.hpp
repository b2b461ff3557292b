// The one abort path. A message is composed piece by piece into the buffer from offset 0;
// if it does not fit, "PANIC INFO TOO LONG" is handed over instead. `panic` never returns.
#pragma once

#include <cstdint>

#include "archive/src/error.hpp"
#include "archive/src/text.hpp"
#include "core/src/messages.hpp"

namespace tarvik {
struct CallError;
}

namespace tarvik::host {

// Composes into the buffer; pass it to `abort` when done.
class AbortMessage {
 public:
  AbortMessage();
  archive::Text& text() { return text_; }

 private:
  archive::Text text_;
};

[[noreturn]] void abort(AbortMessage& message);

// "<message>"
[[noreturn]] void abort_plain(messages::Plain message);
// "[<component>] <message>"
[[noreturn]] void abort_check(const char* component, messages::Check message);
// "[<component>] <message>: <call error>"
[[noreturn]] void abort_call(const char* component, messages::CallCheck message, const CallError& error);
// "range end index <end> out of range for slice of length <length>"
[[noreturn]] void abort_range(std::uint64_t end, std::uint32_t length);
// "Argument should correctly deserialize: <validation error>"
[[noreturn]] void abort_argument(const archive::CheckError& error);
// "<context>: <writer error>"
[[noreturn]] void abort_write(const char* context, const archive::WriteError& error);

}  // namespace tarvik::host
