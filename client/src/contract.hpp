// What a contract built with this toolchain needs around the registry's client: the buffer `A`
// through which the host exchanges every argument, answer and message, the host's `c` for the
// client (`contract::Host`), its own archived argument read and validated, its archived result
// handed back, and the abort with a message. The buffer and the runtime pieces are defined once,
// by client/src/contract_runtime.hpp in one source of the contract. wasm32 only.
#pragma once

#include <cstdint>
#include <cstring>

#include "archive/src/root.hpp"
#include "archive/src/text.hpp"
#include "core/src/contract_id.hpp"
#include "core/src/extension.hpp"
#include "core/src/host_abi.hpp"
#include "core/src/messages.hpp"

#define TARVIK_CONTRACT_IMPORT(name) __attribute__((import_module("env"), import_name(#name)))
// An export of the contract: `TARVIK_CONTRACT_EXPORT(assign) std::uint32_t assign(std::uint32_t length)`,
// taking its argument's length and returning its result's.
#define TARVIK_CONTRACT_EXPORT(name) extern "C" __attribute__((export_name(#name)))

extern "C" {
extern unsigned char A[tarvik::host_abi::kBufferLength];
TARVIK_CONTRACT_IMPORT(c)
std::int32_t tarvik_contract_c(const void* contract, const char* function, std::uint32_t function_length,
                               std::uint32_t argument_length, std::uint64_t gas_limit);
[[noreturn]] TARVIK_CONTRACT_IMPORT(panic) void tarvik_contract_panic(std::uint32_t message_length);
}

namespace tarvik::contract {

inline std::uint8_t* buffer() { return A; }

// The host as the registry's client calls it (client/src/registry.hpp).
struct Host {
  std::uint8_t* buffer() { return A; }
  std::int32_t call(const ContractId& contract, const char* function, std::uint32_t function_length,
                    std::uint32_t argument_length, std::uint64_t gas_limit) {
    return tarvik_contract_c(contract.bytes, function, function_length, argument_length, gas_limit);
  }
};

// A message composed in the buffer from offset 0, handed to `panic` by `abort`.
class Message {
 public:
  Message() : text_(reinterpret_cast<char*>(A), host_abi::kBufferLength) {}
  // "[<component>] <text>", the form of every check message.
  Message(const char* component, const char* text) : Message() { extension::write_message(text_, component, text); }
  archive::Text& text() { return text_; }
  // Hands the message to the host; a message that did not fit is replaced, as the registry does.
  [[noreturn]] void abort() {
    if (text_.failed()) {
      text_ = archive::Text(reinterpret_cast<char*>(A), host_abi::kBufferLength);
      text_.put_cstr(messages::panic_info_too_long.text());
    }
    tarvik_contract_panic(text_.size());
  }

 private:
  archive::Text text_;
};

// "[<component>] <text>"
[[noreturn]] inline void abort(const char* component, const char* text) { Message(component, text).abort(); }
// "<text>"
[[noreturn]] inline void abort_plain(const char* text) {
  Message m;
  m.text().put_cstr(text);
  m.abort();
}

// The call's archived argument, validated whole and decoded into `value`; a refusal aborts as
// the registry's frame does, with "Argument should correctly deserialize: <the validator's
// rendering>" (or the length message for more bytes than the buffer holds).
template <class T>
void read_argument(std::uint32_t length, T& value) {
  if (length > host_abi::kBufferLength) {
    Message m;
    m.text()
        .put(messages::form::range_start)
        .put_decimal(length)
        .put(messages::form::range_middle)
        .put_decimal(host_abi::kBufferLength);
    m.abort();
  }
  archive::Validator validator(A, length, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(A)));
  if (archive::read_root(validator, value)) return;
  Message m;
  m.text().put(messages::form::argument);
  archive::render(m.text(), validator.error());
  m.abort();
}

// Archives the result at the start of the buffer and returns its length, for the export to
// return; a result too large for the buffer aborts ("infallible: <writer error>").
template <class T>
std::uint32_t write_result(const T& value) {
  archive::Writer writer(A);
  std::uint32_t length = archive::write_root(writer, value);
  if (writer.ok()) return length;
  Message m;
  m.text().put(messages::form::result).put(messages::form::separator);
  archive::render(m.text(), writer.error());
  m.abort();
}

}  // namespace tarvik::contract
