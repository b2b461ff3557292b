// tarvik profile through the binary: every unit of a call's gas lands on one call stack, the
// folded stacks add up to the call's gas, and the flame graph is an SVG of those stacks. The
// function names come from the build's named twin, which holds the deployed module's bytes.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "sandbox/tool/profile.hpp"
#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

std::string slurp_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Sum of the folded stacks' counts; with a `root`, every stack must start with it.
std::uint64_t folded_total(const std::string& folded, const std::string& root) {
  std::uint64_t total = 0;
  std::istringstream lines(folded);
  std::string line;
  while (std::getline(lines, line)) {
    if (!root.empty()) {
      EXPECT_TRUE(line.rfind(root + ";", 0) == 0 || line.rfind(root + " ", 0) == 0) << line;
    }
    total += std::stoull(line.substr(line.rfind(' ') + 1));
  }
  return total;
}

Bytes read_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(NamedTwin, IsTheDeployedModulePlusANameSection) {
  const Bytes deployed = module_bytes(), twin = read_bytes(TARVIK_NAMED_MODULE_PATH);
  ASSERT_FALSE(deployed.empty());
  ASSERT_GT(twin.size(), deployed.size());
  // Every section but the custom ones, byte for byte and in order; the deployable has none.
  EXPECT_EQ(without_custom_sections(twin), deployed);
  EXPECT_EQ(without_custom_sections(deployed), deployed);
  FunctionNames names(twin);
  EXPECT_TRUE(names.from_name_section());
  EXPECT_FALSE(FunctionNames(deployed).from_name_section());
  // The name section names the module's own functions, not only what the export section does.
  std::size_t named = 0, exported = 0;
  for (std::uint32_t i = 0; i < 4096; ++i) {
    named += names(i).rfind("func[", 0) != 0;
    exported += FunctionNames(deployed)(i).rfind("func[", 0) != 0;
  }
  EXPECT_GT(named, exported + 20);
}

TEST(NamedTwin, CustomSectionsAreAllThatIsDropped) {
  const Bytes header = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  const Bytes type = {0x01, 0x04, 0x01, 0x60, 0x00, 0x00};            // one type () -> ()
  const Bytes name = {0x00, 0x05, 0x04, 'n', 'a', 'm', 'e'};          // an empty "name" section
  const Bytes other = {0x00, 0x03, 0x02, 'p', 'r'};                   // another custom section
  const Bytes data = {0x0b, 0x01, 0x00};                              // zero data segments
  const Bytes big_size = {0x01, 0x80, 0x80, 0x80, 0x80, 0x01, 0x60};  // size past the end
  struct Case {
    const char* what;
    Bytes module;
    std::optional<Bytes> expected;
  };
  const Case cases[] = {
      {"header alone", header, header},
      {"no custom section", concat({header, type, data}), concat({header, type, data})},
      {"custom sections anywhere", concat({header, name, type, other, data, name}), concat({header, type, data})},
      {"a section past the end", concat({header, type, big_size}), std::nullopt},
      {"a truncated section", concat({header, Bytes(type.begin(), type.end() - 1)}), std::nullopt},
      {"not a module", Bytes{0x00, 0x61, 0x73, 0x6d, 0x02, 0x00, 0x00, 0x00}, std::nullopt},
      {"too short", Bytes{0x00, 0x61}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(without_custom_sections(c.module), c.expected) << c.what;
}

TEST(NamedTwin, IsFoundBesideTheModule) {
  EXPECT_EQ(named_twin_path("build/tarvik_substrate.wasm"), "build/tarvik_substrate.named.wasm");
  EXPECT_EQ(named_twin_path("/x/module"), "/x/module.named.wasm");
  EXPECT_EQ(named_twin_path("a.wasm.bak"), "a.wasm.bak.named.wasm");
}

TEST(Profile, FlameGraphBoxesShowTheFunctionsOwnName) {
  const struct {
    const char* symbol;
    const char* label;
  } cases[] = {
      {"tarvik::substrate::SubstrateState::authorize_pool_contract() const", "authorize_pool_contract"},
      {"void tarvik::substrate::ops::(anonymous namespace)::replace<unsigned long long>(unsigned long long&, "
       "unsigned long long const&, tarvik::archive::Str)",
       "replace<unsigned long long>"},
      {"tarvik::archive::Layout<tarvik::archive::Str>::resolve(tarvik::archive::Writer&, tarvik::archive::Str const&)",
       "resolve"},
      {"void tarvik::host::emit<19u, tarvik::OperatorLifecycleOf<tarvik::OperatorInfo const*>>(char const (&) [19u], "
       "tarvik::OperatorLifecycleOf<tarvik::OperatorInfo const*> const&)",
       "emit<19u, tarvik::OperatorLifecycleOf<tarvik::OperatorInfo const*>>"},
      {"set_active_stake", "set_active_stake"},
      {"byn$mgfn-shared$export_set_active_stake.command_export",
       "byn$mgfn-shared$export_set_active_stake.command_export"},
      {"tarvik::operator==(tarvik::ContractId const&, tarvik::ContractId const&)",
       "tarvik::operator==(tarvik::ContractId const&, tarvik::ContractId const&)"},
      {"func[50]", "func[50]"},
      {"a<b(int)", "a<b(int)"},  // unbalanced: shown as it is
  };
  for (const auto& c : cases) EXPECT_EQ(function_label(c.symbol), c.label) << c.symbol;
  // The box shows the label, its title the whole symbol.
  const std::string svg = flame_graph_svg("x;tarvik::archive::Writer::reserve(unsigned int) 10\n", "t");
  EXPECT_NE(svg.find("<title>tarvik::archive::Writer::reserve(unsigned int): 10 gas"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">reserve</text>"), std::string::npos) << svg;
}

TEST(Profile, NamesComeFromATwinWithTheSameCode) {
  TempDir dir;
  const std::string module = dir.path("m.wasm"), twin = dir.path("m.named.wasm");
  const std::string scenario = std::string(TARVIK_EXAMPLES_DIR) + "/scenarios/refused-callers.json";
  write_bytes(module, module_bytes());
  Bytes other = module_bytes();
  other.back() ^= 1;  // the last byte is static data: still a module, other bytes
  struct Case {
    const char* what;
    std::optional<Bytes> twin;         // written beside m.wasm
    std::vector<std::string> options;  // added to the profile command
    int status;
    const char* names;  // the "names" answer
    std::string note;   // part of the fallback note; "" when names come from a name section
  };
  const Case cases[] = {
      {"the build's twin", read_bytes(TARVIK_NAMED_MODULE_PATH), {}, 0, "name section", ""},
      {"no twin", std::nullopt, {}, 0, "exports", "no named twin at " + twin},
      {"a twin of other code", other, {}, 0, "exports", "the named twin " + twin + " has other code"},
      {"a twin that is no module", Bytes{'n', 'o'}, {}, 0, "exports", "not a usable wasm module"},
      {"--names with the same code", std::nullopt, {"--names", TARVIK_NAMED_MODULE_PATH}, 0, "name section", ""},
      {"--names with other code", std::nullopt, {"--names", twin + ".other"}, 2, "", ""},
  };
  write_bytes(twin + ".other", other);
  for (const Case& c : cases) {
    std::filesystem::remove(twin);
    if (c.twin) write_bytes(twin, *c.twin);
    std::vector<std::string> args = {"--json",     "--module", module,  "profile",
                                     "--scenario", scenario,   "--out", dir.path("p")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun run = run_tool(args);
    ASSERT_EQ(run.status, c.status) << c.what << ": " << run.err;
    if (c.status != 0) {
      EXPECT_NE(run.err.find("its code differs from the profiled module's"), std::string::npos) << run.err;
      continue;
    }
    Json answer = Json::parse(run.out);
    EXPECT_EQ(answer["names"], c.names) << c.what;
    EXPECT_EQ(answer.contains("note"), !c.note.empty()) << c.what;
    if (!c.note.empty()) {
      EXPECT_NE(answer["note"].get<std::string>().find(c.note), std::string::npos) << answer["note"];
    }
    // Numbered functions exactly when there are no names; C++ symbols when there are.
    const std::string heaviest = answer["functions"][0]["function"];
    EXPECT_EQ(heaviest.rfind("func[", 0) == 0, !c.note.empty()) << c.what << ": " << heaviest;
    EXPECT_EQ(heaviest.find("::") != std::string::npos, c.note.empty()) << c.what << ": " << heaviest;
  }
  // People read the note under the table.
  std::filesystem::remove(twin);
  ToolRun run = run_tool({"--module", module, "profile", "--scenario", scenario, "--out", dir.path("p")});
  EXPECT_NE(run.out.find("(no named twin at " + twin + ": functions other than exports are numbered"),
            std::string::npos)
      << run.out;
}

TEST(Profile, ACallsGasLandsOnItsStacks) {
  TempDir dir;
  const std::string state = dir.path("state.db");
  ASSERT_TRUE(fresh_session(state));
  const std::string before = fingerprint(state);
  struct Case {
    std::vector<std::string> call;
  };
  const Case cases[] = {{{"set_active_stake", "5"}},
                        {{"set_active_stake", "5", "--as", "external"}},  // an abort is profiled too
                        {{"operators_sorted"}}};
  for (const Case& c : cases) {
    std::vector<std::string> query = {"--state", state, "query", "--json"};
    query.insert(query.end(), c.call.begin(), c.call.end());
    Json record = Json::parse(run_tool(query).out);
    std::vector<std::string> args = {"--state", state, "--json", "profile", "--out", dir.path("p")};
    args.insert(args.end(), c.call.begin(), c.call.end());
    ToolRun run = run_tool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    Json profile = Json::parse(run.out);
    EXPECT_EQ(profile["gas"], record["gas"]) << c.call[0];
    EXPECT_EQ(profile["names"], "name section");  // the build's twin, found beside the module
    EXPECT_EQ(profile["names_from"], TARVIK_NAMED_MODULE_PATH);
    EXPECT_EQ(folded_total(slurp_file(dir.path("p.folded")), c.call[0]), record["gas"].get<std::uint64_t>());
    std::uint64_t self = 0;
    for (const Json& f : profile["functions"]) self += f["self"].get<std::uint64_t>();
    EXPECT_EQ(self, record["gas"].get<std::uint64_t>());
    EXPECT_GT(profile["functions"].size(), 1u);

    const std::string svg = slurp_file(dir.path("p.svg"));
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
    EXPECT_NE(svg.find("<title>" + c.call[0] + ": "), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
  }
  EXPECT_EQ(fingerprint(state), before);  // profiling a call is a dry run
}

TEST(Profile, ScenariosAddUpToTheirCalls) {
  TempDir dir;
  const std::string scenario = std::string(TARVIK_EXAMPLES_DIR) + "/scenarios/refused-callers.json";
  Json runs = Json::parse(run_tool({"run", "--json", scenario}).out);
  std::uint64_t gas = runs[0]["gas"];
  ToolRun run = run_tool({"--json", "profile", "--scenario", scenario, "--out", dir.path("s")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out)["gas"], gas);
  EXPECT_EQ(folded_total(slurp_file(dir.path("s.folded")), ""), gas);
}

}  // namespace
}  // namespace tarvik::tool::testing
