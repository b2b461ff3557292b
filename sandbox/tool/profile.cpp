/*
 * Turns gas charged per call stack into reports, and reads from a WebAssembly module's bytes the
 * function names those reports need. Stacks stay lists of function indices until output, when a
 * FunctionNames built from the module turns them into text. folded() writes one line per named
 * stack, and flame_graph_svg() parses such lines back into a tree and draws it. All reading of the
 * binary goes through one bounded Reader and one section walker, which export lookup, name lookup
 * and the removal of custom sections share.
 */
#include "sandbox/tool/profile.hpp"

#include <algorithm>
#include <set>
#include <sstream>

#include "sandbox/tool/sha256.hpp"
#include "sandbox/tool/text.hpp"

namespace tarvik::tool {
namespace {

// A reader of the binary format's LEB128 numbers and names that stops at the end.
struct Reader {
  const std::uint8_t* at;
  const std::uint8_t* end;
  bool ok = true;
  // Seven bits a byte, lowest group first; a set high bit says another byte follows. The bytes e5
  // 8e 26 give 101 + (14 << 7) + (38 << 14) = 624485. Running out of input, or a fifth byte that
  // still asks for more, clears `ok` and yields 0, so only `ok` tells a failure from a real zero.
  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      if (at >= end) return ok = false, 0;
      std::uint8_t byte = *at++;
      value |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    ok = false;
    return 0;
  }
  std::string name() {
    std::uint32_t length = u32();
    // The length comes from the input, so it is held against the bytes left before anything is
    // copied. A failure returns the same empty string as a name of length 0; `ok` tells them
    // apart.
    if (!ok || length > static_cast<std::uint32_t>(end - at)) return ok = false, std::string();
    std::string text(reinterpret_cast<const char*>(at), length);
    at += length;
    return text;
  }
};

std::string escape_xml(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Each input character is looked at once, so the "&" of an inserted entity is not escaped
    // again.
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Calls `each(id, section)` for every section in order; false when the bytes are not a module
// header followed by whole sections.
template <typename Each>
bool for_each_section(const Bytes& module, Each each) {
  static constexpr std::uint8_t kHeader[] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  if (module.size() < sizeof kHeader || !std::equal(std::begin(kHeader), std::end(kHeader), module.begin()))
    return false;
  Reader reader{module.data() + sizeof kHeader, module.data() + module.size()};
  while (reader.at < reader.end) {
    // Kept at the id byte, so that a callback can copy the section with its id and size, while
    // `section` covers the contents alone.
    const std::uint8_t* start = reader.at;
    std::uint8_t id = *reader.at++;
    std::uint32_t size = reader.u32();
    if (!reader.ok || size > static_cast<std::uint32_t>(reader.end - reader.at)) return false;
    Reader section{reader.at, reader.at + size};
    reader.at += size;
    // The callback gets its own copy of the reader and may leave contents unread without
    // disturbing the walk. Sections before a broken one have been handed over by the time false is
    // returned.
    each(id, section, start);
  }
  return true;
}

}  // namespace

std::vector<ExportedFunction> exported_functions(const Bytes& module) {
  std::vector<ExportedFunction> out;
  for_each_section(module, [&](std::uint8_t id, Reader section, const std::uint8_t*) {
    if (id != 7) return;  // exports: kind 0 is a function
    std::uint32_t count = section.u32();
    // `count` is only a claim of the input: a failed read ends the loop however large it is.
    for (std::uint32_t i = 0; i < count && section.ok; ++i) {
      std::string name = section.name();
      if (section.at >= section.end) break;
      std::uint8_t kind = *section.at++;
      // Read for every kind, since the next entry starts after it; only then is the kind used to
      // filter.
      std::uint32_t index = section.u32();
      if (section.ok && kind == 0) out.push_back({index, name});
    }
  });
  return out;
}

FunctionNames::FunctionNames(const Bytes& module) {
  for_each_section(module, [&](std::uint8_t id, Reader section, const std::uint8_t*) {
    // The order of the test matters: reading the name moves `section` past it, to the first
    // subsection, and only custom sections (id 0) start with a name.
    if (id == 0 && section.name() == "name") {
      while (section.ok && section.at < section.end) {
        std::uint8_t sub = *section.at++;
        std::uint32_t sub_size = section.u32();
        if (!section.ok || sub_size > static_cast<std::uint32_t>(section.end - section.at)) break;
        // Subsections get a reader of their own, and the outer one steps over them first, so
        // skipping one or failing inside it leaves the next one reachable.
        Reader names{section.at, section.at + sub_size};
        section.at += sub_size;
        if (sub != 1) continue;  // 1: function names
        std::uint32_t count = names.u32();
        for (std::uint32_t i = 0; i < count && names.ok; ++i) {
          std::uint32_t index = names.u32();
          std::string name = names.name();
          // An entry cut off in the middle is dropped; those read before it stay.
          if (names.ok) names_[index] = name;
        }
        // Settled before the export names are added below, so it speaks of the "name" section
        // alone.
        from_name_section_ = !names_.empty();
      }
    }
  });
  // An export is known to its callers by its export name, not by the symbol behind it (the
  // first one, when a function is exported under several).
  std::map<std::uint32_t, std::string> exported;
  // emplace keeps the first name for an index; the assignment in the next loop then replaces what
  // the "name" section said.
  for (const ExportedFunction& function : exported_functions(module)) exported.emplace(function.index, function.name);
  for (const auto& [index, name] : exported) names_[index] = name;
}

std::optional<Bytes> without_custom_sections(const Bytes& module) {
  // The header is copied before it has been checked, with min() covering shorter input; if the
  // walk fails, this copy is discarded.
  Bytes out(module.begin(), module.begin() + std::min<std::size_t>(module.size(), 8));
  bool whole = for_each_section(module, [&](std::uint8_t id, Reader section, const std::uint8_t* start) {
    if (id != 0) out.insert(out.end(), start, section.end);
  });
  if (!whole) return std::nullopt;
  return out;
}

std::string named_twin_path(const std::string& module) {
  const std::string suffix = ".wasm";
  const bool wasm =
      module.size() >= suffix.size() && module.compare(module.size() - suffix.size(), suffix.size(), suffix) == 0;
  return (wasm ? module.substr(0, module.size() - suffix.size()) : module) + ".named.wasm";
}

std::string FunctionNames::operator()(std::uint32_t index) const {
  auto found = names_.find(index);
  return found != names_.end() ? found->second : "func[" + std::to_string(index) + "]";
}

void GasProfile::charge(const sandbox::ContractId& contract, const std::vector<std::uint32_t>& stack,
                        std::uint64_t gas) {
  // Gas of other contracts is dropped. Equal stacks share one entry, so the map grows with
  // distinct stacks, not with charges.
  if (contract == contract_) stacks_[stack] += gas;
}

std::uint64_t GasProfile::total() const {
  std::uint64_t sum = 0;
  for (const auto& [stack, gas] : stacks_) sum += gas;
  return sum;
}

std::string GasProfile::folded(const FunctionNames& names) const {
  std::map<std::string, std::uint64_t> lines;
  for (const auto& [stack, gas] : stacks_) {
    std::string line;
    for (std::uint32_t function : stack) line += (line.empty() ? "" : ";") + names(function);
    // Keyed by text, so stacks that differ in indices but read the same are merged into one line.
    lines[line] += gas;
  }
  std::vector<std::pair<std::string, std::uint64_t>> sorted(lines.begin(), lines.end());
  // The map hands the lines over in alphabetical order and the sort is stable, so equal gas always
  // prints in the same order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [line, gas] : sorted) out += line + " " + std::to_string(gas) + "\n";
  return out;
}

std::vector<GasProfile::FunctionCost> GasProfile::functions(const FunctionNames& names) const {
  std::map<std::string, FunctionCost> costs;
  for (const auto& [stack, gas] : stacks_) {
    if (stack.empty()) continue;
    std::set<std::string> seen;
    for (std::uint32_t function : stack) {
      std::string name = names(function);
      // A recursive function counts once per stack: 10 gas on a;b;a adds 10 to the total of a, not
      // 20, and 10 to the total of b. Only the last frame, a, gets the 10 as self gas.
      if (seen.insert(name).second) costs[name].total += gas;
    }
    costs[names(stack.back())].self += gas;
  }
  std::vector<FunctionCost> out;
  for (auto& [name, cost] : costs) {
    cost.name = name;
    out.push_back(cost);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FunctionCost& a, const FunctionCost& b) { return a.self > b.self; });
  return out;
}

std::string function_label(const std::string& symbol) {
  if (symbol.find("operator") != std::string::npos || symbol.find('{') != std::string::npos) return symbol;
  std::string name = symbol;
  const std::string anonymous = "(anonymous namespace)::";
  for (auto at = name.find(anonymous); at != std::string::npos; at = name.find(anonymous))
    name.erase(at, anonymous.size());
  // The name ends at the parameter list; it starts after the last scope or the return type.
  int depth = 0;
  std::size_t start = 0, end = name.size();
  // Scopes and spaces inside template arguments are passed over by `depth`. In "void f<int>(int)"
  // the space sets start to 5 and the "(" sets end to 11, which leaves "f<int>". The loop stops
  // there, so nothing in the parameters can move `start`.
  for (std::size_t i = 0; i < name.size() && end == name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    if (depth != 0) continue;
    if (name[i] == '(') end = i;
    if (name[i] == ' ') start = i + 1;
    if (name.compare(i, 2, "::") == 0) start = i + 2;
  }
  // Unbalanced angle brackets or an empty result fall back to the whole symbol.
  return depth == 0 && start < end ? name.substr(start, end - start) : symbol;
}

std::string flame_graph_svg(const std::string& folded, const std::string& title) {
  struct Node {
    std::map<std::string, Node> children;
    std::uint64_t gas = 0;
  };
  Node root;
  std::istringstream lines(folded);
  std::string line;
  std::size_t depth = 0;
  while (std::getline(lines, line)) {
    // The last space is the separator, because C++ names may hold spaces themselves. What follows
    // it has to be a number: stoull throws otherwise.
    auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    std::uint64_t gas = std::stoull(line.substr(space + 1));
    Node* node = &root;
    node->gas += gas;
    std::size_t levels = 0;
    std::istringstream frames(line.substr(0, space));
    std::string frame;
    while (std::getline(frames, frame, ';')) {
      node = &node->children[frame];
      // Every node on the path gets the gas, so a box is at least as wide as its children
      // together; the rest is its self gas.
      node->gas += gas;
      ++levels;
    }
    depth = std::max(depth, levels);
  }
  const double width = 1200, row = 18, top = 40;
  // One row more than the deepest stack, for the root. With depth 3 the height is 40 + 72 + 10 =
  // 122, and the top box lies at y = 122 - 10 - 72 = 40, just below the title.
  const double height = top + row * static_cast<double>(depth + 1) + 10;
  std::ostringstream svg;
  svg << R"(<?xml version="1.0" encoding="UTF-8"?>)" << '\n'
      << R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" << width << R"(" height=")" << height
      << R"(" viewBox="0 0 )" << width << ' ' << height << R"(" font-family="monospace" font-size="12">)" << '\n'
      << R"(<rect width="100%" height="100%" fill="#fdfaf3"/>)" << '\n'
      << R"(<text x="10" y="22" font-size="16">)" << escape_xml(title) << " (" << group_digits(root.gas)
      << " gas)</text>\n";
  // Depth 0 is the bottom row; each child starts where its elder siblings end.
  auto draw = [&](auto& self, const std::string& name, const Node& node, double x, std::size_t level) -> void {
    const double w = root.gas == 0 ? 0 : width * static_cast<double>(node.gas) / static_cast<double>(root.gas);
    // Drops boxes too narrow to see, with their children, which are no wider. It also returns
    // before the division by root.gas when that is 0.
    if (w < 0.5) return;
    const double y = height - 10 - row * static_cast<double>(level + 1);
    // The colour comes from the name alone, so a function looks the same in every graph.
    const auto digest = sha256(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    const int red = 205 + digest[0] % 50, green = 80 + digest[1] % 130, blue = digest[2] % 60;
    const double percent = 100.0 * static_cast<double>(node.gas) / static_cast<double>(root.gas);
    // to_string writes six decimals; one is kept by cutting, not rounding: 12.375000 shows as
    // 12.3.
    svg << "<g><title>" << escape_xml(name) << ": " << group_digits(node.gas) << " gas ("
        << std::to_string(percent).substr(0, std::to_string(percent).find('.') + 2) << "%)</title>"
        << R"(<rect x=")" << x << R"(" y=")" << y << R"(" width=")" << std::max(w - 0.5, 0.1) << R"(" height=")"
        << row - 1 << R"(" fill="rgb()" << red << ',' << green << ',' << blue << R"lit()" rx="2"/>)lit";
    // Each character is allotted 7.2 units: a box 60 wide fits 8, so a longer label shows 6
    // characters and "..". Below 3 there is no room for even one character before the dots.
    const std::size_t fits = static_cast<std::size_t>(w / 7.2);
    if (fits >= 3) {
      const std::string shown = function_label(name);
      std::string label = shown.size() <= fits ? shown : shown.substr(0, fits - 2) + "..";
      svg << R"(<text x=")" << x + 3 << R"(" y=")" << y + row - 5 << R"(">)" << escape_xml(label) << "</text>";
    }
    svg << "</g>\n";
    double child_x = x;
    for (const auto& [child_name, child] : node.children) {
      self(self, child_name, child, child_x, level + 1);
      // Advances past children too narrow to be drawn as well, so that later siblings keep their
      // place.
      child_x += width * static_cast<double>(child.gas) / static_cast<double>(root.gas);
    }
  };
  draw(draw, "all", root, 0, 0);
  svg << "</svg>\n";
  return svg.str();
}

}  // namespace tarvik::tool
