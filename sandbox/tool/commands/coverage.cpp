// tarvik coverage: which lines, functions and branches of the module's sources the scenarios
// run, measured on the module's debug twin (see sandbox/tool/coverage.hpp).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "sandbox/tool/commands/command.hpp"
#include "sandbox/tool/commands/exit_status.hpp"
#include "sandbox/tool/commands/inputs.hpp"
#include "sandbox/tool/commands/printing.hpp"
#include "sandbox/tool/commands/scenario_runs.hpp"
#include "sandbox/tool/coverage.hpp"
#include "sandbox/tool/profile.hpp"

namespace tarvik::tool {
namespace {

// Measures which source lines, functions and branches a set of scenarios reaches. It loads the
// scenarios, the debug module and its line table, runs the scenarios with a counter attached, then
// joins the counts with the line table into one record per file. Those records feed the lcov
// tracefile, the HTML report, the JSON and the printed table, so all of them show the same
// figures. The scenarios' own status is returned at the end, after the reports are written.
struct CoverageArgs {
  std::vector<std::string> scenarios;
  std::string lcov, html, debug_module, source = TARVIK_SOURCE_DIR;
};

// Formats a ratio for a table cell: share(3, 8) gives "3/8  37.5%", the percentage padded to five
// characters. With nothing found it gives "-", which also avoids a division by zero.
std::string share(std::size_t hit, std::size_t found) {
  if (found == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%zu/%zu %5.1f%%", hit, found,
                100.0 * static_cast<double>(hit) / static_cast<double>(found));
  return text;
}

// Creates missing parent directories first; a bare file name has no parent and skips that. An
// error there is not reported on its own, since the file then fails to open and the result is
// false.
bool write_file(const std::string& path, const std::string& text) {
  std::error_code ignored;
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
  std::ofstream file(path, std::ios::binary);
  file << text;
  return static_cast<bool>(file);
}

int coverage(const GlobalOptions& options, const CoverageArgs& args) {
  Problem problem;
  std::vector<Scenario> scenarios;
  if (!load_all(args.scenarios, scenarios, problem)) return bad_input(problem);
  const std::string twin = args.debug_module.empty() ? debug_twin_path(options.module) : args.debug_module;
  Bytes module;
  if (!read_module(twin, module, problem))
    return bad_input(problem.text() +
                     " (the build writes the debug twin X.debug.wasm beside the module X.wasm; "
                     "--debug-module names another)");
  std::vector<LineRow> rows;
  std::string error;
  if (!read_line_table(TARVIK_DWARFDUMP, twin, rows, error)) return bad_input("--debug-module: " + error);

  // Progress is shown only when standard error is a terminal, which keeps it out of redirected
  // logs.
  if (isatty(STDERR_FILENO))
    std::cerr << "coverage: " << scenarios.size() << " scenario(s) on " << twin << " (" << options.engine << ")\n";
  CoverageCounter counter(rows);
  // The counter is registered on the Session class, not on one session, because the sessions are
  // opened inside run_fresh_quietly. It is a local, so it must be unregistered before any return
  // that follows.
  Session::cover_with(&counter);
  const int status = run_fresh_quietly(module, scenarios, nullptr, [](const Json&) {});
  Session::cover_with(nullptr);
  // Only a broken run stops here. Scenarios that merely did not match still produce a full report,
  // and their status is returned after it.
  if (status == kBroken) return status;
  if (!counter.consistent()) return broken("the debug twin got other probes in another deployment");
  const FunctionNames names(module);
  const std::vector<FileCoverage> files =
      coverage_by_file(rows, counter, [&](std::uint32_t function) { return names(function); });

  std::string tracefile = args.lcov;
  // The HTML report is made from a tracefile, so --html alone still needs one: `--html out` writes
  // out/lcov.info. With --lcov as well, that file serves both.
  if (tracefile.empty() && !args.html.empty()) tracefile = (std::filesystem::path(args.html) / "lcov.info").string();
  if (!tracefile.empty() && !write_file(tracefile, lcov_tracefile(files, args.source)))
    return broken("cannot write " + tracefile);
  // Must come after the tracefile is written, as it takes that file's path as its input.
  if (!args.html.empty() && !write_html(TARVIK_GENHTML, tracefile, args.html, error)) return broken(error);

  Json out = coverage_json(files);
  if (options.json) {
    out["scenarios"] = args.scenarios;
    out["engine"] = options.engine;
    out["debug_module"] = twin;
    // An output that was not asked for appears as null, so the keys are the same in every run.
    out["lcov"] = tracefile.empty() ? Json() : Json(tracefile);
    out["html"] = args.html.empty() ? Json() : Json((std::filesystem::path(args.html) / "index.html").string());
    print_json(out);
    return status;
  }
  Table table({"file", "lines", "functions", "branches"}, {false, true, true, true});
  for (const FileCoverage& file : files)
    table.add({file.file, share(file.lines_hit(), file.lines.size()),
               share(file.functions_hit(), file.functions.size()), share(file.branches_hit(), file.branches.size())});
  // A reference into out, which is why the JSON is built even when the table is printed: the total
  // row takes its sums from there.
  const Json& total = out["total"];
  auto whole = [&](const char* what) {
    return share(total[what]["hit"].get<std::size_t>(), total[what]["found"].get<std::size_t>());
  };
  table.add({"total", whole("lines"), whole("functions"), whole("branches")});
  table.print(std::cout);
  if (!tracefile.empty()) std::cout << "lcov tracefile " << tracefile << '\n';
  if (!args.html.empty())
    std::cout << "HTML report " << (std::filesystem::path(args.html) / "index.html").string() << '\n';
  return status;
}

}  // namespace

Command coverage_command(CLI::App& parent) {
  auto args = std::make_shared<CoverageArgs>();
  auto* cmd = parent.add_subcommand(
      "coverage", "lines, functions and branches of the module's sources that scenarios run (on its debug twin)");
  // ExistingFile makes the parser refuse a missing scenario before anything is loaded or run.
  cmd->add_option("scenarios", args->scenarios, "scenario files, each run on a fresh state")
      ->required()
      ->check(CLI::ExistingFile);
  cmd->add_option("--lcov", args->lcov, "write an lcov tracefile");
  cmd->add_option("--html", args->html, "write an HTML report (lcov's genhtml) into this directory");
  cmd->add_option("--debug-module", args->debug_module,
                  "the debug twin to run (default: X.debug.wasm beside the module X.wasm)");
  cmd->add_option("--source", args->source, "the source tree the twin was built from (default: this build's)");
  return {cmd, [args](const GlobalOptions& options) { return coverage(options, *args); }};
}

}  // namespace tarvik::tool
