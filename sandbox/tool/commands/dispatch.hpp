// The command line of a tarvik program, parsed and dispatched to one of its commands: the
// global options, --version, a misspelt command named, internal errors reported. `tarvik` runs
// it with every command; `tarvik-serve` (the explorer, a program of its own) with `serve`.
#pragma once

#include <vector>

#include "sandbox/tool/commands/command.hpp"

namespace tarvik::tool {

// Adds the program's subcommands to `app`.
using CommandTable = std::vector<Command> (*)(CLI::App& app);

// The exit status of the command that `argv` names.
int run_command_line(int argc, char** argv, CommandTable add_commands);

}  // namespace tarvik::tool
