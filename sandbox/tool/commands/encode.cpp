// tarvik encode: a JSON value as the registry archives it, in hex: an export's argument (or,
// with --result, its result), or a value of any type of the interface (--type). Runs from the
// interface file alone, so it serves a registry deployed anywhere.
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/interface_file.hpp"
#include "sandbox/tool/commands/printing.hpp"

namespace tarvik::tool {
namespace {

struct EncodeArgs {
  std::vector<std::string> values;  // EXPORT JSON, or JSON with --type (the ones given)
  std::string type;
  bool result = false;
  std::string interface;
};

int encode_command_run(const GlobalOptions& options, const EncodeArgs& args) {
  Problem problem;
  auto interface = open_interface(args.interface, problem);
  if (!interface) return bad_input(problem);
  const InterfaceType* type = nullptr;
  std::string json_text;
  if (!args.type.empty()) {
    if (args.values.size() != 1 || args.result) return bad_input("encode --type NAME takes one JSON value");
    type = interface->find_type(args.type);
    if (type == nullptr) return bad_input("--type: no type \"" + args.type + "\" in " + args.interface);
    json_text = args.values[0];
  } else {
    if (args.values.size() != 2) return bad_input("encode takes an export and its JSON value (or --type NAME JSON)");
    const Interface::Export* entry = interface->find_export(args.values[0]);
    if (entry == nullptr) return bad_input("unknown export \"" + args.values[0] + "\" in " + args.interface);
    type = args.result ? entry->result : entry->argument;
    json_text = args.values[1];
  }
  Json value;
  Bytes bytes;
  if (!read_json_argument(json_text, value, problem) || !encode_value(*type, value, "argument", bytes, problem))
    return bad_input(problem);
  const std::string hex = to_hex(bytes.data(), bytes.size());
  if (options.json)
    print_json({{"type", type->name}, {"length", bytes.size()}, {"hex", hex}});
  else
    std::cout << hex << '\n';
  return kDone;
}

}  // namespace

Command encode_command(CLI::App& parent) {
  auto args = std::make_shared<EncodeArgs>();
  auto* cmd = parent.add_subcommand("encode", "a JSON value as archived bytes, in hex (from the interface file)");
  // Two single positionals (a list option would take a JSON array apart).
  auto first = std::make_shared<std::string>(), second = std::make_shared<std::string>();
  cmd->add_option("export", *first, "the export (or, with --type, the JSON value)");
  cmd->add_option("json", *second, "the JSON value: text, @file or -");
  cmd->add_option("--type", args->type, "a type of the interface instead of an export's argument");
  cmd->add_flag("--result", args->result, "the export's result instead of its argument");
  add_interface_option(*cmd, args->interface);
  return {cmd, [cmd, args, first, second](const GlobalOptions& options) {
            args->values.clear();
            if (cmd->count("export") != 0) args->values.push_back(*first);
            if (cmd->count("json") != 0) args->values.push_back(*second);
            return encode_command_run(options, *args);
          }};
}

}  // namespace tarvik::tool
