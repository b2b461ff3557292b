// How a subcommand fails: the message on standard error, the exit status as its value.
#pragma once

#include <string>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/json_codec.hpp"
#include "sandbox/tool/session.hpp"

namespace tarvik::tool {

// The message, for a failure with exit status `status`: on standard error, and under --json
// also as the command's one JSON document, {"error": message, "exit": status}, unless it has
// answered already. `details`, lines composed for people (a scenario's mismatch), follow the
// message, and are the document's "details".
int report_error(int status, const std::string& message, const std::string& details = "");
// Set once by main when --json is on the command line (before parsing: a parse error is one).
void report_errors_as_json(bool json);
int bad_input(const std::string& message);
int bad_input(const Problem& problem);
int broken(const std::string& message);
// Opening a state fails as bad input when the file is missing or not a regular file (or one
// beside it is not), as broken otherwise: the status, and the message reported with it.
int open_failure_status(const std::string& path);
int cannot_open(const std::string& path, const std::string& message);
// A deployment that did not happen: bad input, a set-up that aborted (1) or the state (3).
int refused_deployment(DeployFailure failure, const std::string& message);

}  // namespace tarvik::tool
