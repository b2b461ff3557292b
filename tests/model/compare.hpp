// One call of the module against the model's answer, and the texts of a report.
#pragma once

#include <cstddef>
#include <string>

#include "sandbox/src/sandbox.hpp"
#include "tests/model/registry_model.hpp"

namespace tarvik::model {

std::string hex(const Bytes& bytes, std::size_t limit = 48);
std::string outcome_text(const sandbox::CallResult& r);
// Empty when the module agreed with the model.
std::string compare(const Expected& expected, const sandbox::CallResult& actual, const sandbox::ContractId& source);

}  // namespace tarvik::model
