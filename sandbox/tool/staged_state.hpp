// A new state built under a name of its own beside the one it is for, and renamed into place
// once it is whole: a process killed while building it (an init that never ends, a full disk)
// leaves whatever was at the state's path as it was. `deploy`, `run --fresh` and `load` build
// their states so.
#pragma once

#include <memory>
#include <string>

namespace tarvik::tool {

class StagedState {
 public:
  // Takes the staging name beside `target` (`target` + ".new"), locked while this object
  // lives: a second builder of the same state is refused, and what a killed one left there is
  // started over. Null with `error` set when it cannot be taken.
  static std::unique_ptr<StagedState> begin(const std::string& target, std::string& error);
  ~StagedState();  // removes whatever was not put in place
  StagedState(const StagedState&) = delete;
  StagedState& operator=(const StagedState&) = delete;

  // Where to build the state (a database file that the builder closes before `put_in_place`).
  const std::string& path() const { return path_; }
  // Renames the staged database, and its memory image when there is one, to the target. With
  // `replace` it takes the place of a state there (whose journal, shared memory and image go
  // first, so that none of them is ever read with the new database); without, an existing
  // target is refused ("already exists").
  bool put_in_place(bool replace, std::string& error);

 private:
  StagedState() = default;
  std::string target_, path_;
  int lock_ = -1;
};

}  // namespace tarvik::tool
