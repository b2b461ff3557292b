/*
 * Answers contract calls in C++ and converts the archived strings and optional ids that the hub
 * exchanges with its callers. The hub archives an answer when a name is registered and afterwards
 * lends out those stored bytes, remembering the last argument to skip validation and lookup when
 * it comes again. The other contracts ignore what they are asked and return the failure, code or
 * data they were built with.
 */
#include "sandbox/src/natives.hpp"

#include <cstring>

#include "archive/src/root.hpp"
#include "archive/src/validator.hpp"
#include "core/src/account.hpp"

namespace tarvik::sandbox {

namespace {

NativeAnswer panic_with(std::string_view message) {
  NativeAnswer answer;
  answer.outcome = Outcome::Panic;
  answer.data.assign(message.begin(), message.end());
  return answer;
}

}  // namespace

std::optional<std::string> decode_archived_string(const Bytes& argument) {
  std::optional<std::string_view> text = archived_string_in(argument);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string_view> archived_string_in(const Bytes& argument) {
  if (argument.size() > archive::kArchiveLength) return std::nullopt;
  // The third argument below pads the start so that the end falls on a multiple of 4: 10 bytes are
  // treated as starting at 2 and ending at 12, and 8 bytes need no shift.
  auto length = static_cast<std::uint32_t>(argument.size());
  // The hub copies what it reads, so the root need not be aligned: the bytes are validated as
  // though they started where it would be.
  archive::Validator validator(argument.data(), length, (4 - length % 4) % 4);
  archive::Str text;
  if (!archive::read_root(validator, text)) return std::nullopt;
  // The view points into `argument` and is valid only while that buffer lives unchanged.
  return std::string_view(text.text, text.length);
}

Bytes archived_optional_id(const std::optional<ContractId>& id) {
  archive::Option<ContractId> answer;
  if (id) answer = {true, *id};
  // The answer's 33 bytes, written into room for them rather than into a whole buffer's worth
  // of zeroed bytes (which cost more than the rest of the call it answers).
  std::uint8_t out[64];
  archive::Writer writer(out, sizeof out);
  std::uint32_t length = archive::write_root(writer, answer);
  // A writer that failed gives empty bytes, not a partial answer.
  return Bytes(out, out + (writer.ok() ? length : 0));
}

void HubContract::register_name(std::string name, const ContractId& id) {
  answers_[std::move(name)] = archived_optional_id(id);
  // The remembered answer may be kUnknown for the very name just registered; kept, it would go on
  // reporting that name as missing.
  last_answer_ = nullptr;
}

NativeAnswer HubContract::call(NativeHost&, std::string_view function, const Bytes& argument) {
  if (function != "contract") {
    NativeAnswer answer;
    answer.outcome = Outcome::DoesNotExist;
    return answer;
  }
  // The null test is needed because last_argument_ starts empty and would match an empty argument
  // before anything was looked up.
  if (last_answer_ == nullptr || argument != last_argument_) {
    std::optional<std::string_view> name = archived_string_in(argument);
    if (!name) return panic_with("[hub] the argument should be an archived string");
    static const Bytes kUnknown = archived_optional_id(std::nullopt);
    auto found = answers_.find(*name);
    last_argument_ = argument;
    // Pointing into the map is sound because std::map nodes stay in place when other names are
    // added.
    last_answer_ = found == answers_.end() ? &kUnknown : &found->second;
  }
  const Bytes& held = *last_answer_;
  NativeAnswer answer;
  answer.held = held.data();
  answer.held_size = held.size();
  return answer;
}

NativeAnswer PanickingContract::call(NativeHost&, std::string_view, const Bytes&) { return panic_with(message_); }

NativeAnswer OutOfGasContract::call(NativeHost&, std::string_view, const Bytes&) {
  NativeAnswer answer;
  answer.outcome = Outcome::OutOfGas;
  return answer;
}

NativeAnswer RawCodeContract::call(NativeHost&, std::string_view, const Bytes&) {
  NativeAnswer answer;
  answer.raw_code = code_;
  answer.data = data_;
  return answer;
}

NativeAnswer FixedAnswerContract::call(NativeHost&, std::string_view, const Bytes&) {
  NativeAnswer answer;
  answer.data = answer_;
  return answer;
}

}  // namespace tarvik::sandbox
