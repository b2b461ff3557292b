// Where the tool's tests find their small modules (wat/*.wat, built by CMake).
#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {

std::string test_module(const std::string& name) { return std::string(TARVIK_TEST_WASM_DIR) + "/" + name + ".wasm"; }

}  // namespace tarvik::tool::testing
