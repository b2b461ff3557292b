// What the subcommands share: reporting failures with the right exit status, JSON output,
// reading the module and command-line arguments, and running a batch of scenarios.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/filters.hpp"
#include "sandbox/tool/scenario.hpp"
#include "sandbox/tool/session.hpp"

namespace tarvik::tool {

int bad_input(const std::string& message);
int bad_input(const Problem& problem);
int broken(const std::string& message);
// Opening a state fails as bad input when the file is missing, as broken otherwise.
int cannot_open(const std::string& path, const std::string& message);

void print_json(const Json& value);

// Removes a state to start it over; anything that is not a tarvik state is refused, untouched.
bool remove_state(const std::string& path, const std::string& flag, Problem& problem);

std::string default_module();
bool read_module(const std::string& path, Bytes& out, Problem& problem);

// An argument given on the command line: JSON text, "@file" or "-" for standard input.
// `$name`s stand for the values in `names`.
bool read_argument(const std::string& given, const ExportEntry& entry, const std::map<std::string, Json>& names,
                   Json& json, Bytes& bytes, Problem& problem);

void print_call(const CallRecord& record, const Abbreviator& names, const Session& session, const std::string& path);

bool load_all(const std::vector<std::string>& files, std::vector<Scenario>& scenarios, Problem& problem);

// Runs the scenarios, each on a fresh throw-away state unless `saved_state` names one;
// readable progress and summaries go to `out`, failures to standard error.
int run_all(const std::vector<Scenario>& scenarios, const Bytes& module, const std::string* saved_state, bool fresh,
            const RunOptions& run_options, bool json, GasReport* gas, std::ostream& out, int wait_ms = kDefaultWaitMs);

// Runs each scenario quietly on a fresh throw-away state of `module`, watched by `profiler`
// when given; `each` sees every call's record. kFailed (the mismatch on standard error) when a
// scenario does not pass, kBroken when a state cannot be made.
int run_fresh_quietly(const Bytes& module, const std::vector<Scenario>& scenarios, sandbox::GasProfiler* profiler,
                      const std::function<void(const Json&)>& each);

// tarvik gas --diff OLD NEW: exit 1 with `fail_on_increase` when a median or maximum went up.
int gas_diff(const GlobalOptions& options, const std::vector<std::string>& sides, const std::vector<std::string>& files,
             double tolerance, bool fail_on_increase);

// The filter options that `log` and `events` share.
struct LogArgs {
  std::vector<std::string> exports;
  std::string outcome, caller, topic, attribute, account, calls;
  std::optional<std::size_t> limit, tail;
  void add_to(CLI::App* command);
  bool apply(LogFilter& filter, Problem& problem) const;
};

// save, restore, list or delete a snapshot of the state at `state`: a status, a message for
// people (the error when the status is not kDone) and the answer as JSON.
struct SnapshotAnswer {
  int status = kDone;
  std::string message;
  Json json;
};
SnapshotAnswer snapshot_operation(const std::string& state, const std::string& action, const std::string& name);

}  // namespace tarvik::tool
