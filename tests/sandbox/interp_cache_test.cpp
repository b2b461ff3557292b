// The interpreter's cache of wabt's loaded form of a module: the form comes back from its
// encoding whole, a module is read by wabt once and then loaded from the cache with the same
// results and gas, and a damaged or foreign entry is read again, never loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "sandbox/src/interp_form.hpp"
#include "sandbox/src/metering.hpp"
#include "tests/sandbox/test_support.hpp"

namespace tarvik::sandbox::testing {
namespace {

namespace fs = std::filesystem;

Bytes registry_module() {
  std::ifstream file(TARVIK_REGISTRY_WASM, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

Bytes metered(const Bytes& wasm) {
  MeteredModule out;
  EXPECT_EQ(meter_module(wasm, GasSchedule{}, Limits{}, &out), "");
  return out.wasm;
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".interp") found.push_back(entry.path());
  return found;
}

using InterpCache = CacheFolderTest;

// Tables, element and data segments (active and passive), globals and a start function, as
// they come and (where the host takes them) rewritten; and the registry's own code.
TEST_F(InterpCache, TheLoadedFormComesBackWhole) {
  for (const char* name : {"probe", "table_set", "data_drop", "gas", "prices", "start_function"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(loaded_form_round_trips(module_bytes(name)));
  }
  for (const char* name : {"probe", "gas", "prices"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(loaded_form_round_trips(metered(module_bytes(name))));
  }
  Bytes registry = registry_module();
  ASSERT_GT(registry.size(), 1000u);
  EXPECT_TRUE(loaded_form_round_trips(metered(registry)));
}

// Calls of every kind of ending on the probe module, each answer and its gas.
std::vector<std::string> probe_session() {
  Sandbox sandbox;
  const ContractId id = contract_id(7);
  const ContractId other = contract_id(8);
  deploy_probe(sandbox, id);
  deploy_probe(sandbox, other);
  struct Step {
    const char* function;
    Bytes argument;
    std::uint64_t gas;
  };
  const Step steps[] = {
      {"echo", text_bytes("hello"), 0},
      {"write", write_argument(5000, text_bytes("kept")), 0},
      {"write_then_trap", write_argument(6000, text_bytes("lost")), 0},
      {"write_then_panic", write_argument(6000, text_bytes("lost")), 0},
      {"write_then_burn", {}, 5000},
      {"grow", u32_bytes(1), 0},
      {"touch", touch_argument(0, 3), 0},
      {"emit", emit_argument("topic", text_bytes("payload")), 0},
      {"call", call_argument(other, "echo", text_bytes("nested")), 0},
      {"recurse", u32_bytes(50), 0},
      {"deep", {}, 0},
  };
  std::vector<std::string> seen;
  for (const Step& step : steps) {
    CallResult result = sandbox.call(Origin::none(), id, step.function, step.argument, step.gas);
    seen.push_back(std::string(step.function) + " " + std::to_string(static_cast<int>(result.outcome)) + " " +
                   std::to_string(result.gas_used) + " " + as_text(result.data) + " " +
                   std::to_string(result.events.size()));
  }
  seen.push_back(as_text(memory_bytes(sandbox, id, 5000, 8)));
  return seen;
}

TEST_F(InterpCache, AModuleIsReadOnceThenLoadedFromTheCache) {
  std::size_t reads = modules_read_by_wabt();
  std::vector<std::string> first = probe_session();
  EXPECT_EQ(modules_read_by_wabt(), reads + 1);  // two contracts of one module: one entry
  ASSERT_EQ(entries(dir_).size(), 1u);
  EXPECT_EQ(probe_session(), first);
  EXPECT_EQ(modules_read_by_wabt(), reads + 1);

  // Without a usable cache folder (one that others may write) every deployment reads the
  // module, with the same outcome.
  const fs::path open = dir_ / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  setenv("TARVIK_AOT_CACHE", open.c_str(), 1);
  EXPECT_EQ(probe_session(), first);
  EXPECT_EQ(modules_read_by_wabt(), reads + 3);
  EXPECT_TRUE(entries(open).empty());
}

TEST_F(InterpCache, ADamagedOrForeignEntryIsReadAgainNotLoaded) {
  struct Damage {
    const char* name;
    std::function<void(const fs::path& entry, const fs::path& foreign)> damage;
  };
  const Damage cases[] = {
      {"a truncated entry",
       [](const fs::path& entry, const fs::path&) { fs::resize_file(entry, fs::file_size(entry) / 2); }},
      {"an empty entry", [](const fs::path& entry, const fs::path&) { fs::resize_file(entry, 0); }},
      {"an entry changed in one byte",
       [](const fs::path& entry, const fs::path&) {
         std::fstream file(entry, std::ios::binary | std::ios::in | std::ios::out);
         file.seekp(static_cast<std::streamoff>(fs::file_size(entry) / 2));
         file.put('\x5a');
       }},
      {"a sound entry of another module under its name",
       [](const fs::path& entry, const fs::path& foreign) {
         fs::copy_file(foreign, entry, fs::copy_options::overwrite_existing);
       }},
  };
  // The registry's entry, to stand in for a foreign one.
  Sandbox registry_host;
  ASSERT_EQ(registry_host.deploy_wasm(contract_id(9), registry_module()), "");
  ASSERT_EQ(entries(dir_).size(), 1u);
  const fs::path foreign = dir_ / "foreign";
  fs::rename(entries(dir_)[0], foreign);

  std::vector<std::string> expected = probe_session();
  ASSERT_EQ(entries(dir_).size(), 1u);
  const fs::path entry = entries(dir_)[0];
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(entry, foreign);
    std::size_t reads = modules_read_by_wabt();
    EXPECT_EQ(probe_session(), expected);
    EXPECT_EQ(modules_read_by_wabt(), reads + 1);
    // Written again: the next deployment loads it.
    EXPECT_EQ(probe_session(), expected);
    EXPECT_EQ(modules_read_by_wabt(), reads + 1);
  }
}

}  // namespace
}  // namespace tarvik::sandbox::testing
