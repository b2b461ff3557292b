// tarvik contract add | list: the wasm contracts deployed beside the registry. `add` deploys
// one into an existing state (with its set-up exports, all or nothing); `list` shows every
// contract with its id, module hash, sizes and exports.
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/inputs.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/state_summary.hpp"

namespace tarvik::tool {
namespace {

// Lists the contracts of a state or adds one to it, depending on the action word. Both paths open
// a session on the state, but only adding opens it for writing and waits for another writer.
// Adding checks the set-up calls, the caller and the contract file first, then hands everything to
// the session in a single call, so a mistake in the input is reported before the state is touched.
struct ContractArgs {
  bool names = false;
  std::string action;
  std::string contract_file;
  std::vector<std::string> inits;
  std::string as = "pool";
};

int list(const GlobalOptions& options, bool names) {
  std::string error;
  auto session = Session::open(options.state, false, error);
  if (!session) return cannot_open(options.state, error);
  const Json contracts = contracts_summary(*session);
  if (names) {
    // One bare name a line, which the bash completion script reads to offer values for --to and
    // --source. Entries of kind "caller" are left out, and --names takes precedence over --json.
    for (const Json& contract : contracts)
      if (contract["kind"] != "caller") std::cout << contract["name"].get<std::string>() << '\n';
  } else if (options.json)
    print_json(contracts);
  else
    print_contracts(contracts, std::cout);
  return kDone;
}

int add(const GlobalOptions& options, const ContractArgs& args) {
  Problem problem;
  std::vector<ContractFile> contract_files;
  std::vector<SetupCall> setups;
  // Checks the shape of each --init first, so that a malformed one is answered with the expected
  // form before any file is read.
  for (const std::string& value : args.inits)
    if (!is_setup_call(value))
      return bad_input("--init: expected NAME:EXPORT or NAME:EXPORT:HEX, got \"" + value + "\"");
  // The caller is parsed from its text alone, since no session is open yet to look names up in.
  auto caller = parse_caller(args.as);
  if (!caller)
    return bad_input(std::string("--as: unknown caller \"") + args.as + "\" (expected " + kCallerChoices + ")");
  // The reader takes a list, so the one file is wrapped in braces; front() below relies on this
  // having succeeded.
  if (!read_contracts({args.contract_file}, "contract add", contract_files, problem) ||
      !read_setups(args.inits, "--init", setups, problem))
    return bad_input(problem);
  std::string error;
  auto session = Session::open(options.state, true, error, options.wait_ms());
  if (!session) return cannot_open(options.state, error);
  // add_contract sets the kind of failure beside the error text, and refused_deployment chooses
  // the exit status from the two.
  DeployFailure failure = DeployFailure::None;
  if (!session->add_contract(contract_files.front(), setups, *caller, error, failure))
    return refused_deployment(failure, error);
  const ContractFile& contract_file = contract_files.front();
  if (options.json) {
    print_json({{"state", options.state},
                {"name", contract_file.name},
                {"id", sandbox::to_hex(contract_file.id)},
                {"module", contract_file.path},
                {"setups", args.inits}});
    return kDone;
  }
  std::cout << "added " << contract_file.name << " (" << sandbox::to_hex(contract_file.id) << ") from "
            << contract_file.path << " to " << options.state << '\n';
  // Reached only after add_contract succeeded, and set-ups are all or nothing, so each one named
  // here did run.
  for (const std::string& setup : args.inits) std::cout << "  set-up " << setup << " ran\n";
  return kDone;
}

}  // namespace

Command contract_command(CLI::App& parent) {
  auto args = std::make_shared<ContractArgs>();
  auto* cmd = parent.add_subcommand("contract", "add a wasm contract to a state, or list its contracts");
  cmd->add_option("action", args->action, "add or list")->required()->check(CLI::IsMember({"add", "list"}));
  cmd->add_option("contract", args->contract_file, "add: NAME=FILE.wasm or NAME@HEX64=FILE.wasm");
  cmd->add_option("--init", args->inits, "add: run NAME:EXPORT[:HEX] once deployed (repeatable; all or nothing)");
  cmd->add_option("--as", args->as, "add: the caller of the set-up exports");
  cmd->add_flag("--names", args->names, "list: the names only, one a line");
  return {cmd, [args](const GlobalOptions& options) {
            // The parser admits only add and list, so whatever is not list is add. The contract
            // option cannot be marked required because list refuses it; each action therefore
            // checks it here.
            if (args->action == "list") {
              if (!args->contract_file.empty() || !args->inits.empty())
                return bad_input("contract list: takes no contract or --init");
              return list(options, args->names);
            }
            if (args->contract_file.empty()) return bad_input("contract add: name the contract, NAME=FILE.wasm");
            return add(options, *args);
          }};
}

}  // namespace tarvik::tool
