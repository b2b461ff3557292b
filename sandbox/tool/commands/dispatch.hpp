// The command line of a tarvik program, parsed and dispatched to one of its commands: the
// global options, --version, a misspelt command named, internal errors reported. `tarvik` runs
// it with every command; `tarvik-serve` (the explorer, a program of its own) with `serve`.
#pragma once

#include <span>

#include "sandbox/tool/commands/command.hpp"

namespace tarvik::tool {

// A subcommand of a program: its name, and what adds it to the parser (under that name).
struct CommandEntry {
  const char* name;
  Command (*add)(CLI::App& parent);
};

// The exit status of the command that `argv` names, one of `table` (in the order of the help).
int run_command_line(int argc, char** argv, std::span<const CommandEntry> table);

}  // namespace tarvik::tool
