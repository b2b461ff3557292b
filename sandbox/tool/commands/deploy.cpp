// tarvik deploy: a new state with the hub, the module and its init, and the user's contracts
// beside them with their set-up exports.
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/inputs.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/commands/state_file.hpp"

namespace tarvik::tool {
namespace {

// The option parser writes into these members long after deploy_command has returned, and deploy
// reads them once parsing is over. The numbers and names stay as text here, so that malformed ones
// are reported as a Problem under their option's name.
struct DeployArgs {
  std::vector<std::string> inits;  // the registry's hub id, and NAME:EXPORT[:HEX] set-ups
  std::vector<std::string> contracts;
  bool no_init = false;
  bool reset = false;
  std::string as = "pool";
  std::string gas_limit;  // of the registry's init
};

// The registry's init and the set-ups among the --init values.
bool read_inits(const DeployArgs& args, DeployOptions& options, Problem& problem) {
  // One option carries two kinds of value. With `--init $hub --init pool:setup`, the first becomes
  // the hub id and the second goes to the set-ups, which keep their command-line order.
  std::vector<std::string> setups;
  std::optional<std::string> hub;
  for (const std::string& value : args.inits) {
    if (is_setup_call(value)) {
      setups.push_back(value);
    } else if (hub) {
      // A second hub id is refused even when it equals the first.
      return fail(problem, "--init", "the registry's hub id is given twice (" + *hub + ", " + value + ")");
    } else {
      hub = value;
    }
  }
  // Only an explicit hub id contradicts --no-init; set-ups may still be given with it.
  if (hub && args.no_init) return fail(problem, "--no-init", "contradicts --init " + *hub);
  if (!args.no_init) {
    // The default takes the same path as a typed id: expand_names rewrites the value in place,
    // then decode turns it into a ContractId. With --no-init, options.init stays empty, which
    // later shows as null in the JSON and as "init did not run" in the text.
    Json init = hub.value_or("$hub");
    tarvik::ContractId id{};
    if (!expand_names(init, builtin_names(), "--init", problem) || !decode(init, "--init", id, problem)) return false;
    options.init = id;
  }
  return read_setups(setups, "--init", options.setups, problem);
}

// Every argument is checked before Session::create, the step that makes the state, so a mistyped
// option is reported without a deployment having begun.
int deploy(const GlobalOptions& options, const DeployArgs& args) {
  Problem problem;
  if (std::string unusable = Store::unusable(options.state); !unusable.empty()) return bad_input(unusable);
  Bytes module;
  if (!read_module(options.module, module, problem)) return bad_input(problem);
  DeployOptions deploy_options;
  deploy_options.init_caller = args.as;
  deploy_options.replace = args.reset;
  // The parsed caller is dropped, as this only checks the spelling; init_caller keeps the text.
  if (!parse_caller(args.as))
    return bad_input(std::string("--as: unknown caller \"") + args.as + "\" (expected " + kCallerChoices + ")");
  if (!read_inits(args, deploy_options, problem) ||
      !read_contracts(args.contracts, "--contract", deploy_options.contracts, problem))
    return bad_input(problem);
  // Without --gas-limit the text is empty and init_gas_limit keeps the default it was constructed
  // with.
  if (!args.gas_limit.empty() &&
      !decode_u64(Json(args.gas_limit), "--gas-limit", UINT64_MAX, deploy_options.init_gas_limit, problem))
    return bad_input(problem);
  // Asked last, once all other input has proved valid, and only with --reset.
  if (args.reset && !may_replace(options.state, "--reset", problem)) return bad_input(problem);
  std::string error;
  // Set by create beside the message, so that refused_deployment can tell refused input from an
  // aborted set-up and from a broken state by exit status.
  DeployFailure failure = DeployFailure::None;
  auto session = Session::create(options.state, module, deploy_options, error, &failure);
  if (!session) return refused_deployment(failure, error);
  Json contracts = Json::array();
  for (const ContractFile& contract_file : deploy_options.contracts)
    contracts.push_back(
        {{"name", contract_file.name}, {"id", sandbox::to_hex(contract_file.id)}, {"module", contract_file.path}});
  Json setups = Json::array();
  for (const SetupCall& setup : deploy_options.setups) setups.push_back(setup.given);
  // Built for both output forms, because the table below takes its ids from this document.
  Json out = {{"state", options.state},
              {"module", options.module},
              {"substrate", sandbox::to_hex(substrate_id())},
              {"hub", sandbox::to_hex(hub_id())},
              {"pool", sandbox::to_hex(pool_id())},
              {"init", deploy_options.init ? Json(sandbox::to_hex(*deploy_options.init)) : Json()},
              {"contracts", contracts},
              {"setups", setups}};
  // Under --json the document is the whole answer, so the text below must not follow it.
  if (options.json) {
    print_json(out);
    return kDone;
  }
  std::cout << "deployed " << options.module << " into " << options.state << '\n';
  // When the pool was given code, it is listed by the loop over the contracts; the fixed row is
  // left out then, or the pool would appear twice.
  const bool pool_has_code = session->find_contract("pool") != nullptr;
  Table table({"contract", "id", "role"});
  table.add({kRegistryName, out["substrate"], "the registry module"});
  table.add({"hub", out["hub"], "answers \"contract\" with the id registered under a name"});
  if (!pool_has_code)
    table.add({"pool", out["pool"], "registered at the hub as \"pool\"; the only accepted mutator (no code)"});
  for (const ContractFile& contract_file : deploy_options.contracts)
    table.add({contract_file.name, sandbox::to_hex(contract_file.id),
               contract_file.name == "pool" ? "registered at the hub as \"pool\": " + contract_file.path
                                            : contract_file.path});
  table.print(std::cout, "  ");
  if (deploy_options.init)
    std::cout << "  init ran as " << args.as << " with the hub id " << Abbreviator().show(out["init"]) << '\n';
  else
    std::cout << "  init did not run (--no-init)\n";
  for (const SetupCall& setup : deploy_options.setups) std::cout << "  set-up " << setup.given << " ran\n";
  return kDone;
}

}  // namespace

Command deploy_command(CLI::App& parent) {
  // Shared with the returned callback, which keeps alive the members that the options below are
  // bound to until the command has run.
  auto args = std::make_shared<DeployArgs>();
  auto* cmd = parent.add_subcommand(
      "deploy", "create a state: the hub with \"pool\" registered, the module, its init, and your contracts");
  cmd->add_option("--init", args->inits,
                  "hub id handed to the registry's init (default $hub); NAME:EXPORT[:HEX] runs a contract's set-up "
                  "export (repeatable; any abort undoes the whole deployment)");
  cmd->add_option("--contract", args->contracts,
                  "deploy a wasm contract beside the registry: NAME=FILE.wasm or NAME@HEX64=FILE.wasm (repeatable; "
                  "pool=FILE gives the pool its code)");
  cmd->add_flag("--no-init", args->no_init, "leave the registry uninitialised");
  cmd->add_flag("--reset", args->reset, "replace an existing state");
  cmd->add_option("--as", args->as, "caller of init and of the set-up exports");
  cmd->add_option("--gas-limit", args->gas_limit,
                  "gas limit of the registry's init (default " + group_digits(kDefaultGasLimit) + ")");
  return {cmd, [args](const GlobalOptions& options) { return deploy(options, *args); }};
}

}  // namespace tarvik::tool
