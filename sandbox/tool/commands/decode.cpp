// tarvik decode: archived bytes (hex) as JSON: an export's result (or, with --argument, its
// argument), an event payload under its topic (--event), or a value of any type (--type).
// The bytes are validated first; invalid ones are refused with the validator's own rendering
// of the error, addresses counted from the module's buffer as the module counts them. Runs
// from the interface file alone, so it serves a registry deployed anywhere.
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/interface_file.hpp"
#include "sandbox/tool/commands/printing.hpp"

namespace tarvik::tool {
namespace {

struct DecodeArgs {
  std::vector<std::string> values;  // EXPORT HEX, or HEX with --event/--type (the ones given)
  std::string event, type;
  bool argument = false;
  std::string interface;
};

int decode_command_run(const DecodeArgs& args) {
  Problem problem;
  auto interface = open_interface(args.interface, problem);
  if (!interface) return bad_input(problem);
  if (!args.event.empty() && !args.type.empty()) return bad_input("decode takes --event or --type, not both");
  const bool named = !args.event.empty() || !args.type.empty();
  if (args.values.size() != (named ? 1u : 2u))
    return bad_input(named ? "decode --event TOPIC / --type NAME takes the bytes in hex"
                           : "decode takes an export and the bytes in hex (or --event TOPIC HEX, --type NAME HEX)");
  if (named && args.argument) return bad_input("--argument goes with an export");
  Bytes bytes;
  if (!read_hex(args.values.back(), bytes, problem)) return bad_input(problem);

  Json out;
  std::string error;
  const std::uint32_t base = interface->buffer_address();
  if (!args.event.empty()) {
    if (!decode_event_payload(*interface, args.event, bytes, base, out, error))
      return bad_input("--event " + args.event + ": " + error);
    print_json(out);
    return kDone;
  }
  const InterfaceType* type = nullptr;
  if (!args.type.empty()) {
    type = interface->find_type(args.type);
    if (type == nullptr) return bad_input("--type: no type \"" + args.type + "\" in " + args.interface);
  } else {
    const Interface::Export* entry = interface->find_export(args.values[0]);
    if (entry == nullptr) return bad_input("unknown export \"" + args.values[0] + "\" in " + args.interface);
    type = args.argument ? entry->argument : entry->result;
  }
  if (!decode_value(*type, bytes, base, out, error)) return bad_input("not a valid " + type->name + ": " + error);
  print_json(out);
  return kDone;
}

}  // namespace

Command decode_command(CLI::App& parent) {
  auto args = std::make_shared<DecodeArgs>();
  auto* cmd = parent.add_subcommand("decode", "archived bytes (hex) as JSON, validated (from the interface file)");
  auto first = std::make_shared<std::string>(), second = std::make_shared<std::string>();
  cmd->add_option("export", *first, "the export (or, with --event or --type, the bytes)");
  cmd->add_option("hex", *second, "the bytes in hex, or - for them on standard input");
  cmd->add_flag("--argument", args->argument, "the export's argument instead of its result");
  cmd->add_option("--event", args->event, "an event payload under this topic");
  cmd->add_option("--type", args->type, "a value of this type of the interface");
  add_interface_option(*cmd, args->interface);
  return {cmd, [cmd, args, first, second](const GlobalOptions&) {
            args->values.clear();
            if (cmd->count("export") != 0) args->values.push_back(*first);
            if (cmd->count("hex") != 0) args->values.push_back(*second);
            return decode_command_run(*args);
          }};
}

}  // namespace tarvik::tool
