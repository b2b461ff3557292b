// The contracts of a session and who may call them. Every state uses the same three ids,
// each the ASCII bytes of its name followed by zeros, so they read back from hex at a glance:
//   substrate  7375627374726174650000..   the registry module
//   hub        6875620000..                the name registry that the module asks for "pool"
//   pool       706f6f6c0000..              the pool contract (a caller only; it has no code)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sandbox/src/sandbox.hpp"

namespace tarvik::tool {

using sandbox::ContractId;

ContractId named_id(std::string_view name);  // the name's bytes, zero-padded to 32
ContractId substrate_id();
ContractId hub_id();
ContractId pool_id();

// A caller as chosen with `--as`:
//   pool      the pool contract calls directly          chain [pool]
//   entry     the pool's transaction through the entry  chain [ENTRY_CONTRACT, pool]
//   external  an external account's transaction        chain [ENTRY_CONTRACT]
//   none      no calling contract                       chain []
//   hub, substrate, or 64 hex digits: that contract     chain [id]
struct Caller {
  std::string given;  // as given, for the call log
  sandbox::Origin origin;
};
std::optional<Caller> parse_caller(std::string_view given);
inline constexpr char kCallerChoices[] = "pool, entry, external, none, hub, substrate or 64 hex digits";

// "pool", "hub", ... for the ids above, else the hex id.
std::string contract_label(const ContractId& id);

}  // namespace tarvik::tool
