/*
 * Finds and opens the interface file, and turns command-line arguments into bytes or JSON. The
 * default path is settled when the option is added, and parsing may then overwrite it before the
 * file is opened. Hex and JSON arguments share one reader for standard input, but only JSON
 * arguments can name a file with "@". Failures reach the caller as a false or null result, with
 * the reason in `Problem`.
 */
#include "sandbox/tool/commands/interface_file.hpp"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sandbox/src/sandbox.hpp"
#include "sandbox/tool/scenario.hpp"

namespace tarvik::tool {

std::string default_interface() {
  std::error_code ignored;
  auto beside =
      std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "tarvik_substrate.interface.json";
  // If the link can't be read, `ignored` is set and the built-in path is used, as it is when no
  // file lies beside the tool.
  if (!ignored && std::filesystem::exists(beside)) return beside.string();
  return TARVIK_DEFAULT_INTERFACE;
}

void add_interface_option(CLI::App& command, std::string& path) {
  path = default_interface();
  command.add_option("--interface", path, "the interface file to run from (default: the one beside the tool)");
}

std::unique_ptr<Interface> open_interface(const std::string& path, Problem& problem) {
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) {
    fail(problem, path, "no interface file here (the build writes one beside the tool; or pass --interface FILE)");
    return nullptr;
  }
  return Interface::load(path, problem);
}

namespace {
// Anything but "-" loses its first character, so callers must pass a path with its "@" in front.
bool read_all(const std::string& given, std::string& text, Problem& problem) {
  std::stringstream content;
  if (given == "-") {
    content << std::cin.rdbuf();
  } else {
    std::ifstream file(given.substr(1), std::ios::binary);
    if (!file) return fail(problem, given.substr(1), "cannot read the file");
    content << file.rdbuf();
  }
  text = content.str();
  return true;
}
}  // namespace

bool read_hex(const std::string& given, Bytes& out, Problem& problem) {
  std::string text = given;
  if (given == "-" && !read_all(given, text, problem)) return false;
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  // Whitespace is gone by now, and only a lower-case prefix is dropped. The length check then
  // counts digits alone: 0xabc is refused as 3 digits.
  if (digits.starts_with("0x")) digits.erase(0, 2);
  const std::string where = given == "-" ? "standard input" : "bytes";
  if (digits.size() % 2 != 0)
    return fail(problem, where, "expected hex digits, two per byte, got " + std::to_string(digits.size()));
  out.clear();
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    int high = sandbox::hex_digit(digits[i]), low = sandbox::hex_digit(digits[i + 1]);
    // Positions count from 0 in the cleaned digits: "0x12 3g" becomes 123g, and g is reported at
    // position 3.
    if (high < 0 || low < 0)
      return fail(problem, where,
                  "invalid hex digit '" + std::string(1, digits[high < 0 ? i : i + 1]) + "' at position " +
                      std::to_string(high < 0 ? i : i + 1));
    // The digits a5 give 10 << 4 | 5 = 165. Empty input never gets here and yields no bytes, with
    // success.
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return true;
}

bool read_json_argument(const std::string& given, Json& out, Problem& problem) {
  std::string text = given, source = "argument";
  if (given == "-" || given.starts_with("@")) {
    if (!read_all(given, text, problem)) return false;
    source = given == "-" ? "standard input" : given.substr(1);
  }
  return parse_json(text, source, out, problem) && expand_names(out, builtin_names(), "argument", problem);
}

}  // namespace tarvik::tool
