/*
 * Turns the text by which a user names a contract, a caller or a set-up call into values the
 * sandbox works with, or into a message saying why it cannot. Ids are computed from names, so no
 * table of contracts is kept and an id is recognised by comparing it with the fixed ones. A
 * contract argument is parsed first for its path and id, and the module is read afterwards. A
 * parser that returns false may have filled part of its output.
 */
#include "sandbox/tool/contracts.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "sandbox/tool/text.hpp"

namespace tarvik::tool {

ContractId named_id(std::string_view name) {
  // These zeros are the padding: "hub" becomes 68 75 62 and 29 zero bytes. A name over 32 bytes is
  // cut, so names alike in their first 32 share an id.
  ContractId id{};
  std::memcpy(id.data(), name.data(), std::min(name.size(), id.size()));
  return id;
}

ContractId substrate_id() { return named_id(kRegistryName); }
ContractId hub_id() { return named_id("hub"); }
ContractId pool_id() { return named_id("pool"); }

std::optional<Caller> parse_caller(std::string_view given) {
  const ContractId entry = sandbox::entry_contract();
  // "none" leaves this untouched, with no calling contract in the chain.
  sandbox::Origin origin;
  if (given == "pool") {
    origin.chain = {pool_id()};
  } else if (given == "entry") {
    origin.chain = {entry, pool_id()};
  } else if (given == "external") {
    origin.chain = {entry};
  } else if (given == "none") {
  } else if (given == "hub") {
    origin.chain = {hub_id()};
  } else if (given == "substrate") {
    origin.chain = {substrate_id()};
  } else if (auto id = sandbox::parse_contract_id(given)) {
    origin.chain = {*id};
  } else {
    return std::nullopt;
  }
  return Caller{std::string(given), std::move(origin)};
}

std::string hub_name_problem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > kMaxHubName)
    return "the name has " + std::to_string(name.size()) + " bytes; at most " + std::to_string(kMaxHubName) +
           " are allowed";
  if (auto bad = first_non_utf8(name)) return "the name is not UTF-8 (byte " + std::to_string(*bad + 1) + ")";
  return "";
}

std::string contract_label(const ContractId& id) {
  if (id == substrate_id()) return kRegistryName;
  if (id == hub_id()) return "hub";
  if (id == pool_id()) return "pool";
  if (id == sandbox::entry_contract()) return "entry";
  return sandbox::to_hex(id);
}

bool parse_contract_file(std::string_view text, const std::string& where, ContractFile& out, Problem& problem) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos || equals + 1 == text.size())
    return fail(problem, where, "expected NAME=FILE.wasm or NAME@HEX64=FILE.wasm, got \"" + std::string(text) + "\"");
  std::string_view name = text.substr(0, equals);
  // The first '=' ends the name, so a path may itself hold '=' or '@'.
  out.path = std::string(text.substr(equals + 1));
  std::optional<ContractId> given_id;
  if (const auto at = name.find('@'); at != std::string_view::npos) {
    given_id = sandbox::parse_contract_id(name.substr(at + 1));
    if (!given_id)
      return fail(problem, where,
                  "the id after @ must be 64 hex digits, got \"" + std::string(name.substr(at + 1)) + "\"");
    name = name.substr(0, at);
  }
  // The limit of 32 equals the size of an id, so named_id never cuts such a name and different
  // names get different ids.
  const bool well_formed = !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  if (!well_formed)
    return fail(problem, where,
                "a contract's name is 1 to 32 letters, digits, '_' or '-', got \"" + std::string(name) + "\"");
  for (const char* reserved : {kRegistryName, "hub", "entry", "external", "none"})
    if (name == reserved)
      return fail(problem, where, "\"" + std::string(name) + "\" is taken by the tool (pick another name)");
  if (name == "pool" && given_id && *given_id != pool_id())
    return fail(problem, where,
                "pool keeps the pool's id " + sandbox::to_hex(pool_id()) +
                    "; deploy the contract under another name and register it with `tarvik hub pool <id>`");
  out.name = std::string(name);
  out.id = given_id.value_or(named_id(name));
  // The reserved words were refused by name above; this refuses their ids given in hex, such as
  // x@687562 followed by zeros, which is the hub's.
  if (out.id == substrate_id() || out.id == hub_id() || out.id == sandbox::entry_contract() ||
      (out.id == pool_id() && name != "pool"))
    return fail(problem, where, "the id " + sandbox::to_hex(out.id) + " is " + contract_label(out.id) + "'s");
  return true;
}

bool read_wasm_bytes(const std::string& path, const std::string& unreadable, Bytes& out, Problem& problem) {
  std::error_code ignored;
  // Opening a directory can succeed and only the read fail, so this is tested first. With the
  // error code the test does not throw, and a missing path goes on to the open below.
  if (std::filesystem::is_directory(path, ignored)) return fail(problem, path, "is a directory, not a wasm module");
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(problem, path, unreadable);
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (!file.eof() && file.fail()) return fail(problem, path, "cannot read the module");
  return true;
}

bool read_wasm_file(const std::string& path, const ContractId& id, const std::string& unreadable, Bytes& out,
                    Problem& problem) {
  if (!read_wasm_bytes(path, unreadable, out, problem)) return false;
  // This sandbox is dropped on return, so only the bytes in `out` remain from the trial.
  sandbox::Sandbox scratch;
  if (std::string failure = scratch.deploy_wasm(id, out); !failure.empty())
    return fail(problem, path, "not a usable wasm module: " + failure);
  return true;
}

bool parse_setup_call(std::string_view text, const std::string& where, SetupCall& out, Problem& problem) {
  out.given = std::string(text);
  const auto first = text.find(':');
  // In "pool:init:0a0b" the colons are at 4 and 9, so the export is the 9 - 4 - 1 = 4 characters
  // from 5. Without a second colon it runs to the end. The text must hold a colon, which
  // is_setup_call tests.
  const auto second = text.find(':', first + 1);
  out.contract = std::string(text.substr(0, first));
  out.export_name = std::string(text.substr(first + 1, second == std::string_view::npos ? second : second - first - 1));
  if (out.contract.empty() || out.export_name.empty())
    return fail(problem, where, "expected NAME:EXPORT or NAME:EXPORT:HEX, got \"" + out.given + "\"");
  // Cleared so that a reused `out` keeps no earlier argument when none is given.
  out.argument.clear();
  return second == std::string_view::npos ||
         decode_hex_bytes(Json(std::string(text.substr(second + 1))), where, out.argument, problem);
}

}  // namespace tarvik::tool
