// tarvik: the registry module in the sandbox, from the command line. The subcommands live in
// commands/, one file each; commands/dispatch.cpp parses and dispatches.
#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/dispatch.hpp"

namespace {

std::vector<tarvik::tool::Command> every_command(CLI::App& app) {
  using namespace tarvik::tool;
  return {deploy_command(app), call_command(app),     query_command(app),      events_command(app),
          log_command(app),    state_command(app),    run_command(app),        gas_command(app),
          hub_command(app),    exports_command(app),  snapshot_command(app),   dump_command(app),
          load_command(app),   batch_command(app),    completion_command(app), profile_command(app),
          serve_command(app),  coverage_command(app), contract_command(app),   interface_command(app),
          encode_command(app), decode_command(app)};
}

}  // namespace

int main(int argc, char** argv) { return tarvik::tool::run_command_line(argc, argv, every_command); }
