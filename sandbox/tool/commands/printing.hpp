// What subcommands print on standard output: a JSON answer, a call's record for people.
#pragma once

#include <string>

#include "sandbox/tool/json_codec.hpp"
#include "sandbox/tool/session.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {

// The answer of a --json command: one JSON document on standard output.
void print_json(const Json& value);
// Whether an answer is out already (so that a failure after it adds no second document); a
// command that writes its JSON itself (batch) says so with `mark_json_answered`.
bool json_answered();
void mark_json_answered();

// The contracts of a state (as `contracts_summary` gives them) as a table.
void print_contracts(const Json& contracts, std::ostream& out, const std::string& indent = "");

void print_call(const CallRecord& record, const Abbreviator& names, const Session& session, const std::string& path);

}  // namespace tarvik::tool
