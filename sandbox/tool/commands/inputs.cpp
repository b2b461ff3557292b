#include "sandbox/tool/commands/inputs.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sandbox/src/sandbox.hpp"
#include "sandbox/tool/contracts.hpp"

namespace tarvik::tool {

std::string default_module() {
  std::error_code ignored;
  auto beside = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "tarvik_substrate.wasm";
  if (!ignored && std::filesystem::exists(beside)) return beside.string();
  return TARVIK_DEFAULT_MODULE;
}

bool read_module(const std::string& path, Bytes& out, Problem& problem) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) return fail(problem, path, "is a directory, not a wasm module");
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return fail(problem, path, "cannot read the module (build it with `cmake --build build`, or pass --module)");
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (!file.eof() && file.fail()) return fail(problem, path, "cannot read the module");
  // A module that does not load is the user's file, not a broken state: say so up front.
  sandbox::Sandbox scratch;
  if (std::string failure = scratch.deploy_wasm(substrate_id(), out); !failure.empty())
    return fail(problem, path, "not a usable wasm module: " + failure);
  return true;
}

bool read_argument(const std::string& given, const ExportEntry& entry, const std::map<std::string, Json>& names,
                   Json& json, Bytes& bytes, Problem& problem) {
  std::string text = given, source = "argument";
  if (given == "-" || given.starts_with("@")) {
    std::stringstream content;
    if (given == "-") {
      content << std::cin.rdbuf();
    } else {
      source = given.substr(1);
      std::ifstream file(source, std::ios::binary);
      if (!file) return fail(problem, source, "cannot read the file");
      content << file.rdbuf();
    }
    text = content.str();
  }
  if (text.empty()) {
    if (entry.takes_argument)
      return fail(problem, "argument",
                  "missing: " + std::string(entry.name) + " takes " + type_label(entry.argument_type));
    json = nullptr;
  } else if (!parse_json(text, source, json, problem)) {
    return false;
  }
  return expand_names(json, names, "argument", problem) && entry.encode_argument(json, "argument", bytes, problem);
}

bool load_all(const std::vector<std::string>& files, std::vector<Scenario>& scenarios, Problem& problem) {
  for (const std::string& file : files) {
    Scenario scenario;
    if (!load_scenario(file, scenario, problem)) return false;
    scenarios.push_back(std::move(scenario));
  }
  return true;
}

}  // namespace tarvik::tool
