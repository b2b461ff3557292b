// The interface file that `encode` and `decode` run from: `--interface FILE`, by default the one
// beside the tool (the build writes it there).
#pragma once

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "sandbox/tool/interface_codec.hpp"

namespace tarvik::tool {

std::string default_interface();
// Adds `--interface FILE` to `command`, defaulting to `default_interface()`.
void add_interface_option(CLI::App& command, std::string& path);
std::unique_ptr<Interface> open_interface(const std::string& path, Problem& problem);

// Hex digits (an optional 0x, whitespace ignored), or "-" for them on standard input.
bool read_hex(const std::string& given, Bytes& out, Problem& problem);
// JSON text, "@file" or "-" for standard input; `$pool`, `$hub`, `$substrate` and `$entry`
// stand for those contracts' ids anywhere in it.
bool read_json_argument(const std::string& given, Json& out, Problem& problem);

}  // namespace tarvik::tool
