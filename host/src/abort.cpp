/*
 * Composes each abort text in the shared buffer and hands only its length to env::panic. The
 * abort_ functions each build an AbortMessage, append their pieces and end in abort, the one place
 * that looks for overflow. Composing overwrites what the buffer held, so anything still needed
 * from it must be read first.
 */
#include "host/src/abort.hpp"

#include "core/src/extension.hpp"
#include "host/src/buffer.hpp"
#include "host/src/frame.hpp"
#include "host/src/imports.hpp"
#include "host/src/services.hpp"

extern "C" {
// C linkage keeps the plain symbol name A; the alignment suits archived records that need 8 bytes,
// such as OperatorInfo.
alignas(8) unsigned char A[tarvik::archive::kArchiveLength];
}

namespace tarvik::host {

AbortMessage::AbortMessage() : text_(reinterpret_cast<char*>(buffer()), archive::kArchiveLength) {}

void abort(AbortMessage& message) {
  archive::Text& text = message.text();
  if (!text.failed()) env::panic(text.size());
  // A fresh Text starts again at offset 0, over the partial message, so the length passed on
  // covers the replacement alone.
  archive::Text replacement(reinterpret_cast<char*>(buffer()), archive::kArchiveLength);
  constexpr std::uint32_t kTooLong = messages::panic_info_too_long.length();
  replacement.put(messages::panic_info_too_long.text(), kTooLong);
  env::panic(replacement.size());
}

void abort_plain(messages::Plain message) {
  AbortMessage m;
  m.text().put_cstr(message.text());
  abort(m);
}

void abort_check(const char* component, messages::Check message) {
  AbortMessage m;
  extension::write_message(m.text(), component, message.text());
  abort(m);
}

void abort_call(const char* component, messages::CallCheck message, const CallError& error) {
  AbortMessage m;
  extension::write_message(m.text(), component, message.text());
  m.text().put(messages::form::separator);
  render(m.text(), error);
  abort(m);
}

void abort_range(std::uint64_t end, std::uint32_t length) {
  AbortMessage m;
  m.text()
      .put(messages::form::range_start)
      .put_decimal(static_cast<std::int64_t>(end))
      .put(messages::form::range_middle)
      .put_decimal(length);
  abort(m);
}

void abort_argument(const archive::CheckError& error) {
  AbortMessage m;
  m.text().put(messages::form::argument);
  archive::render(m.text(), error);
  abort(m);
}

void refuse_argument(std::uint32_t length, bool (*check)(archive::Validator&)) {
  // The check has to run before any AbortMessage is composed, because the argument it reads lies
  // in the same buffer.
  archive::Validator validator(buffer(), length, buffer_address());
  // The quick check and the whole one agree; a disagreement has no error to show.
  if (check(validator)) abort_plain(messages::internal_error);
  abort_argument(validator.error());
}

void abort_write(const char* context, const archive::WriteError& error) {
  AbortMessage m;
  m.text().put_cstr(context).put(messages::form::separator);
  archive::render(m.text(), error);
  abort(m);
}

}  // namespace tarvik::host
