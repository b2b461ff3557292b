/*
 * Turns command line text into checked values: modules, contracts, setup calls, scenarios and call
 * requests. Most functions return false on the first failure and leave the place and reason in a
 * Problem for the caller to report. A call goes from read_request, which fetches the argument's
 * text and parses it, to build_request, which finds the contract and export and encodes the bytes.
 * Functions that fill a vector append to it and keep earlier items on failure, so callers should
 * drop the vector then.
 */
#include "sandbox/tool/commands/inputs.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sandbox/src/sandbox.hpp"
#include "sandbox/tool/contracts.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {

// Captures by copy, because the validator is used long after this call. CLI11 takes an empty
// string as success and any other text as the error message.
CLI::Validator number_check(const std::string& what, double min, std::optional<double> max, bool whole) {
  // With a minimum of 0 and no maximum, "a percentage" reads "a percentage of 0 or more".
  const std::string range = max ? "from " + decimal_text(min) + " to " + decimal_text(*max)
                                : (min == 0 ? "of 0 or more" : "of " + decimal_text(min) + " or more");
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        double value = 0;
        const char* end = text.data() + text.size();
        auto [stop, error] = std::from_chars(text.data(), end, value);
        // The number must use up the whole text: "5x" stops at the x and is refused. "nan" parses
        // but fails the comparison with min. The digits test is needed beside the range, since
        // "4e3" is a number within 1 to 4096 but not written as a whole one.
        const bool fits = !text.empty() && error == std::errc() && stop == end && value >= min &&
                          (!max || value <= *max) &&
                          (!whole || text.find_first_not_of("0123456789") == std::string::npos);
        return fits ? std::string() : "expected " + what + " " + range + ", got " + text;
      },
      what + " " + range);
}

// Prefers a module lying beside the running executable, found through Linux's /proc link, to the
// path set at build time.
std::string default_module() {
  std::error_code ignored;
  auto beside = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "tarvik_substrate.wasm";
  // If the link cannot be read, the path is a bare file name; testing the error first keeps a file
  // of that name in the working directory from being picked up.
  if (!ignored && std::filesystem::exists(beside)) return beside.string();
  return TARVIK_DEFAULT_MODULE;
}

bool read_module_bytes(const std::string& path, Bytes& out, Problem& problem) {
  return read_wasm_bytes(path, "cannot read the module (build it with `cmake --build build`, or pass --module)", out,
                         problem);
}

bool read_module(const std::string& path, Bytes& out, Problem& problem) {
  return read_wasm_file(path, substrate_id(),
                        "cannot read the module (build it with `cmake --build build`, or pass --module)", out, problem);
}

bool read_contracts(const std::vector<std::string>& given, const std::string& where, std::vector<ContractFile>& out,
                    Problem& problem) {
  for (const std::string& text : given) {
    ContractFile contract_file;
    if (!parse_contract_file(text, where, contract_file, problem) ||
        !read_wasm_file(contract_file.path, contract_file.id, "cannot read the module", contract_file.module, problem))
      return false;
    // Compares with everything already in `out`. When both name and id clash, the message speaks
    // of the name.
    for (const ContractFile& earlier : out)
      if (earlier.name == contract_file.name || earlier.id == contract_file.id)
        return fail(problem, where,
                    contract_file.name + " and " + earlier.name + " would have the same " +
                        (earlier.name == contract_file.name ? "name" : "id"));
    out.push_back(std::move(contract_file));
  }
  return true;
}

// Compares contents and not paths, so a copy of the deployed module under another name is
// accepted.
bool check_deployed_module(const GlobalOptions& options, const Session& session, const std::string& command,
                           Problem& problem) {
  if (!options.module_given) return true;
  std::ifstream file(options.module, std::ios::binary);
  const Bytes given((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Reading through stream buffer iterators does not set the stream's end or fail flags, so `file`
  // is false here only if opening failed. That case gets the same refusal as differing bytes.
  if (file && given == session.module()) return true;
  return fail(problem, "--module",
              "`tarvik " + command + "` runs the module deployed in " + options.state + ", not " + options.module +
                  " (deploy that one with `tarvik --module " + options.module +
                  " deploy --reset`, or leave --module out)");
}

bool read_setups(const std::vector<std::string>& given, const std::string& where, std::vector<SetupCall>& out,
                 Problem& problem) {
  for (const std::string& text : given) {
    SetupCall setup;
    if (!parse_setup_call(text, where, setup, problem)) return false;
    out.push_back(std::move(setup));
  }
  return true;
}

namespace {

// The text of an argument given on the command line: itself, "@file" or "-" for standard input.
bool argument_text(const std::string& given, std::string& text, std::string& source, Problem& problem) {
  text = given;
  source = "argument";
  // Neither form can be mistaken for JSON: no JSON text starts with "@", and a lone "-" is not a
  // value.
  if (given != "-" && !given.starts_with("@")) return true;
  std::stringstream content;
  if (given == "-") {
    content << std::cin.rdbuf();
  } else {
    source = given.substr(1);
    std::ifstream file(source, std::ios::binary);
    if (!file) return fail(problem, source, "cannot read the file");
    content << file.rdbuf();
  }
  // An empty file or empty input gives empty text, which read_request treats as no argument.
  text = content.str();
  return true;
}

}  // namespace

// Ends with argument_bytes holding what the call passes. The registry's exports have known types,
// so their JSON is encoded here; other contracts take hex or nothing.
bool build_request(const Session& session, const std::string& contract, const std::string& export_name,
                   const Json* argument, const std::string* hex, const std::map<std::string, Json>& names,
                   CallRequest& request, Problem& problem) {
  // Clears what an earlier use of the same object left, since some fields are set only on some of
  // the paths below.
  request = CallRequest{};
  request.export_name = export_name;
  if (!contract.empty()) {
    const ContractInfo* target = session.find_contract(contract);
    if (target == nullptr) return fail(problem, "to", session.no_such_contract(contract));
    request.contract = target->name;
  }
  if (hex != nullptr && argument != nullptr)
    return fail(problem, "hex", "give the argument either as JSON or as hex bytes, not both");
  if (request.contract == kRegistryName) {
    // Looked up even when hex is given, so a misspelt registry export is refused either way. For
    // other contracts the export's name is not checked here.
    request.entry = find_export(export_name);
    if (request.entry == nullptr) return fail(problem, "", unknown_export(export_name));
    if (hex == nullptr) {
      if (argument == nullptr && request.entry->takes_argument)
        return fail(
            problem, "argument",
            "missing: " + std::string(request.entry->name) + " takes " + type_label(request.entry->argument_type));
      // An export that takes no argument is given JSON null, which still goes through the encoder.
      request.argument = argument != nullptr ? *argument : Json();
      return expand_names(request.argument, names, "argument", problem) &&
             request.entry->encode_argument(request.argument, "argument", request.argument_bytes, problem);
    }
  } else if (argument != nullptr) {
    return fail(problem, "argument",
                request.contract + " has no argument forms the tool knows: give its argument's bytes as hex");
  }
  // Reached with hex for either kind of contract, or with no argument for one other than the
  // registry; then the bytes stay as the reset left them.
  if (hex != nullptr && !decode_hex_bytes(Json(*hex), "hex", request.argument_bytes, problem)) return false;
  request.argument = hex_form(request.argument_bytes);
  return true;
}

bool read_request(const Session& session, const std::string& contract, const std::string& export_name,
                  const std::string& argument, const std::string* hex, const std::map<std::string, Json>& names,
                  CallRequest& request, Problem& problem) {
  std::string text, source;
  Json json;
  if (!argument_text(argument, text, source, problem)) return false;
  if (!text.empty() && !parse_json(text, source, json, problem)) return false;
  // The command line's own names for the places.
  if (build_request(session, contract, export_name, text.empty() ? nullptr : &json, hex, names, request, problem))
    return true;
  // build_request names the fields of a batch request; here "to" and "hex" were options.
  // "argument" is positional and keeps its name.
  if (problem.where == "to" || problem.where == "hex") problem.where = "--" + problem.where;
  return false;
}

bool load_all(const std::vector<std::string>& files, std::vector<Scenario>& scenarios, Problem& problem) {
  for (const std::string& file : files) {
    Scenario scenario;
    if (!load_scenario(file, scenario, problem)) return false;
    scenarios.push_back(std::move(scenario));
  }
  return true;
}

bool snapshot_scenarios(const std::string& snapshot_path, const std::vector<std::string>& listed,
                        std::vector<std::string>& files, Problem& problem) {
  // For "ci/gas.json" listing "../s/a.json" the path is "ci/../s/a.json". A snapshot named without
  // a folder gives an empty one, so its paths are taken from the working directory.
  const auto folder = std::filesystem::path(snapshot_path).parent_path();
  for (const std::string& file : listed) {
    const std::string path = (folder / file).string();
    // With an error code, a path that cannot be examined is reported as missing instead of
    // throwing.
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored))
      return fail(problem, snapshot_path,
                  "lists the scenario " + file + ", which is taken relative to the snapshot's own folder: " + path +
                      " does not exist (copy the scenarios with the snapshot, or name scenario files after it)");
    files.push_back(path);
  }
  return true;
}

}  // namespace tarvik::tool
