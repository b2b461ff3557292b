// tarvik: the registry module in the sandbox, from the command line. The subcommands live in
// commands/, one file each; commands/dispatch.cpp parses and dispatches.
#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/dispatch.hpp"

namespace {

using namespace tarvik::tool;

// In the order of `tarvik --help`.
constexpr CommandEntry kCommands[] = {{"deploy", deploy_command},
                                      {"call", call_command},
                                      {"query", query_command},
                                      {"events", events_command},
                                      {"log", log_command},
                                      {"state", state_command},
                                      {"run", run_command},
                                      {"gas", gas_command},
                                      {"hub", hub_command},
                                      {"exports", exports_command},
                                      {"snapshot", snapshot_command},
                                      {"dump", dump_command},
                                      {"load", load_command},
                                      {"batch", batch_command},
                                      {"completion", completion_command},
                                      {"profile", profile_command},
                                      {"serve", serve_command},
                                      {"coverage", coverage_command},
                                      {"contract", contract_command},
                                      {"interface", interface_command},
                                      {"encode", encode_command},
                                      {"decode", decode_command}};

}  // namespace

// The table has internal linkage, so the dispatcher can get it only through this argument; a new
// subcommand needs its own entry there, as defining its function adds nothing to the table. Being
// constexpr at namespace scope, the table outlives the call, so references into it stay valid
// throughout. The returned int becomes the process's exit status, of which a POSIX shell sees just
// the low eight bits: 256 would read as 0, success. Nothing is caught here, so an exception
// leaving the dispatcher ends in std::terminate instead of an exit status.
int main(int argc, char** argv) { return run_command_line(argc, argv, kCommands); }
