// tarvik hub: list, register or remove the names the hub answers.
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/scenario.hpp"

namespace tarvik::tool {
namespace {

struct HubArgs {
  std::string name;
  bool name_given = false;  // also an empty one
  std::string id;
  bool remove = false;
};

// Listing and changing share one path: a change is made first, then the names are read from the
// session and printed, so the output shows the result. The arguments are checked before the state
// is opened, so a wrong command line never touches it.
int hub(const GlobalOptions& options, const HubArgs& args) {
  std::optional<ContractId> id;
  if (args.name_given)
    if (std::string problem = hub_name_problem(args.name); !problem.empty()) return bad_input("hub: " + problem);
  if (args.remove && args.name.empty()) return bad_input("hub --remove: name the hub name to remove");
  if (args.remove && !args.id.empty()) return bad_input("hub --remove: takes the name only, not an id");
  if (!args.name.empty() && !args.remove) {
    if (args.id.empty()) return bad_input("hub: give the id to register under \"" + args.name + "\", or --remove");
    // Held as JSON so that expand_names can replace a name such as $pool before decode reads the
    // id.
    Json given = args.id;
    Problem problem;
    tarvik::ContractId decoded{};
    if (!expand_names(given, builtin_names(), "id", problem) || !decode(given, "id", decoded, problem))
      return bad_input(problem);
    // Set only when registering. With --remove it stays empty, and set_hub_name receives no id.
    id = decoded;
  }
  std::string error;
  // The second argument is true only when a name is given, that is for a change; a plain listing
  // passes false.
  auto session = Session::open(options.state, !args.name.empty(), error, options.wait_ms());
  if (!session) return cannot_open(options.state, error);
  // Needs the open session, since the registered names are known only from there.
  if (args.remove && session->hub_names().count(args.name) == 0)
    return bad_input("hub --remove: no name \"" + args.name + "\" is registered at the hub");
  if (!args.name.empty() && !session->set_hub_name(args.name, id, error)) return broken(error);
  Json names = Json::object();
  for (const auto& [name, registered] : session->hub_names()) names[name] = sandbox::to_hex(registered);
  if (options.json) {
    print_json(names);
  } else {
    for (const auto& [name, registered] : names.items())
      std::cout << printable(std::cout, name) << "  " << registered.get<std::string>() << '\n';
    if (names.empty()) std::cout << "(no names registered at the hub)\n";
  }
  return kDone;
}

}  // namespace

Command hub_command(CLI::App& parent) {
  // CLI11 writes into these fields after this function has returned; the callback's copy of the
  // shared pointer keeps them alive until the command runs.
  auto args = std::make_shared<HubArgs>();
  auto* cmd = parent.add_subcommand("hub", "list, register or remove hub names");
  cmd->add_option("name", args->name, "the name to change");
  cmd->add_option("id", args->id, "the contract id to register (64 hex, or $pool, $hub, ...)");
  cmd->add_flag("--remove", args->remove, "remove the name");
  return {cmd,
          [args, cmd](const GlobalOptions& options) {
            // An empty name and no name both leave args->name empty. The count tells them apart,
            // so `tarvik hub ""` goes through the name check and not straight to the listing.
            args->name_given = cmd->get_option("name")->count() > 0;
            return hub(options, *args);
          },
          false};
}

}  // namespace tarvik::tool
