// One snapshot operation on a state, for `tarvik snapshot` and `tarvik batch`.
#pragma once

#include <string>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/json_codec.hpp"

namespace tarvik::tool {

// save, restore, list or delete a snapshot of the state at `state`: a status, a message for
// people (the error when the status is not kDone) and the answer as JSON.
struct SnapshotAnswer {
  int status = kDone;
  std::string message;
  Json json;
};
SnapshotAnswer snapshot_operation(const std::string& state, const std::string& action, const std::string& name,
                                  int wait_ms);

}  // namespace tarvik::tool
