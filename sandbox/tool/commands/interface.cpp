// tarvik interface: the registry's interface file for the module (`--module`, by default the
// one beside the tool), on standard output or into a file.
#include <fstream>
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/inputs.hpp"
#include "sandbox/tool/interface.hpp"

namespace tarvik::tool {
namespace {

// A module that can't be read or described ends as bad input before any output is touched, so an
// interface file already there stays as it was.
int write_interface(const GlobalOptions& options, const std::string& output) {
  Bytes module;
  Problem problem;
  if (!read_module(options.module, module, problem)) return bad_input(problem);
  Json interface;
  if (!describe_interface(module, interface, problem))
    return bad_input(problem.where.empty() ? problem : Problem{options.module, problem.what});
  const std::string text = interface_text(interface);
  if (output.empty() || output == "-") {
    std::cout << text;
    return kDone;
  }
  // The text goes to a sibling first and is then renamed over the target, for example
  // out.json.partial to out.json, so a reader of the target doesn't see it half written. An empty
  // path or "-" has returned above.
  const std::string partial = output + ".partial";
  {
    // The inner scope closes the stream before the rename.
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    if (!(file << text) || !file.flush()) return broken(output + ": cannot write the interface file");
  }
  if (std::rename(partial.c_str(), output.c_str()) != 0) return broken(output + ": cannot write the interface file");
  return kDone;
}

}  // namespace

Command interface_command(CLI::App& parent) {
  // CLI11 fills the string during parsing, after this function has returned. The returned handler
  // shares ownership, which keeps the string alive until it is read.
  auto output = std::make_shared<std::string>();
  auto* cmd =
      parent.add_subcommand("interface", "the registry's interface file for the module (see docs/interface.md)");
  cmd->add_option("--output,-o", *output, "write it to this file instead of standard output");
  return {cmd, [output](const GlobalOptions& options) { return write_interface(options, *output); }};
}

}  // namespace tarvik::tool
