// The contracts of a session and who may call them. Every state has the registry and the hub,
// and a pool id; each id is the ASCII bytes of its name followed by zeros, so they read back
// from hex at a glance:
//   substrate  7375627374726174650000..   the registry module
//   hub        6875620000..                the name registry that the module asks for "pool"
//   pool       706f6f6c0000..              the pool contract: a caller only, unless a module is
//                                          deployed under that name
// Beside them, any wasm contract may be deployed under a name of its own (`deploy --contract`,
// `contract add`), its id made from its name the same way or given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sandbox/src/sandbox.hpp"
#include "sandbox/tool/json_codec.hpp"

namespace tarvik::tool {

using sandbox::ContractId;

ContractId named_id(std::string_view name);  // the name's bytes, zero-padded to 32
ContractId substrate_id();
ContractId hub_id();
ContractId pool_id();

inline constexpr char kRegistryName[] = "substrate";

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

// A name registered at the hub: 1 to 64 bytes of UTF-8 (it is shown in tables, and kept in the
// call log as JSON, which holds nothing else exactly). Why `name` is not one, or "".
inline constexpr std::size_t kMaxHubName = 64;
std::string hub_name_problem(std::string_view name);

// "pool", "hub", ... for the ids above, else the hex id.
std::string contract_label(const ContractId& id);

// A wasm contract to deploy beside the registry, as `--contract NAME=FILE` or
// `NAME@HEX64=FILE` names it (the module is read afterwards).
struct ContractFile {
  std::string name;
  ContractId id{};
  std::string path;
  Bytes module;
};
// Names are 1 to 32 letters, digits, '_' or '-', and none of the words `--as` and `--to` give a
// meaning of their own (substrate, hub, entry, external, none). "pool" keeps the pool's id.
bool parse_contract_file(std::string_view text, const std::string& where, ContractFile& out, Problem& problem);

// Reads a module file and checks it by deploying it under `id` in a scratch sandbox: a module
// that does not load is the user's file, not a broken state, so that is said up front.
// `unreadable` says what to do when the file cannot be read.
bool read_wasm_file(const std::string& path, const ContractId& id, const std::string& unreadable, Bytes& out,
                    Problem& problem);
// The file's bytes only, unchecked (for what needs no running module, such as the version's hash).
bool read_wasm_bytes(const std::string& path, const std::string& unreadable, Bytes& out, Problem& problem);

// A set-up export run at deployment, as `--init NAME:EXPORT[:HEX]` names it.
struct SetupCall {
  std::string given;  // as written, for messages
  std::string contract;
  std::string export_name;
  Bytes argument;
};
// Whether `text` has the set-up form (a colon) rather than being the registry's hub id.
inline bool is_setup_call(std::string_view text) { return text.find(':') != std::string_view::npos; }
bool parse_setup_call(std::string_view text, const std::string& where, SetupCall& out, Problem& problem);

}  // namespace tarvik::tool
