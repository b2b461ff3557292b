// tarvik exports: the exports of the module (--module, by default the registry beside the tool)
// with their argument and result forms from the export table. An export the table does not know
// has no forms; one of the table's that the module lacks is named as missing.
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/inputs.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/profile.hpp"

namespace tarvik::tool {
namespace {

int list_exports(const GlobalOptions& options, const std::string& name) {
  // The module's own exports; without --module, a registry that is not built yet leaves the
  // table alone to go by.
  Bytes module;
  Problem problem;
  std::optional<std::vector<std::string>> exported;
  if (read_module(options.module, module, problem)) {
    exported.emplace();
    for (const ExportedFunction& function : exported_functions(module)) exported->push_back(function.name);
  } else if (options.module_given) {
    return bad_input(problem);
  }
  auto in_module = [&](std::string_view export_name) {
    return !exported || std::find(exported->begin(), exported->end(), export_name) != exported->end();
  };
  Json out = Json::array();
  std::vector<std::string> missing;
  for (const ExportEntry& entry : exports()) {
    if (!name.empty() && entry.name != name) continue;
    Json entry_answer = export_json(entry);
    entry_answer["in_module"] = in_module(entry.name);
    out.push_back(entry_answer);
    if (!in_module(entry.name)) missing.emplace_back(entry.name);
  }
  for (const std::string& other : exported.value_or(std::vector<std::string>{}))
    if (find_export(other) == nullptr && (name.empty() || other == name))
      out.push_back({{"name", other},
                     {"kind", "unknown"},
                     {"argument", nullptr},
                     {"result", nullptr},
                     {"example", nullptr},
                     {"in_module", true}});
  if (out.empty()) return bad_input(unknown_export(name));
  if (options.json) {
    print_json(out);
    return kDone;
  }
  Table table({"export", "kind", "argument", "result"});
  for (const Json& e : out) {
    if (!e["in_module"]) continue;
    const bool known = e["kind"] != "unknown";
    table.add({e["name"], e["kind"], known ? e["argument"] : "?", known ? e["result"] : "?"});
  }
  table.print(std::cout);
  if (out.size() > missing.size() &&
      std::any_of(out.begin(), out.end(), [](const Json& e) { return e["kind"] == "unknown"; }))
    std::cout << "(\"unknown\": not in the registry's export table, so the tool knows no JSON form for it)\n";
  if (!missing.empty())
    std::cout << options.module << " does not export " << some_of(missing, 5)
              << (missing.size() > 5 ? " of the registry's exports (--json lists them all)" : "") << '\n';
  if (!name.empty() && out[0]["kind"] != "unknown")
    std::cout << "\nexample argument: " << compact(out[0]["example"]) << '\n';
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
