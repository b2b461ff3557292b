// Reading what the command line names: the module, a call's argument, scenario files.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sandbox/tool/exports.hpp"
#include "sandbox/tool/json_codec.hpp"
#include "sandbox/tool/scenario.hpp"

namespace tarvik::tool {

std::string default_module();
bool read_module(const std::string& path, Bytes& out, Problem& problem);

// An argument given on the command line: JSON text, "@file" or "-" for standard input.
// `$name`s stand for the values in `names`.
bool read_argument(const std::string& given, const ExportEntry& entry, const std::map<std::string, Json>& names,
                   Json& json, Bytes& bytes, Problem& problem);

bool load_all(const std::vector<std::string>& files, std::vector<Scenario>& scenarios, Problem& problem);

}  // namespace tarvik::tool
