#include "sandbox/tool/commands/dispatch.hpp"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/global_options.hpp"
#include "sandbox/tool/commands/inputs.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {
namespace {

// CLI11 only says "a subcommand is required" for a misspelt one: name it.
int unknown_command(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (takes_value(word)) {
      ++i;
      continue;
    }
    if (word.starts_with("-")) continue;
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == word;
    if (known) return kDone;
    std::string names;
    for (const CLI::App* sub : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
    return bad_input("unknown command \"" + std::string(word) + "\" (expected one of " + names + ")");
  }
  return kDone;
}

// Whether `option` is on the command line (alone or as `option=value`): `tarvik --version`
// needs no subcommand, and a --state from TARVIK_STATE is told from one given.
bool on_command_line(int argc, char** argv, std::string_view option) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == option || (word.starts_with(option) && word.size() > option.size() && word[option.size()] == '='))
      return true;
  }
  return false;
}

// The entry of the subcommand that the command line names, when only it is needed: not for
// the tool's own help (a help option before the command), the completion script, or a missing
// or misspelt command, which list them all.
const CommandEntry* named_command(int argc, char** argv, std::span<const CommandEntry> table) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "-h" || word == "--help") return nullptr;
    if (takes_value(word)) {
      ++i;
      continue;
    }
    if (word.starts_with("-")) continue;
    for (const CommandEntry& entry : table)
      if (word == entry.name) return word == "completion" ? nullptr : &entry;
    return nullptr;
  }
  return nullptr;
}

int main_with(int argc, char** argv, std::span<const CommandEntry> table) {
  guard_terminal_output();
  report_errors_as_json(on_command_line(argc, argv, "--json"));
  GlobalOptions options;
  options.module = default_module();
  CLI::App app{"tarvik: the registry module in the sandbox, with persistent state"};
  app.require_subcommand(1);
  app.fallthrough();  // the global options also after the subcommand
  add_global_options(app, options);

  // Only the named subcommand is added, when that is enough: adding all of them, with their
  // options and checks, took a tenth of a short command's instructions (1.4 M of 13 M of a warm
  // `query` on the compiled engine, under callgrind).
  const CommandEntry* named = named_command(argc, argv, table);
  std::vector<Command> commands;
  for (const CommandEntry& entry : table) {
    if (named != nullptr && &entry != named) continue;
    commands.push_back(entry.add(app));
    if (commands.back().app->get_name() != entry.name)
      throw std::logic_error("the command table names " + std::string(entry.name) + " for `" +
                             commands.back().app->get_name() + "`");
  }
  bool version = false;
  app.add_flag("--version", version, "the tool's version and the module's SHA-256");

  for (const Command& command : commands) command.app->footer(global_options_footer());

  if (int status = unknown_command(app, argc, argv); status != kDone) return status;
  try {
    app.require_subcommand(on_command_line(argc, argv, "--version") ? 0 : 1);
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help
    return bad_input(error.what());
  }
  Session::use_engine(*sandbox::parse_engine(options.engine));
  if (options.max_memory_mib != 0) Session::use_max_memory(options.max_memory_mib);
  const bool state_on_line = on_command_line(argc, argv, "--state");
  options.state_given = state_on_line || std::getenv("TARVIK_STATE") != nullptr;
  options.state_from_environment = options.state_given && !state_on_line;
  options.module_given = app.get_option("--module")->count() > 0;
  options.invoked_as = argv[0];
  options.command_line.assign(argv, argv + argc);
  if (options.state.empty()) return bad_input("--state: the path is empty (name a file, or leave --state out)");
  if (version) return print_version(options);
  for (const Command& command : commands) {
    if (!command.app->parsed()) continue;
    if (options.module_given && !command.takes_module)
      return bad_input("--module: `tarvik " + command.app->get_name() +
                       "` runs no module (it works on the state's records); leave --module out");
    return command.run(options);
  }
  return kBadInput;
}

}  // namespace

int run_command_line(int argc, char** argv, std::span<const CommandEntry> table) {
  try {
    return main_with(argc, argv, table);
  } catch (const std::exception& error) {
    return report_error(kBroken, std::string("internal error: ") + error.what());
  }
}

}  // namespace tarvik::tool
