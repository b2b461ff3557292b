// tarvik serve: the explorer of the state in the browser. The HTTP server, and the TLS,
// crypto and compression libraries the HTTP library links, are a program of their own,
// `tarvik-serve` beside this one (never looked up on PATH): loading them cost every other
// command about a third of its processor time, in the dynamic loader. This command hands the
// whole command line on to it, in the same process (same id, same output, same signals).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/serve_options.hpp"

namespace tarvik::tool {
namespace {

int start_server(const GlobalOptions& options) {
  std::error_code failed;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", failed);
  const std::string server = (self.parent_path() / "tarvik-serve").string();
  if (failed || access(server.c_str(), X_OK) != 0) {
    return broken(
        "serve: the explorer's server " + server +
        " is missing beside the tool (build or install both: `cmake --build build`, `cmake --install build`)");
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(server.c_str()));
  for (std::size_t i = 1; i < options.command_line.size(); ++i)
    argv.push_back(const_cast<char*>(options.command_line[i].c_str()));
  argv.push_back(nullptr);
  std::cout.flush();
  std::cerr.flush();
  execv(server.c_str(), argv.data());
  return broken("serve: cannot start " + server + ": " + std::strerror(errno));
}

}  // namespace

Command serve_command(CLI::App& parent) {
  auto args = std::make_shared<ServeArgs>();  // parsed here for the help and the checks; tarvik-serve reads them again
  return {add_serve_command(parent, *args), [args](const GlobalOptions& options) { return start_server(options); }};
}

}  // namespace tarvik::tool
