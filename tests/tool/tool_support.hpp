// Shared by the tool's tests: the module, temporary state files, and running `tarvik`.
#pragma once

#include <string>
#include <vector>

#include "sandbox/tool/session.hpp"

namespace tarvik::tool::testing {

const Bytes& module_bytes();

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// A fresh initialised state at `path` (":memory:" for a throw-away one).
std::unique_ptr<Session> fresh_session(const std::string& path = ":memory:");

// Calls `name` with `argument` (JSON, "$pool" and friends allowed); the call must reach the module.
CallRecord call(Session& session, const std::string& name, const Json& argument = nullptr,
                const std::string& as = "pool");

// The module built from wat/<name>.wat (in tool_tests only: test_module.cpp).
std::string test_module(const std::string& name);

struct ToolRun {
  int status = -1;  // -1: it did not exit (killed by a signal, or after the time it was given)
  std::string out, err;
};
// Runs the built `tarvik` with `args` and `input` on standard input; with `unprivileged`, as the
// user nobody when the tests run as root (so that file permissions apply). A run that has not
// ended after `seconds` is killed: a hang fails its test instead of stopping the suite.
ToolRun run_tool(const std::vector<std::string>& args, bool unprivileged = false, const std::string& input = "",
                 int seconds = 300);
// Runs the built `tarvik` with a terminal (a pseudo-terminal) as its standard input, output and
// error: `out` is what the terminal showed, both streams together, each line ending in '\n'.
ToolRun run_tool_on_terminal(const std::vector<std::string>& args, int seconds = 300);
inline ToolRun run_tool_with_input(const std::vector<std::string>& args, const std::string& input) {
  return run_tool(args, false, input);
}

// Everything a state file holds, as one comparable text.
std::string fingerprint(const std::string& path);

Json external(char fill);            // {"external": "<fill x 386>"}
std::string provisioner(char fill);  // 386 hex digits

}  // namespace tarvik::tool::testing
