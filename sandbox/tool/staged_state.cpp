/*
 * Builds a new state under a neighbouring name, so that the target's own path changes only by a
 * rename at the end. `begin` takes the staging name under an exclusive `flock`, the builder then
 * fills the file at `path()`, and `put_in_place` renames it to the target. The open descriptor in
 * `lock_` and a non-empty `path_` together mean that staged files are still owned here, and the
 * destructor removes them on that condition.
 */
#include "sandbox/tool/staged_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "sandbox/tool/store.hpp"

namespace tarvik::tool {
namespace {

// Renames `from` to `to` unless `to` exists (atomically, where the file system can tell).
bool rename_no_replace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only an unsupported flag leads to the hard link; another failure, such as EEXIST, returns with
  // `errno` untouched, because `put_in_place` builds its message from it.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails as well when `to` exists.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

}  // namespace

std::unique_ptr<StagedState> StagedState::begin(const std::string& target, std::string& error) {
  std::unique_ptr<StagedState> staged(new StagedState());
  staged->target_ = target;
  staged->path_ = target + ".new";
  if (std::string problem = Store::unusable(staged->path_); !problem.empty()) {
    error = problem;
    return nullptr;
  }
  std::error_code ignored;
  const auto parent = std::filesystem::path(target).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
  // Opened without O_TRUNC, since another builder may be writing this very file; it is emptied
  // only once the lock is held. O_NOFOLLOW refuses a symbolic link at the name, and O_NONBLOCK
  // keeps the open from waiting on a FIFO.
  staged->lock_ = open(staged->path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (staged->lock_ < 0) {
    error = "cannot create " + staged->path_ + " to build the new state in: " + std::strerror(errno);
    return nullptr;
  }
  if (flock(staged->lock_, LOCK_EX | LOCK_NB) != 0) {
    close(staged->lock_);
    // With -1 here the destructor returns at once; otherwise it would delete the files of the
    // builder that holds the lock.
    staged->lock_ = -1;
    error = "another command is building a new state for " + target + " (in " + staged->path_ + "); try again later";
    return nullptr;
  }
  // Whatever a killed builder left here is started over.
  for (const char* suffix : {"-wal", "-shm", "-journal", "-image", "-image.new"})
    std::filesystem::remove(staged->path_ + suffix, ignored);
  if (ftruncate(staged->lock_, 0) != 0) {
    error = "cannot empty " + staged->path_ + ": " + std::strerror(errno);
    return nullptr;
  }
  return staged;
}

StagedState::~StagedState() {
  if (lock_ < 0) return;
  // Removed while the lock is still held, so a second builder cannot take the name and lose its
  // own files to this removal.
  if (!path_.empty()) Store::remove_files(path_);
  close(lock_);
}

bool StagedState::put_in_place(bool replace, std::string& error) {
  std::error_code ignored;
  const std::string image = Store::image_path(path_);
  if (replace) {
    for (const char* suffix : {"-wal", "-shm", "-journal", "-image", "-image.new"})
      std::filesystem::remove(target_ + suffix, ignored);
    if (std::rename(path_.c_str(), target_.c_str()) != 0) {
      error = "cannot move the new state " + path_ + " to " + target_ + ": " + std::strerror(errno);
      return false;
    }
  } else if (!rename_no_replace(path_, target_)) {
    error = errno == EEXIST ? "state file " + target_ + " already exists (pass --reset to start over)"
                            : "cannot move the new state " + path_ + " to " + target_ + ": " + std::strerror(errno);
    return false;
  }
  // The image is a cache: a state without one loads from its pages.
  if (std::filesystem::exists(image, ignored) && std::rename(image.c_str(), Store::image_path(target_).c_str()) != 0)
    std::filesystem::remove(image, ignored);
  // The early returns above leave `path_` set, so after a failed rename the destructor still
  // removes the staged files.
  path_.clear();  // in place: nothing left to remove
  return true;
}

}  // namespace tarvik::tool
