/*
 * Turns a failure into a message on standard error and an exit status for the command to return.
 * The helpers choose the status and end in report_error, which also prints a JSON document if the
 * file's one flag was set beforehand.
 */
#include "sandbox/tool/commands/exit_status.hpp"

#include <filesystem>
#include <iostream>

#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/store.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {

namespace {
bool errors_as_json = false;
}  // namespace

void report_errors_as_json(bool json) { errors_as_json = json; }

int report_error(int status, const std::string& message, const std::string& details) {
  std::cerr << "tarvik: " << printable(std::cerr, message) << '\n' << details;
  // A command that has already printed its document must not be followed by a second one.
  if (errors_as_json && !json_answered()) {
    Json document = {{"error", message}, {"exit", status}};
    if (!details.empty()) document["details"] = details;
    print_json(document);
  }
  return status;
}
int bad_input(const std::string& message) { return report_error(kBadInput, message); }
int bad_input(const Problem& problem) { return bad_input(problem.text()); }
int broken(const std::string& message) { return report_error(kBroken, message); }
int open_failure_status(const std::string& path) {
  std::error_code ignored;
  // This name stands for no file, so the existence test below would wrongly blame the input.
  if (path == ":memory:") return kBroken;
  // The link itself is examined, not its target: a dangling link counts as existing.
  return !Store::unusable(path).empty() || !std::filesystem::exists(std::filesystem::symlink_status(path, ignored))
             ? kBadInput
             : kBroken;
}
int cannot_open(const std::string& path, const std::string& message) {
  return open_failure_status(path) == kBadInput ? bad_input(message) : broken(message);
}

int refused_deployment(DeployFailure failure, const std::string& message) {
  return report_error(failure == DeployFailure::Refused   ? kBadInput
                      : failure == DeployFailure::Aborted ? kFailed
                                                          : kBroken,
                      message);
}

}  // namespace tarvik::tool
