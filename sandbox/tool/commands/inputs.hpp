// Reading what the command line names: the module, a call's argument, scenario files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/exports.hpp"
#include "sandbox/tool/json_codec.hpp"
#include "sandbox/tool/scenario.hpp"
#include "sandbox/tool/session.hpp"

namespace tarvik::tool {

// A check of a number given to an option, before CLI11 converts it: at least `min`, at most
// `max` when there is one, a whole number when `whole`. The message names the range as people
// write it: "--wait: expected seconds from 0 to 3600, got -1".
CLI::Validator number_check(const std::string& what, double min, std::optional<double> max, bool whole = false);

std::string default_module();
// The module's bytes, and whether it deploys (a module that does not is refused here).
bool read_module(const std::string& path, Bytes& out, Problem& problem);
// Its bytes only, for what needs no running module (the version's hash).
bool read_module_bytes(const std::string& path, Bytes& out, Problem& problem);
// `--contract NAME=FILE` values: parsed, each module read and checked; names and ids distinct.
bool read_contracts(const std::vector<std::string>& given, const std::string& where, std::vector<ContractFile>& out,
                    Problem& problem);
// `--init NAME:EXPORT[:HEX]` values.
bool read_setups(const std::vector<std::string>& given, const std::string& where, std::vector<SetupCall>& out,
                 Problem& problem);

// For a command that runs the module deployed in the state (call, query, batch, state,
// profile of a call): a --module with other bytes is refused, since it would not run.
bool check_deployed_module(const GlobalOptions& options, const Session& session, const std::string& command,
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

// The scenario files a gas snapshot lists, each taken relative to the snapshot's folder; one
// that is not there is named with where it was looked for (a copied snapshot finds none).
bool snapshot_scenarios(const std::string& snapshot_path, const std::vector<std::string>& listed,
                        std::vector<std::string>& files, Problem& problem);

}  // namespace tarvik::tool
