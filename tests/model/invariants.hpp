// The registry's invariants, read through the module's own queries.
#pragma once

#include <string>

#include "tests/model/harness.hpp"
#include "tests/model/registry_model.hpp"

namespace tarvik::model {

// Empty when they hold: the operators listed in ascending account order and as the model has
// them; `operators_sorted` a stable sort by maximum capacity; every provisioner in exactly one
// list, and `operator_of` agreeing; the liquidations all kept, in ascending order, with their
// heights.
std::string check_invariants(Harness& module, const RegistryModel& model);

}  // namespace tarvik::model
