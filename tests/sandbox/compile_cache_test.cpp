// The compiled engine's cache: a damaged entry is found out and built again, never loaded (a
// truncated object used to end the process with SIGBUS, a garbage one failed the deployment);
// folders that a killed build left behind go; a folder other users may write is refused; the
// compiler runs under limits.
//
// Each deployment runs in a child process: a process keeps what it has loaded, so only a fresh
// one reads the cache again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "sandbox/src/aot_cache.hpp"
#include "sandbox/src/metering.hpp"
#include "sandbox/src/module_cache.hpp"
#include "tests/sandbox/module_builder.hpp"
#include "tests/sandbox/test_support.hpp"

namespace tarvik::sandbox::testing {
namespace {

namespace fs = std::filesystem;

// A module of its own per case (`tag`), so that no earlier test has it loaded.
Bytes tagged_module(std::uint8_t tag) {
  ModuleBuilder module;
  module.data(100, Bytes{tag});
  module.callable("run", {}, Bytes{0x41, 0x00, 0x41, 0x00, 0x28, 0x00, 0x64, 0x36, 0x02, 0x00, 0x41, 0x04});
  return module.bytes();
}

// Deploys and calls `wasm` on the compiled engine in a child process: 0 when the answer was the
// module's tag; otherwise the child's exit status (or 1000 + the signal that ended it).
int deploy_in_child(const Bytes& wasm, std::uint8_t tag, std::string* error) {
  int pipes[2];
  if (pipe(pipes) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(pipes[0]);
    Sandbox sandbox(GasSchedule{}, Limits{}, EngineKind::Aot);
    std::string deployed = sandbox.deploy_wasm(contract_id(1), wasm);
    if (!deployed.empty()) {
      if (write(pipes[1], deployed.data(), deployed.size()) < 0) _exit(3);
      _exit(2);
    }
    CallResult result = sandbox.call(Origin::none(), contract_id(1), "run", {});
    _exit(result.outcome == Outcome::Ok && result.data == u32_bytes(tag) ? 0 : 4);
  }
  close(pipes[1]);
  char chunk[1024];
  while (ssize_t got = read(pipes[0], chunk, sizeof chunk)) {
    if (got < 0) break;
    error->append(chunk, static_cast<std::size_t>(got));
  }
  close(pipes[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::vector<fs::path> files_ending(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(entry.path());
    }
  }
  return found;
}

using CompileCache = CacheFolderTest;

struct DamageCase {
  const char* name;
  std::function<void(const fs::path& dir)> damage;
};

TEST_F(CompileCache, ADamagedEntryIsBuiltAgainNotLoaded) {
  const DamageCase cases[] = {
      {"a truncated object",
       [](const fs::path& dir) {
         for (const fs::path& object : files_ending(dir, ".so")) fs::resize_file(object, fs::file_size(object) / 2);
       }},
      {"an object of garbage",
       [](const fs::path& dir) {
         for (const fs::path& object : files_ending(dir, ".so")) {
           std::ofstream(object, std::ios::binary | std::ios::trunc) << std::string(fs::file_size(object) + 64, 'x');
         }
       }},
      {"an object changed in one byte",
       [](const fs::path& dir) {
         for (const fs::path& object : files_ending(dir, ".so")) {
           std::fstream file(object, std::ios::binary | std::ios::in | std::ios::out);
           file.seekp(4000);
           file.put('\x7f');
         }
       }},
      {"a check of garbage",
       [](const fs::path& dir) {
         for (const fs::path& check : files_ending(dir, ".check")) std::ofstream(check) << "junk";
       }},
      {"no check",
       [](const fs::path& dir) {
         for (const fs::path& check : files_ending(dir, ".check")) fs::remove(check);
       }},
  };
  std::uint8_t tag = 0x40;
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wasm = tagged_module(++tag);
    std::string error;
    ASSERT_EQ(deploy_in_child(wasm, tag, &error), 0) << error;
    ASSERT_FALSE(files_ending(dir_, ".so").empty());
    c.damage(dir_);
    error.clear();
    EXPECT_EQ(deploy_in_child(wasm, tag, &error), 0) << error;
    // Built again: a third process finds a sound entry and does not need to build.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1000);
    for (const fs::path& object : files_ending(dir_, ".so")) fs::last_write_time(object, long_ago);
    EXPECT_EQ(deploy_in_child(wasm, tag, &error), 0) << error;
    for (const fs::path& object : files_ending(dir_, ".so")) {
      EXPECT_LT(fs::last_write_time(object), long_ago + std::chrono::hours(1)) << "rebuilt although sound";
    }
    fs::remove_all(dir_);
  }
}

// An entry checked once is not checked again while it stays as it was (its identity is left
// beside it), and is checked again once anything changed it.
TEST_F(CompileCache, AnEntryCheckedOnceIsCheckedAgainWhenChanged) {
  const std::uint8_t tag = 0x50;
  Bytes wasm = tagged_module(tag);
  std::string error;
  ASSERT_EQ(deploy_in_child(wasm, tag, &error), 0) << error;
  EXPECT_TRUE(files_ending(dir_, ".seen").empty()) << "entries changed under a second ago are not remembered";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(deploy_in_child(wasm, tag, &error), 0) << error;
  EXPECT_EQ(files_ending(dir_, ".so.seen").size(), 1u);
  EXPECT_EQ(files_ending(dir_, ".metered.seen").size(), 1u);
  ASSERT_EQ(deploy_in_child(wasm, tag, &error), 0) << error;  // through what was remembered
  for (const char* suffix : {".so", ".metered"}) {
    for (const fs::path& entry : files_ending(dir_, suffix)) {
      std::fstream file(entry, std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(static_cast<std::streamoff>(fs::file_size(entry) / 2));
      file.put('\x7f');
    }
  }
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1000);
  for (const fs::path& object : files_ending(dir_, ".so")) fs::last_write_time(object, long_ago);
  EXPECT_EQ(deploy_in_child(wasm, tag, &error), 0) << error;
  for (const fs::path& object : files_ending(dir_, ".so")) {
    EXPECT_GT(fs::last_write_time(object), long_ago + std::chrono::hours(1)) << "a changed object was not built again";
  }
}

TEST_F(CompileCache, FoldersAKilledBuildLeftAreRemoved) {
  std::string error;
  ASSERT_EQ(deploy_in_child(tagged_module(0x60), 0x60, &error), 0) << error;
  fs::path abandoned = dir_ / "build.abc123";
  fs::path recent = dir_ / "build.def456";
  for (const fs::path& folder : {abandoned, recent}) {
    fs::create_directory(folder);
    std::ofstream(folder / "contract.c") << "half a file";
  }
  fs::last_write_time(abandoned, fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::path copy = dir_ / "load-0123-99999.so";  // a copy made for loading by a killed process
  std::ofstream(copy) << "an object";
  fs::last_write_time(copy, fs::file_time_type::clock::now() - std::chrono::hours(2));
  ASSERT_EQ(deploy_in_child(tagged_module(0x61), 0x61, &error), 0) << error;
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(recent)) << "a build that may still be running is left alone";
}

TEST_F(CompileCache, AFolderOthersMayWriteIsRefused) {
  fs::create_directories(dir_);
  chmod(dir_.c_str(), 0777);
  std::string error;
  EXPECT_EQ(deploy_in_child(tagged_module(0x70), 0x70, &error), 2);
  EXPECT_EQ(error, "the compile cache folder " + dir_.string() +
                       " may be written by other users (chmod go-w, or set TARVIK_AOT_CACHE)");
  fs::remove_all(dir_);
  fs::create_directories(dir_.parent_path());
  fs::create_directory_symlink(fs::temp_directory_path(), dir_);
  error.clear();
  EXPECT_EQ(deploy_in_child(tagged_module(0x71), 0x71, &error), 2);
  EXPECT_EQ(error, "the compile cache folder " + dir_.string() + " is not a folder");
  fs::remove(dir_);
}

// An entry's name proves nothing: an entry found under the name of another module, or of other
// settings (as a collision of names would put it there), is no entry for them; they are
// rewritten and get their own.
TEST_F(CompileCache, AnEntryServesOnlyTheModuleAndSettingsItWasMadeFrom) {
  const Bytes a = tagged_module(0x92), b = tagged_module(0x93);
  GasSchedule dearer;
  dearer.instruction = 2;
  MeteredModule from_a, from_b, dearer_a;
  ASSERT_EQ(metered_module(a, GasSchedule{}, Limits{}, &from_a), "");
  const std::vector<fs::path> first = files_ending(dir_, ".metered");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(metered_module(b, GasSchedule{}, Limits{}, &from_b), "");
  ASSERT_EQ(metered_module(a, dearer, Limits{}, &dearer_a), "");
  ASSERT_NE(from_b.wasm, from_a.wasm);
  ASSERT_NE(dearer_a.wasm, from_a.wasm);
  std::vector<fs::path> others;
  for (const fs::path& entry : files_ending(dir_, ".metered"))
    if (entry != first[0]) others.push_back(entry);
  ASSERT_EQ(others.size(), 2u);
  for (const fs::path& other : others) fs::copy_file(first[0], other, fs::copy_options::overwrite_existing);

  MeteredModule again_b, again_dearer_a;
  ASSERT_EQ(metered_module(b, GasSchedule{}, Limits{}, &again_b), "");
  ASSERT_EQ(metered_module(a, dearer, Limits{}, &again_dearer_a), "");
  EXPECT_EQ(again_b.wasm, from_b.wasm) << "another module's entry was taken";
  EXPECT_EQ(again_b.digest, from_b.digest);
  EXPECT_EQ(again_dearer_a.wasm, dearer_a.wasm) << "an entry of other settings was taken";
  EXPECT_EQ(again_dearer_a.digest, dearer_a.digest);
}

}  // namespace
}  // namespace tarvik::sandbox::testing

namespace tarvik::sandbox::testing {
namespace {

// The compiler runs under limits: one it cannot build within them is refused with the reason.
TEST_F(CompileCache, ACompilerBeyondItsLimitsRefusesTheModule) {
  Bytes wasm = tagged_module(0x72);
  MeteredModule metered;
  ASSERT_EQ(meter_module(wasm, GasSchedule{}, Limits{}, &metered), "");
  BuildInputs inputs;
  inputs.wasm = &metered.wasm;
  inputs.glue = "int tarvik_glue;";
  inputs.runtime = "int tarvik_runtime;";
  inputs.trap_handler = "";
  CompilerLimits tight;
  tight.memory_bytes = std::uint64_t{16} << 20;  // too little for the compiler to start
  CompiledObject object;
  std::string error = compiled_object(inputs, tight, &object);
  EXPECT_EQ(error.rfind("the module is too costly to compile: ", 0), 0u) << error;
  EXPECT_NE(error.find("16 MiB of memory"), std::string::npos) << error;
  EXPECT_TRUE(files_ending(dir_, ".so").empty());
}

}  // namespace
}  // namespace tarvik::sandbox::testing

namespace tarvik::sandbox::testing {
namespace {

// An object is named by the rewrite's digest, not by hashing the rewritten bytes again: a module
// rewritten otherwise (another price, another memory cap) must never run on the object of an
// earlier rewrite, in this process (which keeps what it loaded by name) or from the cache.
TEST_F(CompileCache, EachRewriteRunsOnAnObjectOfItsOwn) {
  ModuleBuilder builder;
  // memory.grow by 100 pages: its answer (old size, or -1 beyond the cap) is the result.
  builder.callable("run", {}, Bytes{0x41, 0x00, 0x41, 0xE4, 0x00, 0x40, 0x00, 0x36, 0x02, 0x00, 0x41, 0x04});
  const Bytes wasm = builder.bytes();
  struct Case {
    const char* name;
    GasSchedule schedule;
    Limits limits;
  };
  Case cases[] = {{"as given", {}, {}}, {"dearer instructions", {}, {}}, {"a memory capped at 3 pages", {}, {}}};
  cases[1].schedule.instruction = 3;
  cases[2].limits.max_memory_pages = 3;
  std::set<std::pair<Bytes, std::uint64_t>> answers;
  for (int round = 0; round < 2; ++round) {  // built, then from the cache
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (round == 0 ? ", built" : ", cached"));
      Sandbox compiled(c.schedule, c.limits, EngineKind::Aot);
      Sandbox interpreted(c.schedule, c.limits, EngineKind::Interp);
      ASSERT_EQ(compiled.deploy_wasm(contract_id(1), wasm), "");
      ASSERT_EQ(interpreted.deploy_wasm(contract_id(1), wasm), "");
      CallResult want = interpreted.call(Origin::none(), contract_id(1), "run", {});
      CallResult got = compiled.call(Origin::none(), contract_id(1), "run", {});
      ASSERT_EQ(want.outcome, Outcome::Ok);
      EXPECT_EQ(got.outcome, want.outcome);
      EXPECT_EQ(got.data, want.data);
      EXPECT_EQ(got.gas_used, want.gas_used);
      answers.emplace(want.data, want.gas_used);
    }
  }
  EXPECT_EQ(answers.size(), 3u) << "the cases must differ for the test to tell them apart";
  EXPECT_EQ(files_ending(dir_, ".so").size(), 3u);
}

// The key changes with every input of the build; the rewrite's digest, when there is one,
// stands for the module's bytes.
TEST_F(CompileCache, TheKeyFollowsEveryInput) {
  const Bytes module = tagged_module(0x90);
  Bytes other_module = module;
  other_module.back() ^= 1;
  BuildInputs base;
  base.wasm = &module;
  base.glue = "glue";
  base.runtime = "runtime";
  base.trap_handler = "trap";
  BuildInputs digested = base;
  digested.wasm_digest = std::string(64, 'a');
  struct Change {
    const char* name;
    BuildInputs from;
    std::function<void(BuildInputs&)> change;
  };
  const Change changes[] = {
      {"the module's bytes", base, [&](BuildInputs& in) { in.wasm = &other_module; }},
      {"a digest instead of the bytes", base, [](BuildInputs& in) { in.wasm_digest = std::string(64, 'a'); }},
      {"the digest", digested, [](BuildInputs& in) { in.wasm_digest = std::string(64, 'b'); }},
      {"the glue", digested, [](BuildInputs& in) { in.glue += " "; }},
      {"the runtime", digested, [](BuildInputs& in) { in.runtime += " "; }},
      {"the trap handler", digested, [](BuildInputs& in) { in.trap_handler += " "; }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    BuildInputs changed = c.from;
    c.change(changed);
    EXPECT_EQ(cache_key(c.from), cache_key(BuildInputs(c.from)));
    EXPECT_NE(cache_key(changed), cache_key(c.from));
  }
  BuildInputs same_digest = digested;
  same_digest.wasm = &other_module;
  EXPECT_EQ(cache_key(same_digest), cache_key(digested));
}

// The rewrite's digest is the same whether the rewrite was made now or read back, differs with
// the schedule, and is not given for a rewrite with coverage probes (which is not cached).
TEST_F(CompileCache, TheRewriteDigestIsTheCacheEntrys) {
  const Bytes wasm = tagged_module(0x91);
  MeteredModule made, read, dearer;
  ASSERT_EQ(metered_module(wasm, GasSchedule{}, Limits{}, &made), "");
  ASSERT_EQ(files_ending(dir_, ".metered").size(), 1u);
  ASSERT_EQ(metered_module(wasm, GasSchedule{}, Limits{}, &read), "");
  EXPECT_EQ(made.digest.size(), 64u);
  EXPECT_EQ(read.digest, made.digest);
  EXPECT_EQ(read.wasm, made.wasm);
  GasSchedule schedule;
  schedule.instruction = 2;
  ASSERT_EQ(metered_module(wasm, schedule, Limits{}, &dearer), "");
  EXPECT_NE(dearer.digest, made.digest);
  MeteredModule plain;
  ASSERT_EQ(meter_module(wasm, GasSchedule{}, Limits{}, &plain), "");
  EXPECT_EQ(plain.digest, "");
  // A rewrite with probes, into a module that held a digest, holds none.
  struct NoLines : CoverageRecorder {
    const std::vector<std::uint32_t>& line_offsets() const override { return lines; }
    void placed(const ContractId&, const std::vector<CoverageProbe>&) override {}
    void reached(const ContractId&, std::uint32_t) override {}
    std::vector<std::uint32_t> lines;
  } coverage;
  ASSERT_EQ(metered_module(wasm, GasSchedule{}, Limits{}, &made, &coverage), "");
  EXPECT_EQ(made.digest, "");
}

}  // namespace
}  // namespace tarvik::sandbox::testing
