// The options every subcommand takes, declared once: the parser, the footer of each
// subcommand's help, the scan for a misspelt command and the completion script all read
// this table.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "sandbox/tool/commands/command.hpp"

namespace tarvik::tool {

struct GlobalOption {
  const char* name;     // "--state"
  const char* value;    // what follows it ("PATH"), nullptr for a flag
  const char* choices;  // the values it takes, for completion ("aot interp"), or nullptr
  const char* help;     // in `tarvik --help`
  const char* summary;  // in the footer of each subcommand's help
  CLI::Option* (*add)(CLI::App& app, const GlobalOption& option, GlobalOptions& options);
};

std::span<const GlobalOption> global_options();

// Adds every global option to `app`, bound to `options`.
void add_global_options(CLI::App& app, GlobalOptions& options);
// "Global options (before or after the command):" and a line for each.
std::string global_options_footer();
// Whether `word` is a global option followed by its value.
bool takes_value(std::string_view word);

}  // namespace tarvik::tool
