// Reading what the command line names: the module, a call's argument, scenario files.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sandbox/tool/exports.hpp"
#include "sandbox/tool/json_codec.hpp"
#include "sandbox/tool/scenario.hpp"
#include "sandbox/tool/session.hpp"

namespace tarvik::tool {

std::string default_module();
bool read_module(const std::string& path, Bytes& out, Problem& problem);
// `--contract NAME=FILE` values: parsed, each module read and checked; names and ids distinct.
bool read_contracts(const std::vector<std::string>& given, const std::string& where, std::vector<ContractSpec>& out,
                    Problem& problem);
// `--init NAME:EXPORT[:HEX]` values.
bool read_setups(const std::vector<std::string>& given, const std::string& where, std::vector<SetupCall>& out,
                 Problem& problem);

// The call that `EXPORT [ARGUMENT] [--hex HEX] [--to NAME]` names: an export of the registry
// (`contract` empty) with its JSON argument or its argument's bytes, or any export of another
// contract of the session with its argument's bytes (`hex` null: none).
bool read_request(const Session& session, const std::string& contract, const std::string& export_name,
                  const std::string& argument, const std::string* hex, const std::map<std::string, Json>& names,
                  CallRequest& request, Problem& problem);

// The same from a JSON argument (null: none given), as a batch request gives it; problems name
// "to", "hex" and "argument".
bool build_request(const Session& session, const std::string& contract, const std::string& export_name,
                   const Json* argument, const std::string* hex, const std::map<std::string, Json>& names,
                   CallRequest& request, Problem& problem);

bool load_all(const std::vector<std::string>& files, std::vector<Scenario>& scenarios, Problem& problem);

}  // namespace tarvik::tool
