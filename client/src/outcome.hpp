// What a call of the registry came to: its decoded answer, or why there is none, as a value.
// Nothing here throws or allocates; an answer that holds a list owns it.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "archive/src/text.hpp"
#include "core/src/call_error.hpp"

namespace tarvik::client {

// Why a call failed: the call's own outcome at the host (the registry aborted, the gas limit
// ran out, there is no such contract or export, a code the host never gives), or, before or
// after it, an argument too large for the buffer or an answer that is no archive of the result.
struct Failure {
  enum Kind : std::uint8_t { Panic, OutOfGas, DoesNotExist, Unknown, ArgumentTooLarge, BadAnswer } kind = Unknown;
  // A panic's message ("[substrate] The operator should be registered"), in the caller's buffer
  // until the buffer is used again (the next call). It is kept at the buffer's end, so that a
  // message composed from the buffer's start (an abort quoting it) that fits never overwrites a
  // byte of it before reading it: every byte quoted takes at least one.
  const std::uint8_t* message = nullptr;
  std::uint32_t length = 0;

  std::string_view text() const { return {reinterpret_cast<const char*>(message), length}; }
};

// "Panic(\"...\")" as the registry renders a failed call of its own, or the kind's name.
inline void render(archive::Text& text, const Failure& failure) {
  switch (failure.kind) {
    case Failure::ArgumentTooLarge:
      text.put("ArgumentTooLarge");
      return;
    case Failure::BadAnswer:
      text.put("BadAnswer");
      return;
    default:
      render_call_error(text, CallError{static_cast<CallError::Kind>(failure.kind), failure.message, failure.length});
  }
}

template <class T>
class Outcome {
 public:
  Outcome(T value) : ok_(true), value_(std::move(value)) {}
  Outcome(Failure failure) : ok_(false), failure_(failure) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // The answer; meaningful when `ok()`.
  const T& value() const { return value_; }
  T& value() { return value_; }
  // Why there is none; meaningful when not `ok()`.
  const Failure& failure() const { return failure_; }

 private:
  bool ok_;
  T value_{};
  Failure failure_{};
};

}  // namespace tarvik::client
