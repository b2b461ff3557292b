#include "sandbox/tool/commands/exit_status.hpp"

#include <filesystem>
#include <iostream>

namespace tarvik::tool {

int bad_input(const std::string& message) {
  std::cerr << "tarvik: " << message << '\n';
  return kBadInput;
}
int bad_input(const Problem& problem) { return bad_input(problem.text()); }
int broken(const std::string& message) {
  std::cerr << "tarvik: " << message << '\n';
  return kBroken;
}
int cannot_open(const std::string& path, const std::string& message) {
  return path != ":memory:" && !std::filesystem::exists(path) ? bad_input(message) : broken(message);
}

int refused_deployment(DeployFailure failure, const std::string& message) {
  std::cerr << "tarvik: " << message << '\n';
  return failure == DeployFailure::Refused ? kBadInput : failure == DeployFailure::Aborted ? kFailed : kBroken;
}

}  // namespace tarvik::tool
