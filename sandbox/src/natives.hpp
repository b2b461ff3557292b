// Native contracts for local sessions and tests: the hub, which maps names to contract ids,
// and fault injectors that answer every function the same way.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/src/sandbox.hpp"

namespace tarvik::sandbox {

// Function "contract": the argument is an archived string, the answer an archived optional
// ContractId (33 bytes: tag 1 and the id when the name is registered, 33 zero bytes when not).
// Other functions do not exist. An argument that is not an archived string panics.
class HubContract : public NativeContract {
 public:
  void register_name(std::string name, const ContractId& id);
  NativeAnswer call(NativeHost& host, std::string_view function, const Bytes& argument) override;

 private:
  // Each name with its answer, archived once when it is registered.
  std::map<std::string, Bytes, std::less<>> answers_;
  // The argument (an archived name) asked last and its answer (null: none): a contract asks
  // for the same name on every call, and comparing its bytes is a fraction of reading and
  // looking it up.
  Bytes last_argument_;
  const Bytes* last_answer_ = nullptr;
};

// The archived string whose 8-byte root ends `argument`: inline when the root's last byte is
// at most 7 (that byte is the length, the text starts the root), otherwise out of line (u32
// length, then an i32 offset from the root's own position). Nullopt when the text would lie
// outside the argument.
std::optional<std::string> decode_archived_string(const Bytes& argument);
// The same text where it lies in `argument` (no copy).
std::optional<std::string_view> archived_string_in(const Bytes& argument);
// The hub's answer for `id`.
Bytes archived_optional_id(const std::optional<ContractId>& id);

class PanickingContract : public NativeContract {
 public:
  explicit PanickingContract(std::string message) : message_(std::move(message)) {}
  NativeAnswer call(NativeHost& host, std::string_view function, const Bytes& argument) override;

 private:
  std::string message_;
};

class OutOfGasContract : public NativeContract {
 public:
  NativeAnswer call(NativeHost& host, std::string_view function, const Bytes& argument) override;
};

// Returns `code` verbatim from `c`, with `data` copied into the caller's buffer.
class RawCodeContract : public NativeContract {
 public:
  explicit RawCodeContract(std::int32_t code, Bytes data = {}) : code_(code), data_(std::move(data)) {}
  NativeAnswer call(NativeHost& host, std::string_view function, const Bytes& argument) override;

 private:
  std::int32_t code_;
  Bytes data_;
};

// Succeeds with `answer`, whatever its length (a wasm caller gets what fits and the true length).
class FixedAnswerContract : public NativeContract {
 public:
  explicit FixedAnswerContract(Bytes answer) : answer_(std::move(answer)) {}
  NativeAnswer call(NativeHost& host, std::string_view function, const Bytes& argument) override;

 private:
  Bytes answer_;
};

}  // namespace tarvik::sandbox
