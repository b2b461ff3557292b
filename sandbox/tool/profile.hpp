// Gas profiles: the gas of calls per call stack of the module's functions, as folded stacks
// ("export;caller;callee gas" per line), a table of the top functions, and an SVG flame graph.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox/src/sandbox.hpp"
#include "sandbox/tool/store.hpp"

namespace tarvik::tool {

// Function names of a module: its "name" section where it has one, else its export names,
// else "func[<index>]".
class FunctionNames {
 public:
  explicit FunctionNames(const Bytes& module);
  std::string operator()(std::uint32_t index) const;
  bool from_name_section() const { return from_name_section_; }

 private:
  std::map<std::uint32_t, std::string> names_;
  bool from_name_section_ = false;
};

class GasProfile : public sandbox::GasProfiler {
 public:
  explicit GasProfile(sandbox::ContractId contract) : contract_(contract) {}
  void charge(const sandbox::ContractId& contract, const std::vector<std::uint32_t>& stack, std::uint64_t gas) override;

  std::uint64_t total() const;
  // "a;b;c 123" lines, heaviest first.
  std::string folded(const FunctionNames& names) const;

  struct FunctionCost {
    std::string name;
    std::uint64_t self = 0, total = 0;  // total: on the stack at all (counted once per stack)
  };
  std::vector<FunctionCost> functions(const FunctionNames& names) const;  // by self gas, heaviest first

 private:
  sandbox::ContractId contract_;
  std::map<std::vector<std::uint32_t>, std::uint64_t> stacks_;
};

// A flame graph of folded stacks: the root at the bottom, width in proportion to gas.
std::string flame_graph_svg(const std::string& folded, const std::string& title);

}  // namespace tarvik::tool
