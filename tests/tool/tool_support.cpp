/*
 * Runs the built tool as a child process or drives a session in-process, and turns what a state
 * file holds into text that tests can compare. The two process runners share one shape: fork,
 * exec, collect the output, then poll for the exit and kill a child that overstays. One passes
 * input and output through files in a temporary directory, the other through a pseudo-terminal.
 * In-process calls need a session first, and report trouble as test failures while still returning
 * a value.
 */
#include "tests/tool/tool_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "sandbox/tool/scenario.hpp"

namespace tarvik::tool::testing {

const Bytes& module_bytes() {
  // The file is read once, on the first call; later calls return a reference to the same bytes,
  // which live until the program ends.
  static const Bytes bytes = [] {
    std::ifstream file(TARVIK_MODULE_PATH, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvik-test-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so the pattern must be a mutable string.
  // If it fails, dir_ stays empty and the destructor removes nothing.
  dir_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::unique_ptr<Session> fresh_session(const std::string& path) {
  DeployOptions options;
  options.init = hub_id();
  std::string error;
  auto session = Session::create(path, module_bytes(), options, error);
  EXPECT_TRUE(session) << error;
  return session;
}

CallRecord call(Session& session, const std::string& name, const Json& argument, const std::string& as) {
  CallRecord record;
  const ExportEntry* entry = find_export(name);
  EXPECT_NE(entry, nullptr) << name;
  if (entry == nullptr) return record;
  // Names are expanded in place, so work on a copy. Expansion must come before encoding, and the
  // && skips encoding when it fails.
  Json expanded = argument;
  Problem problem;
  Bytes bytes;
  EXPECT_TRUE(expand_names(expanded, builtin_names(), "argument", problem) &&
              entry->encode_argument(expanded, "argument", bytes, problem))
      << problem.text();
  std::string error;
  EXPECT_TRUE(session.call(*parse_caller(as), *entry, expanded, bytes, 0, record, error)) << error;
  return record;
}

namespace {
std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}
}  // namespace

ToolRun run_tool(const std::vector<std::string>& args, bool unprivileged, const std::string& input, int seconds) {
  TempDir dir;
  const std::string out_path = dir.path("out"), err_path = dir.path("err"), in_path = dir.path("in");
  // The temporary stream closes at the end of this statement, so the input is on disk before the
  // child opens it. Files also cannot fill up and block the child as an unread pipe would.
  std::ofstream(in_path, std::ios::binary) << input;
  // Built before the fork: with other threads running (tests run the tool from several at once),
  // the child may only make calls that take no lock, and an allocation can wait for ever on a
  // lock another thread held at the fork.
  std::vector<char*> argv{const_cast<char*>(TARVIK_TOOL_PATH)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int null_in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null_in, 0);
    dup2(out, 1);
    dup2(err, 2);
    constexpr uid_t kNobody = 65534;
    // The group goes first, because after setuid the process may no longer change it. The files
    // are already open, so the unprivileged child can still use them.
    if (unprivileged && getuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(126);
    execv(TARVIK_TOOL_PATH, argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  ToolRun run;
  int status = 0;
  bool ended = false;
  for (int waited_ms = 0; !ended; ++waited_ms) {
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended && waited_ms >= seconds * 1000) {
      kill(child, SIGKILL);
      // Collects the killed child so that no zombie is left. Since ended stays false, status
      // becomes -1 below.
      waitpid(child, &status, 0);
      break;
    }
    if (!ended) usleep(1000);
  }
  run.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  if (!ended) run.err += "(killed: still running after " + std::to_string(seconds) + " s)";
  return run;
}

ToolRun run_tool_on_terminal(const std::vector<std::string>& args, int seconds) {
  int terminal = -1;
  pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child == 0) {
    std::vector<char*> argv{const_cast<char*>(TARVIK_TOOL_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(TARVIK_TOOL_PATH, argv.data());
    _exit(127);
  }
  ToolRun run;
  if (child < 0) return run;
  // Read until the terminal closes (the tool ended) or the time is up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{terminal, POLLIN, 0};
    // Waking every 100 ms lets the loop notice the deadline even when the child prints nothing.
    if (poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    // On Linux, reading the master side fails with EIO once the child's side is closed, so an
    // error here is the usual end of output.
    if (n <= 0) break;
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  bool ended = false;
  // The terminal can close shortly before the child can be collected, so allow about 5 s more,
  // even when the deadline has passed.
  for (int waited_ms = 0; !ended && waited_ms < 5000; ++waited_ms) {
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) usleep(1000);
  }
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    run.err = "(killed: still running after " + std::to_string(seconds) + " s)";
  } else {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(terminal);
  // The terminal ends lines with "\r\n".
  for (std::size_t at; (at = run.out.find("\r\n")) != std::string::npos;) run.out.replace(at, 2, "\n");
  return run;
}

std::string fingerprint(const std::string& path) {
  std::string error;
  auto store = Store::open(path, Store::Mode::ReadOnly, error);
  // The error becomes the fingerprint, so it differs from that of a readable state.
  if (!store) return "unreadable: " + error;
  std::ostringstream text;
  std::vector<ContractRow> contracts;
  std::vector<CallRow> calls;
  std::vector<EventRow> events;
  std::map<std::string, Id> names;
  store->contracts(contracts);
  store->calls(calls);
  store->events(events);
  store->hub_names(names);
  for (const ContractRow& c : contracts) {
    text << "contract " << c.name << ' ' << c.memory_bytes;
    for (std::uint64_t global : c.globals) text << ' ' << global;
    text << '\n';
    store->pages(c.id, [&](std::uint32_t index, const std::uint8_t* bytes, std::size_t size) {
      text << "page " << index << ' ' << to_hex(bytes, size) << '\n';
    });
  }
  for (const CallRow& c : calls)
    text << "call " << c.seq << c.export_name << c.argument << c.outcome << c.result << '\n';
  for (const EventRow& e : events)
    text << "event " << e.seq << e.topic << to_hex(e.payload.data(), e.payload.size()) << '\n';
  for (const auto& [name, id] : names) text << "name " << name << to_hex(id.data(), id.size()) << '\n';
  return text.str();
}

Json external(char fill) { return {{"external", std::string(386, fill)}}; }
std::string provisioner(char fill) { return std::string(386, fill); }

}  // namespace tarvik::tool::testing
