// Gas profiles: the gas of calls per call stack of the module's functions, as folded stacks
// ("export;caller;callee gas" per line), a table of the top functions, and an SVG flame graph.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox/src/sandbox.hpp"
#include "sandbox/tool/store.hpp"

namespace tarvik::tool {

struct ExportedFunction {
  std::uint32_t index;  // among the module's functions, imports first
  std::string name;
};
// The exported functions of a module, in the order of its export section.
std::vector<ExportedFunction> exported_functions(const Bytes& module);

// Function names of a module: export names for exports, its "name" section for the other
// functions where it has one, else "func[<index>]".
class FunctionNames {
 public:
  explicit FunctionNames(const Bytes& module);
  std::string operator()(std::uint32_t index) const;
  bool from_name_section() const { return from_name_section_; }

 private:
  std::map<std::uint32_t, std::string> names_;
  bool from_name_section_ = false;
};

// The module without its custom sections ("name", "producers" ...): equal for two modules that
// run the same code. Nothing when the bytes are not a module header and whole sections.
std::optional<Bytes> without_custom_sections(const Bytes& module);

// Where the build keeps a module's named twin: X.wasm -> X.named.wasm.
std::string named_twin_path(const std::string& module);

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

// What a flame graph's box shows of a C++ symbol: the function's own name with its template
// arguments, without scopes, return type or parameters ("Writer::reserve(unsigned int)" ->
// "reserve"); the symbol itself where it is no plain function name (operators, lambdas).
std::string function_label(const std::string& symbol);

// A flame graph of folded stacks: the root at the bottom, width in proportion to gas; each
// box's title (shown on hover) names its function whole.
std::string flame_graph_svg(const std::string& folded, const std::string& title);

}  // namespace tarvik::tool
