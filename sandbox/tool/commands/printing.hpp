// What subcommands print on standard output: a JSON answer, a call's record for people.
#pragma once

#include <string>

#include "sandbox/tool/json_codec.hpp"
#include "sandbox/tool/session.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {

void print_json(const Json& value);

// The contracts of a state (as `contracts_summary` gives them) as a table.
void print_contracts(const Json& contracts, std::ostream& out, const std::string& indent = "");

void print_call(const CallRecord& record, const Abbreviator& names, const Session& session, const std::string& path);

}  // namespace tarvik::tool
