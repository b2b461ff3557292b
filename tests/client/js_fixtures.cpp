// Writes what the JavaScript client's tests hold it against, all of it produced by the tool:
// every export's example result archived by the tool's codec, every event of the example
// scenarios as the module emitted it (its bytes and the tool's reading), every abort message
// those scenarios met, and damaged archives of every argument, result and payload with the
// tool's verdict on them (the interface file's codec, which the interface tests hold against
// the compiled layouts).
//
//   client_js_fixtures MODULE INTERFACE OUT SCENARIO...
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "sandbox/tool/contracts.hpp"
#include "sandbox/tool/events.hpp"
#include "sandbox/tool/interface_codec.hpp"
#include "sandbox/tool/scenario.hpp"
#include "sandbox/tool/type_names.hpp"
#include "tests/interface/damage.hpp"

namespace tarvik::testing {
namespace {

using tool::Json;

// Where the damaged archives pretend to lie, so that addresses in verdicts are fixed.
constexpr std::uint32_t kBase = 0x10000;

std::string hex(const Bytes& bytes) { return tool::to_hex(bytes.data(), bytes.size()); }

// The tool's example value of T, and its archived bytes.
template <class T>
T example_of(Bytes& bytes) {
  T value{};
  tool::Problem problem;
  if (!tool::decode(tool::Codec<T>::example(), "example", value, problem)) std::abort();
  tool::archive_value(value, bytes);
  return value;
}

template <class T>
void add_result(const char* name, Json& results) {
  if constexpr (!std::is_same_v<T, Unit>) {
    Bytes bytes;
    const T value = example_of<T>(bytes);
    results.push_back(
        {{"export", name}, {"type", tool::type_name<T>()}, {"value", tool::encode(value)}, {"hex", hex(bytes)}});
  }
}

// Damaged archives of `type` made from `seed`, each with the tool's verdict ("ok" or the
// validator's rendering).
void add_damaged(const tool::InterfaceType& type, const Bytes& seed, std::uint32_t random_seed, Json& out) {
  std::mt19937 random(random_seed);
  for (int i = 0; i < 40; ++i) {
    const Bytes bytes = damaged(seed, random);
    Json decoded;
    std::string error;
    const bool ok = tool::decode_value(type, bytes, kBase, decoded, error);
    out.push_back({{"type", type.name}, {"hex", hex(bytes)}, {"verdict", ok ? "ok" : error}});
  }
}

template <class T>
void add_damaged_example(const tool::Interface& interface, std::uint32_t random_seed, Json& out) {
  if constexpr (!std::is_same_v<T, Unit>) {
    Bytes bytes;
    example_of<T>(bytes);
    add_damaged(*interface.find_type(tool::type_name<T>()), bytes, random_seed, out);
  }
}

int write(const std::string& module_path, const std::string& interface_path, const std::string& out_path,
          const std::vector<std::string>& scenarios) {
  std::ifstream in(module_path, std::ios::binary);
  const Bytes module{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  tool::Problem loading;
  const auto interface = tool::Interface::load(interface_path, loading);
  if (!interface) {
    std::cerr << loading.text() << '\n';
    return 1;
  }
  Json out = {{"base", kBase},
              {"results", Json::array()},
              {"events", Json::array()},
              {"messages", Json::array()},
              {"damaged", Json::array()},
              {"damaged_events", Json::array()}};

#define TARVIK_FIXTURE(name, Arg, Result, Kind) add_result<TARVIK_TYPE(Result)>(#name, out["results"]);
  TARVIK_EXPORTS(TARVIK_FIXTURE)
#undef TARVIK_FIXTURE

  std::set<std::string> messages;
  std::map<std::string, std::pair<std::string, Bytes>> payload_seeds;  // an event of every topic and attribute
  for (const std::string& path : scenarios) {
    tool::Scenario scenario;
    tool::Problem problem;
    if (!tool::load_scenario(path, scenario, problem)) {
      std::cerr << problem.text() << '\n';
      return 1;
    }
    tool::DeployOptions deploy;
    if (scenario.init) deploy.init = tool::hub_id();
    std::string error;
    auto session = tool::Session::create(":memory:", module, deploy, error);
    // The host keeps no log of every event unless asked (init's, before this, are none).
    if (session) session->keep_event_log();
    tool::RunOptions options;
    options.quiet = true;
    options.keep_records = true;
    tool::RunSummary summary;
    std::ostringstream ignored;
    if (!session || !tool::run_scenario(*session, scenario, options, ignored, nullptr, summary, error)) {
      std::cerr << path << ": " << error << '\n';
      return 1;
    }
    for (const sandbox::Event& event : session->sandbox().event_log()) {
      const Json decoded = tool::decode_event(event.topic, event.payload);
      out["events"].push_back(
          {{"scenario", path}, {"topic", event.topic}, {"hex", hex(event.payload)}, {"decoded", decoded}});
      payload_seeds.emplace(event.topic + "/" + decoded.value("attribute", decoded.value("kind", "")),
                            std::pair(event.topic, event.payload));
    }
    for (const Json& record : summary.records)
      if (record.value("outcome", "") == "panic") messages.insert(record["message"].get<std::string>());
  }
  for (const std::string& message : messages) out["messages"].push_back(message);

  std::uint32_t random_seed = 1;
#define TARVIK_FIXTURE(name, Arg, Result, Kind)                                     \
  add_damaged_example<TARVIK_TYPE(Arg)>(*interface, random_seed++, out["damaged"]); \
  add_damaged_example<TARVIK_TYPE(Result)>(*interface, random_seed++, out["damaged"]);
  TARVIK_EXPORTS(TARVIK_FIXTURE)
#undef TARVIK_FIXTURE
  // The payloads the module emitted, damaged, as the tool reads them by their topic.
  for (const auto& [key, event] : payload_seeds) {
    const auto& [topic, payload] = event;
    std::mt19937 random(random_seed++);
    for (int i = 0; i < 40; ++i) {
      const Bytes bytes = damaged(payload, random);
      Json decoded;
      std::string error;
      const bool ok = tool::decode_event_payload(*interface, topic, bytes, kBase, decoded, error);
      out["damaged_events"].push_back(
          {{"topic", topic}, {"hex", hex(bytes)}, {"decoded", ok ? decoded : Json(nullptr)}});
    }
  }

  std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
  file << out.dump(1) << '\n';
  return file ? 0 : 1;
}

}  // namespace
}  // namespace tarvik::testing

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: client_js_fixtures MODULE INTERFACE OUT SCENARIO...\n";
    return 2;
  }
  return tarvik::testing::write(argv[1], argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
}
