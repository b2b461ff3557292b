/*
 * Judges whether a new state may take the place of what is at a path, changing nothing itself; the
 * caller does the replacing.
 */
#include "sandbox/tool/commands/state_file.hpp"

#include <filesystem>

#include "sandbox/tool/store.hpp"

namespace tarvik::tool {

bool may_replace(const std::string& path, const std::string& flag, Problem& problem) {
  if (std::string unusable = Store::unusable(path); !unusable.empty()) return fail(problem, flag, unusable);
  std::error_code ignored;
  // Links are not followed, so a dangling link counts as something being there.
  const auto status = std::filesystem::symlink_status(path, ignored);
  if (!std::filesystem::exists(status)) return true;
  if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(path, ignored) == 0) return true;
  if (!Store::is_state_file(path))
    return fail(problem, flag, path + " is not a tarvik state file; it is left as it is");
  return true;
}

}  // namespace tarvik::tool
