#include "sandbox/src/natives.hpp"

#include <cstring>

namespace tarvik::sandbox {

namespace {

constexpr std::size_t kRootSize = 8;
constexpr std::uint8_t kLastInlineLength = 7;

std::uint32_t read_u32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}

NativeAnswer panic_with(std::string_view message) {
  NativeAnswer answer;
  answer.outcome = Outcome::Panic;
  answer.data.assign(message.begin(), message.end());
  return answer;
}

}  // namespace

std::optional<std::string> decode_archived_string(const Bytes& argument) {
  if (argument.size() < kRootSize) return std::nullopt;
  std::size_t root = argument.size() - kRootSize;
  const std::uint8_t* root_bytes = argument.data() + root;
  if (root_bytes[7] <= kLastInlineLength) {
    return std::string(reinterpret_cast<const char*>(root_bytes), root_bytes[7]);
  }
  std::uint32_t length = read_u32(root_bytes);
  auto offset = static_cast<std::int32_t>(read_u32(root_bytes + 4));
  std::int64_t start = static_cast<std::int64_t>(root) + offset;
  if (start < 0 || static_cast<std::uint64_t>(start) > argument.size() ||
      length > argument.size() - static_cast<std::uint64_t>(start)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(argument.data()) + start, length);
}

Bytes archived_optional_id(const std::optional<ContractId>& id) {
  Bytes answer(1 + 32, 0);
  if (id) {
    answer[0] = 1;
    std::memcpy(answer.data() + 1, id->data(), id->size());
  }
  return answer;
}

void HubContract::register_name(std::string name, const ContractId& id) { names_[std::move(name)] = id; }

NativeAnswer HubContract::call(NativeHost&, std::string_view function, const Bytes& argument) {
  if (function != "contract") {
    NativeAnswer answer;
    answer.outcome = Outcome::DoesNotExist;
    return answer;
  }
  std::optional<std::string> name = decode_archived_string(argument);
  if (!name) return panic_with("[hub] the argument should be an archived string");
  auto found = names_.find(*name);
  NativeAnswer answer;
  answer.data = archived_optional_id(found == names_.end() ? std::nullopt : std::optional<ContractId>(found->second));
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
