/*
 * Keeps the engine and the module path for the whole process, and deploys the module once to
 * report whether that works.
 */
#include "tests/model/harness.hpp"

#include <fstream>
#include <iterator>

namespace tarvik::model {

sandbox::ContractId contract_id(std::uint8_t tag) {
  sandbox::ContractId id{};
  id[0] = tag;
  id[31] = 0xC0;
  return id;
}

sandbox::EngineKind& engine() {
  static sandbox::EngineKind kind = sandbox::EngineKind::Interp;
  return kind;
}

std::string& module_path() {
  static std::string path = TARVIK_MODULE_PATH;
  return path;
}

// Read at the first call and then kept, so use_module must come before it. A file that cannot be
// opened gives empty bytes, which deployment_problem tests for.
const Bytes& module_bytes() {
  static const Bytes bytes = [] {
    std::ifstream in(module_path(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

void use_module(const std::string& path) { module_path() = path; }
void use_engine(sandbox::EngineKind kind) { engine() = kind; }

std::string deployment_problem() {
  if (module_bytes().empty()) return "cannot read the module " + module_path();
  Harness module;
  return module.deploy_error();
}

}  // namespace tarvik::model
