// What subcommands print on standard output: a JSON answer, a call's record for people.
#pragma once

#include <string>

#include "sandbox/tool/json_codec.hpp"
#include "sandbox/tool/session.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {

void print_json(const Json& value);

void print_call(const CallRecord& record, const Abbreviator& names, const Session& session, const std::string& path);

}  // namespace tarvik::tool
