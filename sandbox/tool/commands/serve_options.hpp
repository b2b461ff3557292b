// The command line of `tarvik serve`, declared once: `tarvik` parses it (its help, its checks)
// and hands the whole command line on to `tarvik-serve`, which parses it again and serves.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace tarvik::tool {

struct ServeArgs {
  std::string host = "127.0.0.1";
  int port = 7300;
  std::string gas_snapshot;
};

inline CLI::App* add_serve_command(CLI::App& parent, ServeArgs& args) {
  auto* cmd = parent.add_subcommand("serve", "a read-only explorer of the state in the browser (127.0.0.1)");
  cmd->add_option("--port", args.port, "the port to listen on (default 7300; 0: any free port)");
  cmd->add_option("--host", args.host,
                  "the address to listen on (default 127.0.0.1; another one serves the state to whoever reaches it)");
  cmd->add_option("--gas-snapshot", args.gas_snapshot, "a gas snapshot to diff the call log's gas against")
      ->check(CLI::ExistingFile);
  return cmd;
}

}  // namespace tarvik::tool
