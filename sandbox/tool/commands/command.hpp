// One subcommand of `tarvik`: each command's file in this folder adds its subcommand to the
// parser and says how to run it; the other files hold what several commands share, one job
// each. dispatch.cpp parses and dispatches (main.cpp holds the table of commands).
//
// Exit status: 0 done; 1 the call aborted, a scenario did not match or gas went up;
// 2 bad input (nothing was changed); 3 the state could not be read or written.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tarvik::tool {

enum Status { kDone = 0, kFailed = 1, kBadInput = 2, kBroken = 3 };

// The options every subcommand takes (declared in global_options.cpp).
struct GlobalOptions {
  std::string state = ".tarvik/sandbox.db";
  bool state_given = false;             // by --state or TARVIK_STATE
  bool state_from_environment = false;  // by TARVIK_STATE alone
  bool json = false;
  std::string module;
  bool module_given = false;              // by --module
  std::string invoked_as;                 // argv[0]
  std::vector<std::string> command_line;  // argv, whole: a command carried on by another program
  std::string engine = "interp";
  double wait_seconds = 5;           // how long a writer waits for another one
  std::uint32_t max_memory_mib = 0;  // each module's linear memory limit; 0: wasm32's bound
  int wait_ms() const { return static_cast<int>(wait_seconds * 1000); }
};

struct Command {
  CLI::App* app = nullptr;
  std::function<int(const GlobalOptions&)> run;
  // False for a command that runs no module (it reads the state's records, or moves the
  // state): --module is refused there rather than ignored.
  bool takes_module = true;
};

// Each adds its subcommand to `parent`; the returned `run` reads the parsed arguments.
Command deploy_command(CLI::App& parent);
Command call_command(CLI::App& parent);
Command query_command(CLI::App& parent);
Command events_command(CLI::App& parent);
Command log_command(CLI::App& parent);
Command state_command(CLI::App& parent);
Command run_command(CLI::App& parent);
Command gas_command(CLI::App& parent);
Command hub_command(CLI::App& parent);
Command exports_command(CLI::App& parent);
Command snapshot_command(CLI::App& parent);
Command dump_command(CLI::App& parent);
Command load_command(CLI::App& parent);
Command batch_command(CLI::App& parent);
Command completion_command(CLI::App& parent);
Command profile_command(CLI::App& parent);
Command serve_command(CLI::App& parent);
Command coverage_command(CLI::App& parent);
Command contract_command(CLI::App& parent);
Command interface_command(CLI::App& parent);
Command encode_command(CLI::App& parent);
Command decode_command(CLI::App& parent);
// `tarvik --version`: the tool's version and the SHA-256 of the module it runs.
int print_version(const GlobalOptions& options);

}  // namespace tarvik::tool
