// tarvik exports: the module's exports with their argument and result forms.
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/printing.hpp"

namespace tarvik::tool {
namespace {

int list_exports(const GlobalOptions& options, const std::string& name) {
  Json out = Json::array();
  for (const ExportEntry& entry : exports()) {
    if (!name.empty() && entry.name != name) continue;
    out.push_back(export_json(entry));
  }
  if (out.empty()) return bad_input("unknown export \"" + name + "\"");
  if (options.json) {
    print_json(out);
    return kDone;
  }
  Table table({"export", "kind", "argument", "result"});
  for (const Json& e : out) table.add({e["name"], e["kind"], e["argument"], e["result"]});
  table.print(std::cout);
  if (!name.empty()) std::cout << "\nexample argument: " << compact(out[0]["example"]) << '\n';
  return kDone;
}

}  // namespace

Command exports_command(CLI::App& parent) {
  auto name = std::make_shared<std::string>();
  auto* cmd = parent.add_subcommand("exports", "the module's exports with their argument and result forms");
  cmd->add_option("name", *name, "show one export with an example argument");
  return {cmd, [name](const GlobalOptions& options) { return list_exports(options, *name); }};
}

}  // namespace tarvik::tool
