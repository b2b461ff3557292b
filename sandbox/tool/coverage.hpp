// Source coverage of the module by scenarios: the scenarios run on the module's debug twin (the
// same source, with DWARF line tables, without the post-link optimiser), whose probes count how
// often each instruction that a line of the line tables names, each function's entry and each
// branch was reached (sandbox/src/coverage.hpp). Lines, functions and branches are then told
// per source file of the module's own folders, as an lcov tracefile, a table or JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/src/sandbox.hpp"
#include "sandbox/tool/json_codec.hpp"

namespace tarvik::tool {

// The folders whose sources are covered, relative to the source tree.
inline const std::vector<std::string> kCoveredFolders = {"substrate/", "host/", "archive/", "core/"};

// Where the build keeps a module's debug twin: X.wasm -> X.debug.wasm.
std::string debug_twin_path(const std::string& module);

// One row of a DWARF line table: the code offset where a line's code starts.
struct LineRow {
  std::uint32_t address = 0;
  std::string file;  // as the build named it, relative to the source tree where it lies in it
  std::uint32_t line = 0;
};

// Every row of the module's line tables (read with `dwarfdump`, llvm-dwarfdump), sorted by
// address; false with `error` when the tool fails or the module has no line tables.
bool read_line_table(const std::string& dwarfdump, const std::string& module, std::vector<LineRow>& rows,
                     std::string& error);

// Counts the probes of the module it is handed to (one module; a redeployment of the same one
// keeps counting).
class CoverageCounter : public sandbox::CoverageRecorder {
 public:
  // Line probes for the rows of the covered folders.
  explicit CoverageCounter(const std::vector<LineRow>& rows);
  const std::vector<std::uint32_t>& line_offsets() const override { return offsets_; }
  void placed(const sandbox::ContractId& contract, const std::vector<sandbox::CoverageProbe>& probes) override;
  void reached(const sandbox::ContractId& contract, std::uint32_t probe) override;

  const std::vector<sandbox::CoverageProbe>& probes() const { return probes_; }
  const std::vector<std::uint64_t>& counts() const { return counts_; }
  bool consistent() const { return consistent_; }  // every deployment placed the same probes

 private:
  std::vector<std::uint32_t> offsets_;
  std::vector<sandbox::CoverageProbe> probes_;
  std::vector<std::uint64_t> counts_;
  bool consistent_ = true;
};

struct FileCoverage {
  std::string file;
  std::map<std::uint32_t, std::uint64_t> lines;  // line -> times reached
  struct Function {
    std::string name;
    std::uint32_t line = 0;
    std::uint64_t hits = 0;
  };
  std::vector<Function> functions;
  struct Branch {
    std::uint32_t line = 0, block = 0, branch = 0;
    std::optional<std::uint64_t> taken;  // nullopt: the branch's condition was never reached
  };
  std::vector<Branch> branches;

  std::size_t lines_hit() const;
  std::size_t functions_hit() const;
  std::size_t branches_hit() const;
};

// Coverage per file of the covered folders, sorted by path: a line's count is the highest of
// its code's probes; a function is the module's function whose first instruction lies in the
// file (`function_name` names it); a branch is an `if` (then, else) or a `br_if` (taken, not).
std::vector<FileCoverage> coverage_by_file(const std::vector<LineRow>& rows, const CoverageCounter& counter,
                                           const std::function<std::string(std::uint32_t)>& function_name);

// The lcov tracefile of `files`, their paths made absolute under `source_root`.
std::string lcov_tracefile(const std::vector<FileCoverage>& files, const std::string& source_root);

// The HTML report of a tracefile, by lcov's genhtml, in `directory`.
bool write_html(const std::string& genhtml, const std::string& tracefile, const std::string& directory,
                std::string& error);

// {"files": [{"file", "lines": {"hit", "found", "percent"}, "functions": {..}, "branches": {..}}],
//  "total": {"lines", "functions", "branches"}}
Json coverage_json(const std::vector<FileCoverage>& files);

}  // namespace tarvik::tool
