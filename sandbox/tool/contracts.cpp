#include "sandbox/tool/contracts.hpp"

#include <cstring>

namespace tarvik::tool {

ContractId named_id(std::string_view name) {
  ContractId id{};
  std::memcpy(id.data(), name.data(), std::min(name.size(), id.size()));
  return id;
}

ContractId substrate_id() { return named_id("substrate"); }
ContractId hub_id() { return named_id("hub"); }
ContractId pool_id() { return named_id("pool"); }

std::optional<Caller> parse_caller(std::string_view given) {
  const ContractId entry = sandbox::entry_contract();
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

std::string contract_label(const ContractId& id) {
  if (id == substrate_id()) return "substrate";
  if (id == hub_id()) return "hub";
  if (id == pool_id()) return "pool";
  if (id == sandbox::entry_contract()) return "entry";
  return sandbox::to_hex(id);
}

}  // namespace tarvik::tool
