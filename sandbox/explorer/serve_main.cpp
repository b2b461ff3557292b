// tarvik-serve: `tarvik serve`, a read-only explorer of the state in the browser, on 127.0.0.1
// unless --host names another address. It follows the state while other commands change it.
// `tarvik serve` starts this program, beside it, with its own command line (a program of its
// own, so that no other command loads the HTTP library and what it links).
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "sandbox/explorer/server.hpp"
#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/dispatch.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/commands/serve_options.hpp"
#include "sandbox/tool/profile.hpp"
#include "sandbox/tool/progress.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {
namespace {

bool loopback(const std::string& host) { return host == "localhost" || host == "::1" || host.starts_with("127."); }

int serve(const GlobalOptions& options, const ServeArgs& args) {
  if (args.port < 0 || args.port > 65535) return bad_input("--port: expected 0 to 65535 (0: any free port)");
  // Signals are taken by one thread that stops the server; the server's threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string error;
  if (!args.gas_snapshot.empty() && !explorer::Explorer::read_gas_snapshot(args.gas_snapshot, error))
    return bad_input("--gas-snapshot " + error);
  Session::use_engine(sandbox::EngineKind::Interp);  // the flame graphs trace the interpreter
  explorer::ExplorerOptions explorer_options{options.state, args.gas_snapshot, named_twin_path(options.module)};
  std::unique_ptr<explorer::Explorer> explorer;
  {
    Progress progress("indexing the logs");
    explorer = explorer::Explorer::open(explorer_options, error, [&](std::int64_t done, std::int64_t total) {
      if (progress.shown()) progress.set(group_digits(done) + " of " + group_digits(total));
    });
  }
  if (!explorer) return cannot_open(options.state, error);
  explorer::ExplorerServer server(*explorer);
  if (!server.bind(args.host, args.port, error)) return bad_input("--port: " + error);
  const std::string shown = args.host.find(':') != std::string::npos ? "[" + args.host + "]" : args.host;
  const std::string url = "http://" + shown + ":" + std::to_string(server.port()) + "/";
  if (options.json)
    print_json({{"url", url}, {"state", options.state}});
  else
    std::cout << "explorer of " << options.state << " at " << url << " (read-only; Ctrl-C stops it)" << std::endl;
  if (!loopback(args.host))
    std::cerr << "serve: " << args.host << " is not a loopback address: whoever reaches it can read this state\n";
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    server.stop();
  });
  const bool served = server.run();
  if (stopper.joinable()) {
    pthread_kill(stopper.native_handle(), SIGTERM);  // a server that ended on its own: release the waiter
    stopper.join();
  }
  return served ? kDone : broken("the server stopped: " + std::string(std::strerror(errno)));
}

Command serve_here(CLI::App& parent) {
  auto args = std::make_shared<ServeArgs>();
  return {add_serve_command(parent, *args), [args](const GlobalOptions& options) { return serve(options, *args); }};
}

constexpr CommandEntry kServeOnly[] = {{"serve", serve_here}};

}  // namespace
}  // namespace tarvik::tool

int main(int argc, char** argv) { return tarvik::tool::run_command_line(argc, argv, tarvik::tool::kServeOnly); }
