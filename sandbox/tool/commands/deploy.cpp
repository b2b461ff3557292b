// tarvik deploy: a new state with the hub, the module and its init.
#include <filesystem>
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/inputs.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/commands/state_file.hpp"

namespace tarvik::tool {
namespace {

struct DeployArgs {
  std::string init = "$hub";
  bool no_init = false;
  bool reset = false;
  std::string as = "pool";
};

int deploy(const GlobalOptions& options, const DeployArgs& args) {
  Problem problem;
  Bytes module;
  if (!read_module(options.module, module, problem)) return bad_input(problem);
  DeployOptions deploy_options;
  deploy_options.init_caller = args.as;
  if (!parse_caller(args.as))
    return bad_input(std::string("--as: unknown caller \"") + args.as + "\" (expected " + kCallerChoices + ")");
  if (!args.no_init) {
    Json init = args.init;
    tarvik::ContractId hub{};
    if (!expand_names(init, builtin_names(), "--init", problem) || !decode(init, "--init", hub, problem))
      return bad_input(problem);
    deploy_options.init = hub;
  }
  if (args.reset && !remove_state(options.state, "--reset", problem)) return bad_input(problem);
  std::string error;
  auto session = Session::create(options.state, module, deploy_options, error);
  if (!session) return std::filesystem::exists(options.state) ? bad_input(error) : broken(error);
  Json out = {{"state", options.state},
              {"module", options.module},
              {"substrate", sandbox::to_hex(substrate_id())},
              {"hub", sandbox::to_hex(hub_id())},
              {"pool", sandbox::to_hex(pool_id())},
              {"init", deploy_options.init ? Json(sandbox::to_hex(*deploy_options.init)) : Json()}};
  if (options.json) {
    print_json(out);
  } else {
    std::cout << "deployed " << options.module << " into " << options.state << '\n';
    Table table({"contract", "id", "role"});
    table.add({"substrate", out["substrate"], "the registry module"});
    table.add({"hub", out["hub"], "answers \"contract\" with the id registered under a name"});
    table.add({"pool", out["pool"], "registered at the hub as \"pool\"; the only accepted mutator"});
    table.print(std::cout, "  ");
    std::cout << (deploy_options.init ? "  init ran with the hub id\n" : "  init did not run (--no-init)\n");
  }
  return kDone;
}

}  // namespace

Command deploy_command(CLI::App& parent) {
  auto args = std::make_shared<DeployArgs>();
  auto* cmd = parent.add_subcommand("deploy", "create a state: the hub with \"pool\" registered, the module, its init");
  auto* init = cmd->add_option("--init", args->init, "hub id handed to init (default $hub)");
  cmd->add_flag("--no-init", args->no_init, "leave the module uninitialised")->excludes(init);
  cmd->add_flag("--reset", args->reset, "replace an existing state");
  cmd->add_option("--as", args->as, "caller of init");
  return {cmd, [args](const GlobalOptions& options) { return deploy(options, *args); }};
}

}  // namespace tarvik::tool
