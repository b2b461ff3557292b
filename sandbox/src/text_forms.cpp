// Contract ids and outcomes as text.
#include "archive/src/text.hpp"
#include "core/src/host_abi.hpp"
#include "sandbox/src/sandbox.hpp"

namespace tarvik::sandbox {

// Turns ids and engine kinds into text and back, and outcomes into text only. The parsers accept
// whole, exact input or return nullopt, never a partly filled value.
ContractId entry_contract() {
  ContractId id{};
  id[0] = host_abi::kEntryContractFirstByte;
  return id;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length must match exactly, so a "0x" prefix or surrounding space is refused. Either letter
// case is taken: "a5" and "A5" both give 10 * 16 + 5 = 165.
std::optional<ContractId> parse_contract_id(std::string_view hex) {
  ContractId id{};
  if (hex.size() != 2 * id.size()) return std::nullopt;
  for (std::size_t i = 0; i < id.size(); ++i) {
    int high = hex_digit(hex[2 * i]);
    int low = hex_digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return id;
}

// The high half of each byte comes first, the order parse_contract_id reads back.
std::string to_hex(const std::uint8_t* data, std::size_t size) {
  std::string text(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = archive::kHexDigits[data[i] >> 4];
    text[2 * i + 1] = archive::kHexDigits[data[i] & 0xF];
  }
  return text;
}

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok:
      return "Ok";
    case Outcome::Panic:
      return "Panic";
    case Outcome::OutOfGas:
      return "OutOfGas";
    case Outcome::DoesNotExist:
      return "DoesNotExist";
  }
  // Reached only by a value outside the four enumerators, such as a cast integer.
  return "Unknown";
}

std::optional<EngineKind> parse_engine(std::string_view name) {
  if (name == "interp") return EngineKind::Interp;
  if (name == "aot") return EngineKind::Aot;
  return std::nullopt;
}

// These spellings must match those parse_engine compares with.
std::string_view engine_name(EngineKind kind) { return kind == EngineKind::Aot ? "aot" : "interp"; }

}  // namespace tarvik::sandbox
