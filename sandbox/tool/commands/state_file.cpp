#include "sandbox/tool/commands/state_file.hpp"

#include <filesystem>

#include "sandbox/tool/store.hpp"

namespace tarvik::tool {

bool remove_state(const std::string& path, const std::string& flag, Problem& problem) {
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return true;
  if (!Store::is_state_file(path))
    return fail(problem, flag, path + " is not a tarvik state file; it is left as it is");
  Store::remove_files(path);
  return true;
}

}  // namespace tarvik::tool
