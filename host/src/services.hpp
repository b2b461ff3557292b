// What the module asks of the host: who called, the call stack, calls into other contracts,
// and the events it announces. Each service overwrites the buffer; results are copied out
// before returning.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "archive/src/image.hpp"
#include "core/src/account.hpp"
#include "core/src/call_error.hpp"
#include "core/src/event.hpp"
#include "host/src/abort.hpp"
#include "host/src/archived.hpp"
#include "host/src/buffer.hpp"
#include "host/src/imports.hpp"

namespace tarvik::host {

// A failed inter-contract call. A panic's message (any bytes) is kept at the end of the buffer:
// an abort message composed from offset 0 that fits never reaches a byte of it before that byte
// is read, since every byte renders to at least one.
using tarvik::CallError;

// "Panic(\"...\")" with quotes, backslashes and control characters escaped, or the kind name.
void render(archive::Text& text, const CallError& error);

// The calling contract's id in the buffer, or nullptr when the call has none.
const std::uint8_t* caller();
// The number of call-stack entries; the entries stay in the buffer until the next service.
std::uint32_t callstack();
inline const std::uint8_t* callstack_entry(std::uint32_t index) { return buffer() + index * sizeof(ContractId); }

[[noreturn]] void abort_failed_call(const char* component, messages::CallCheck message, std::int32_t code);

// Calls `function` of `contract` with `argument_length` bytes of argument in the buffer and
// returns the answer's length (its bytes at the start of the buffer). A failed call aborts with
// "[<component>] <message>: <call error>": the success path carries no error value at all.
template <std::uint32_t N>
std::uint32_t call_or_abort(const ContractId& contract, const char (&function)[N], std::uint32_t argument_length,
                            std::uint64_t gas_limit, const char* component, messages::CallCheck message) {
  std::int32_t code = env::c(contract.bytes, function, N - 1, argument_length, gas_limit);
  if (code < 0) abort_failed_call(component, message, code);
  if (static_cast<std::uint32_t>(code) > archive::kArchiveLength) abort_range(code, archive::kArchiveLength);
  return static_cast<std::uint32_t>(code);
}

// Hands the `length` bytes at the start of the buffer to the host as an event under the
// catalogue's topic for `Payload`. Forced inline: it is the import call alone.
template <class Payload>
[[gnu::always_inline]] inline void emit(std::uint32_t length) {
  constexpr const auto& topic = Catalogue<Payload>::topic;
  env::emit(topic, sizeof topic - 1, length);
}

// Archives an event payload into the buffer and returns its length, for `emit`. Aborts
// ("called `Result::unwrap()` on an `Err` value: ...") if the payload does not fit.
template <class Payload>
std::uint32_t archive_event(const Payload& payload) {
  return archive_or_abort(payload, messages::form::event);
}

// Announces one event whose payload's out-of-line members are always those of the constant
// `Template` (its attribute names): the archive is made at compile time, and only the members
// without out-of-line data are stored into it, so it always fits. `payload` may be a view of
// the template's type (its values by pointer), so that they are copied from where they lie
// straight into the buffer.
template <const auto& Template, class Payload>
void announce(const Payload& payload) {
  using Values = std::remove_cvref_t<decltype(Template)>;
  emit<Values>(archive::write_over_image<Values, Template>(buffer(), payload));
}

}  // namespace tarvik::host
