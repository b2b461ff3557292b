#include "sandbox/src/instance.hpp"

namespace tarvik::sandbox {

std::unique_ptr<Instance> instantiate_compiled(const MeteredModule&, std::uint32_t, ModuleServices&,
                                               std::string* error) {
  *error = "the aot engine is not built yet";
  return nullptr;
}

}  // namespace tarvik::sandbox
