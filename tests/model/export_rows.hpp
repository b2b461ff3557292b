// The export table as the sequences use it: each export's name, kind and how a step's
// arguments are archived as its argument type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/model/sequence.hpp"

namespace tarvik::model {

struct Row {
  std::string name;
  ExportKind kind;
  Bytes (*encode)(const Step&);
};

// In table order.
const std::vector<Row>& rows();
std::uint16_t index_of(const std::string& name);

}  // namespace tarvik::model
