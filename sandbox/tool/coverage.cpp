/*
 * Turns the text of a DWARF dump and the counts of probes into coverage per source file, told as
 * an lcov tracefile, HTML or JSON. The line rows come first: they give the counter the offsets to
 * probe, the counter is then told which probes were placed and which were reached, and afterwards
 * the same sorted rows map each probe's offset back to a file and line. A probe and its count
 * share one index throughout. Both external tools run through one helper that waits for them to
 * end.
 */
#include "sandbox/tool/coverage.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

namespace tarvik::tool {
namespace {

using Kind = sandbox::CoverageProbe::Kind;

// Runs `argv` and gives what it wrote on standard output; false when it could not run or failed.
bool output_of(const std::vector<std::string>& argv, std::string& out, std::string& error) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return error = "cannot make a pipe", false;
  const pid_t child = fork();
  if (child < 0) return error = "cannot start " + argv[0], false;
  if (child == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    // execv searches no PATH, so argv[0] must be a path to the program.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which could otherwise be written twice; the parent takes 127 as a failure.
    _exit(127);
  }
  // While the parent held this write end, read would never report the end of the output.
  close(pipe_ends[1]);
  char chunk[65536];
  ssize_t got;
  while ((got = read(pipe_ends[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(got));
  close(pipe_ends[0]);
  int status = 0;
  // Waiting comes after the output is drained, since a child blocked on a full pipe would never
  // exit.
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  error = argv[0] + " failed on " + argv.back();
  return false;
}

// "./substrate/src/lib/../lib/x.cpp" -> "substrate/src/lib/x.cpp"
std::string normal_path(const std::string& path) {
  // Works on the text alone, without the file system. A ".." with nothing before it to drop is
  // kept: "a/../../b" gives "../b".
  std::vector<std::string> parts;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..")
      parts.pop_back();
    else
      parts.push_back(part);
  }
  std::string out = path.starts_with("/") ? "/" : "";
  for (const std::string& p : parts) out += (out.empty() || out == "/" ? "" : "/") + p;
  return out;
}

bool covered(const std::string& file) {
  // Each folder ends in a slash, so "core/" does not match "corelib/x.cpp". The path must already
  // be normal: "./core/x.cpp" would not match.
  return std::any_of(kCoveredFolders.begin(), kCoveredFolders.end(),
                     [&](const std::string& folder) { return file.starts_with(folder); });
}

std::string between_quotes(const std::string& line) {
  const auto open = line.find('"'), close = line.rfind('"');
  return open == std::string::npos || close <= open ? std::string() : line.substr(open + 1, close - open - 1);
}

Json figure(std::size_t hit, std::size_t found) {
  // With nothing found the percentage is null, which avoids dividing by zero; 3 of 4 gives 75.
  return {{"hit", hit},
          {"found", found},
          {"percent", found == 0 ? Json() : Json(100.0 * static_cast<double>(hit) / static_cast<double>(found))}};
}

}  // namespace

std::string debug_twin_path(const std::string& module) {
  const std::string suffix = ".wasm";
  if (module.size() > suffix.size() && module.ends_with(suffix))
    return module.substr(0, module.size() - suffix.size()) + ".debug.wasm";
  return module + ".debug.wasm";
}

bool read_line_table(const std::string& dwarfdump, const std::string& module, std::vector<LineRow>& rows,
                     std::string& error) {
  std::string text;
  if (!output_of({dwarfdump, "--debug-line", module}, text, error)) return false;
  std::map<std::uint32_t, std::string> directories, files;
  std::uint32_t file_number = 0;
  std::istringstream in(text);
  std::string line;
  rows.clear();
  // The tool's text, table by table: the directories and files of a table, then its rows.
  while (std::getline(in, line)) {
    unsigned index = 0;
    if (line.starts_with("debug_line[")) {
      // Indexes start afresh in each table, so entries of the previous one must not remain.
      directories.clear();
      files.clear();
      // Unless the table lists its own directory 0, files under it keep their names as given.
      directories[0] = "";
    } else if (std::sscanf(line.c_str(), "include_directories[ %u]", &index) == 1) {
      directories[index] = between_quotes(line);
    } else if (std::sscanf(line.c_str(), "file_names[ %u]", &index) == 1) {
      file_number = index;
    } else if (line.find(" name: \"") != std::string::npos) {
      // Held as a bare name until its dir_index line joins on the directory: "./core/src" and
      // "x.cpp" become "core/src/x.cpp".
      files[file_number] = between_quotes(line);
    } else if (unsigned dir = 0; std::sscanf(line.c_str(), " dir_index: %u", &dir) == 1) {
      const std::string& base = directories[dir];
      files[file_number] = normal_path(base.empty() ? files[file_number] : base + "/" + files[file_number]);
    } else if (line.starts_with("0x")) {
      unsigned long long address = 0;
      unsigned number = 0, column = 0, file = 0;
      if (std::sscanf(line.c_str(), "0x%llx %u %u %u", &address, &number, &column, &file) != 4) continue;
      // This row marks the address just past a run of code, where no line starts.
      if (line.find("end_sequence") != std::string::npos) continue;
      rows.push_back({static_cast<std::uint32_t>(address), files[file], number});
    }
  }
  if (rows.empty()) {
    error = module + " has no DWARF line tables (is it the debug twin the build writes, X.debug.wasm?)";
    return false;
  }
  // Stable, so rows at one address keep the tool's order, and coverage_by_file picks the one
  // listed last.
  std::stable_sort(rows.begin(), rows.end(), [](const LineRow& a, const LineRow& b) { return a.address < b.address; });
  return true;
}

CoverageCounter::CoverageCounter(const std::vector<LineRow>& rows) {
  std::set<std::uint32_t> offsets;
  for (const LineRow& row : rows)
    if (row.line != 0 && covered(row.file)) offsets.insert(row.address);
  offsets_.assign(offsets.begin(), offsets.end());
}

void CoverageCounter::placed(const sandbox::ContractId&, const std::vector<sandbox::CoverageProbe>& probes) {
  // The first probes placed are kept. A later deployment lets the counts run on and is compared by
  // its number of probes; after one mismatch consistent_ stays false.
  if (probes_.empty() && counts_.empty()) {
    probes_ = probes;
    counts_.assign(probes.size(), 0);
    return;
  }
  consistent_ = consistent_ && probes.size() == probes_.size();
}

void CoverageCounter::reached(const sandbox::ContractId&, std::uint32_t probe) {
  if (probe < counts_.size()) ++counts_[probe];
}

std::size_t FileCoverage::lines_hit() const {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.second > 0; }));
}
std::size_t FileCoverage::functions_hit() const {
  return static_cast<std::size_t>(
      std::count_if(functions.begin(), functions.end(), [](const Function& f) { return f.hits > 0; }));
}
std::size_t FileCoverage::branches_hit() const {
  return static_cast<std::size_t>(
      std::count_if(branches.begin(), branches.end(), [](const Branch& b) { return b.taken && *b.taken > 0; }));
}

std::vector<FileCoverage> coverage_by_file(const std::vector<LineRow>& rows, const CoverageCounter& counter,
                                           const std::function<std::string(std::uint32_t)>& function_name) {
  // The row in force at an offset: the last one at or before it.
  auto row_at = [&](std::uint32_t offset) -> const LineRow* {
    // With rows at 10, 20 and 30, offset 25 finds 30 and steps back to 20; offset 5 lies before
    // them all and has no row.
    auto after = std::upper_bound(rows.begin(), rows.end(), offset,
                                  [](std::uint32_t at, const LineRow& row) { return at < row.address; });
    if (after == rows.begin()) return nullptr;
    const LineRow& row = *std::prev(after);
    return row.line != 0 && covered(row.file) ? &row : nullptr;
  };
  std::map<std::string, FileCoverage> files;
  // A covered file with a line row gets an entry even if no probe falls in it.
  for (const LineRow& row : rows)
    if (row.line != 0 && covered(row.file)) files[row.file].file = row.file;
  const auto& probes = counter.probes();
  const auto& counts = counter.counts();
  std::map<std::pair<std::string, std::uint32_t>, std::uint32_t> blocks;  // branch sites per line
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const sandbox::CoverageProbe& probe = probes[i];
    const LineRow* row = row_at(probe.offset);
    if (row == nullptr) continue;
    FileCoverage& file = files[row->file];
    switch (probe.kind) {
      case Kind::Line: {
        // Looking the line up creates it at 0, so a line never reached still counts as found. The
        // highest count is taken because one pass over a line may meet several probes: 3, 3 and 1
        // give 3, not 7.
        std::uint64_t& hits = file.lines[row->line];
        hits = std::max(hits, counts[i]);
        break;
      }
      case Kind::FunctionEntry: {
        // lcov reads a function's name up to its first comma.
        std::string name = function_name(probe.function);
        std::replace(name.begin(), name.end(), ',', ';');
        // Functions of one name in one file are merged, adding hits and keeping the first line, so
        // the tracefile has one FN and one FNDA per name.
        auto same = std::find_if(file.functions.begin(), file.functions.end(),
                                 [&](const FileCoverage::Function& f) { return f.name == name; });
        if (same != file.functions.end())
          same->hits += counts[i];
        else
          file.functions.push_back({name, row->line, counts[i]});
        break;
      }
      case Kind::IfReached:
      case Kind::BrIfReached: {
        // The next probe says how the branch went: the then-arm's, or the fall-through's.
        const Kind partner = probe.kind == Kind::IfReached ? Kind::IfThen : Kind::BrIfFallthrough;
        // The two probes must be adjacent; a site without its partner is left out.
        if (i + 1 >= probes.size() || probes[i + 1].kind != partner) break;
        // One side is counted and the other is the difference: an if reached 10 times with 4 in
        // the then-arm gives 4 and 6; a br_if with 4 fall-throughs gives 6 taken and 4 not.
        // std::min keeps the unsigned subtraction from wrapping.
        const std::uint64_t reached = counts[i], first = counts[i + 1];
        // if: then, else; br_if: taken, not taken.
        const std::uint64_t one = probe.kind == Kind::IfReached ? first : reached - std::min(reached, first);
        const std::uint64_t other = probe.kind == Kind::IfReached ? reached - std::min(reached, first) : first;
        // Numbers the sites on a line from 0, so two conditions on one line stay apart.
        const std::uint32_t block = blocks[{row->file, row->line}]++;
        file.branches.push_back({row->line, block, 0, reached == 0 ? std::nullopt : std::optional(one)});
        file.branches.push_back({row->line, block, 1, reached == 0 ? std::nullopt : std::optional(other)});
        break;
      }
      default:
        break;
    }
  }
  std::vector<FileCoverage> out;
  for (auto& [path, file] : files) out.push_back(std::move(file));
  return out;
}

std::string lcov_tracefile(const std::vector<FileCoverage>& files, const std::string& source_root) {
  std::ostringstream out;
  for (const FileCoverage& file : files) {
    // The result is absolute only when `source_root` is.
    out << "TN:\nSF:" << normal_path(source_root + "/" + file.file) << '\n';
    for (const auto& f : file.functions) out << "FN:" << f.line << ',' << f.name << '\n';
    for (const auto& f : file.functions) out << "FNDA:" << f.hits << ',' << f.name << '\n';
    out << "FNF:" << file.functions.size() << "\nFNH:" << file.functions_hit() << '\n';
    for (const auto& b : file.branches)
      out << "BRDA:" << b.line << ',' << b.block << ',' << b.branch << ','
          << (b.taken ? std::to_string(*b.taken) : std::string("-")) << '\n';
    out << "BRF:" << file.branches.size() << "\nBRH:" << file.branches_hit() << '\n';
    for (const auto& [line, hits] : file.lines) out << "DA:" << line << ',' << hits << '\n';
    out << "LF:" << file.lines.size() << "\nLH:" << file.lines_hit() << "\nend_of_record\n";
  }
  return out.str();
}

bool write_html(const std::string& genhtml, const std::string& tracefile, const std::string& directory,
                std::string& error) {
  std::string ignored;
  return output_of({genhtml, "--quiet", "--branch-coverage", "--function-coverage", "--legend", "--title",
                    "tarvik_substrate by scenarios", "--output-directory", directory, tracefile},
                   ignored, error);
}

Json coverage_json(const std::vector<FileCoverage>& files) {
  Json list = Json::array();
  // Index 0 sums what was hit, index 1 what was found. The total percentage comes from these sums,
  // not from averaging files: 1 of 2 and 9 of 10 give 10 of 12, about 83.3.
  std::size_t lines[2] = {}, functions[2] = {}, branches[2] = {};
  for (const FileCoverage& file : files) {
    list.push_back({{"file", file.file},
                    {"lines", figure(file.lines_hit(), file.lines.size())},
                    {"functions", figure(file.functions_hit(), file.functions.size())},
                    {"branches", figure(file.branches_hit(), file.branches.size())}});
    lines[0] += file.lines_hit(), lines[1] += file.lines.size();
    functions[0] += file.functions_hit(), functions[1] += file.functions.size();
    branches[0] += file.branches_hit(), branches[1] += file.branches.size();
  }
  return {{"files", list},
          {"total",
           {{"lines", figure(lines[0], lines[1])},
            {"functions", figure(functions[0], functions[1])},
            {"branches", figure(branches[0], branches[1])}}}};
}

}  // namespace tarvik::tool
