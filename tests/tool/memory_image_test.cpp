// The memory image beside a state is a cache: a session uses it only when it holds the memory of
// the state as committed, and loads from the database (writing the image anew) otherwise.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "sandbox/tool/memory_image.hpp"
#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

namespace fs = std::filesystem;

std::string key_of(const std::string& path) {
  std::string error;
  auto store = Store::open(path, Store::Mode::ReadOnly, error);
  EXPECT_TRUE(store) << error;
  auto key = store ? store->read_image_key() : std::nullopt;
  return key.value_or("");
}

std::vector<ImageContract> contracts_of(const std::string& path) {
  std::string error;
  auto store = Store::open(path, Store::Mode::ReadOnly, error);
  std::vector<ContractRow> rows;
  EXPECT_TRUE(store && store->contracts(rows)) << error;
  std::vector<ImageContract> out;
  for (const ContractRow& row : rows)
    if (row.kind == "wasm") out.push_back(ImageContract{row.id, row.memory_bytes, nullptr});
  return out;
}

// Whether the image beside `path` is valid for the state as it is in the database.
bool image_valid(const std::string& path) {
  ImageReader reader;
  return reader.open(Store::image_path(path), key_of(path), contracts_of(path));
}

std::uint64_t active_stake(const std::string& path) {
  ToolRun run = run_tool({"--state", path, "--json", "query", "active_stake"});
  EXPECT_EQ(run.status, 0) << run.err;
  Json out = Json::parse(run.out, nullptr, false);
  return out.is_object() && out["result"].is_number_unsigned() ? out["result"].get<std::uint64_t>() : 0;
}

void set_active_stake(const std::string& path, std::uint64_t value) {
  ToolRun run = run_tool({"--state", path, "call", "set_active_stake", std::to_string(value)});
  ASSERT_EQ(run.status, 0) << run.err;
}

// Overwrites `length` bytes of a file at `at` (from the end when negative) with `byte`.
void overwrite(const std::string& file, std::int64_t at, std::size_t length, char byte) {
  const auto size = static_cast<std::int64_t>(fs::file_size(file));
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  stream.seekp(at < 0 ? size + at : at);
  const std::string bytes(length, byte);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(MemoryImage, IsWrittenWithTheStateAndKeptUpToDate) {
  TempDir dir;
  const std::string path = dir.path("state.db");
  ASSERT_TRUE(fresh_session(path));
  EXPECT_TRUE(image_valid(path));
  set_active_stake(path, 111);
  EXPECT_TRUE(image_valid(path));
  // An aborted call changes no memory: the image stays valid under the same key.
  const std::string key = key_of(path);
  ToolRun refused = run_tool({"--state", path, "call", "set_active_stake", "5", "--as", "external"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(key_of(path), key);
  EXPECT_TRUE(image_valid(path));
  EXPECT_EQ(active_stake(path), 111u);

  // The memory loaded from the image is the memory loaded from the pages.
  std::string error;
  auto mapped = Session::open(path, false, error);
  ASSERT_TRUE(mapped) << error;
  fs::remove(Store::image_path(path));
  auto paged = Session::open(path, true, error);
  ASSERT_TRUE(paged) << error;
  const std::uint32_t size = mapped->sandbox().memory_size(substrate_id());
  ASSERT_EQ(paged->sandbox().memory_size(substrate_id()), size);
  EXPECT_EQ(Bytes(mapped->sandbox().memory_data(substrate_id()), mapped->sandbox().memory_data(substrate_id()) + size),
            Bytes(paged->sandbox().memory_data(substrate_id()), paged->sandbox().memory_data(substrate_id()) + size));
  EXPECT_EQ(mapped->sandbox().globals(substrate_id()), paged->sandbox().globals(substrate_id()));
  EXPECT_TRUE(image_valid(path));  // the writer that loaded from the pages wrote it anew
}

TEST(MemoryImage, AnImageThatDoesNotHoldTheStateIsNeverUsed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& older, const std::string& other)> spoil;
  };
  const Case cases[] = {
      {"missing", [](const std::string& path, auto&, auto&) { fs::remove(Store::image_path(path)); }},
      {"older, of the same state",
       [](const std::string& path, const std::string& older, auto&) {
         fs::copy_file(older, Store::image_path(path), fs::copy_options::overwrite_existing);
       }},
      {"of another state",
       [](const std::string& path, auto&, const std::string& other) {
         fs::copy_file(Store::image_path(other), Store::image_path(path), fs::copy_options::overwrite_existing);
       }},
      {"left half written by a killed writer (no key)",
       [](const std::string& path, auto&, auto&) { overwrite(Store::image_path(path), 16, 32, '\0'); }},
      {"memory zeroed, checksums kept",
       [](const std::string& path, auto&, auto&) {
         const auto size = static_cast<std::int64_t>(fs::file_size(Store::image_path(path)));
         overwrite(Store::image_path(path), 2 * 4096, static_cast<std::size_t>(size - 2 * 4096), '\0');
       }},
      {"truncated", [](const std::string& path, auto&, auto&) { fs::resize_file(Store::image_path(path), 3 * 4096); }},
      {"of a state replaced under the same name",
       [](const std::string& path, auto&, const std::string& other) {
         const std::string kept = path + ".kept-image";
         fs::copy_file(Store::image_path(path), kept);
         Store::remove_files(path);
         // A copy of another state (the database and the log beside it), which has no image of
         // its own here.
         fs::copy_file(other, path);
         if (fs::exists(other + "-wal")) fs::copy_file(other + "-wal", path + "-wal");
         fs::copy_file(kept, Store::image_path(path));
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.path("state.db"), other = dir.path("other.db"), older = dir.path("older-image");
    ASSERT_TRUE(fresh_session(path));
    ASSERT_TRUE(fresh_session(other));
    set_active_stake(other, 222);
    set_active_stake(path, 111);
    fs::copy_file(Store::image_path(path), older);
    set_active_stake(path, 333);
    const std::uint64_t expected = std::string(c.name) == "of a state replaced under the same name" ? 222 : 333;
    c.spoil(path, older, other);
    EXPECT_FALSE(image_valid(path)) << c.name;
    EXPECT_EQ(active_stake(path), expected) << c.name;
    EXPECT_FALSE(image_valid(path)) << c.name << ": a read-only command writes nothing";
    // A writer loads from the pages, applies its call and writes the image anew.
    set_active_stake(path, 444);
    EXPECT_TRUE(image_valid(path)) << c.name << ": written anew";
    EXPECT_EQ(active_stake(path), 444u) << c.name << ": from the image";
    fs::remove(Store::image_path(path));
    EXPECT_EQ(active_stake(path), 444u) << c.name << ": from the pages";
  }
}

TEST(MemoryImage, ChangedPagesInTheDatabaseAreDamageEvenWithAValidImage) {
  TempDir dir;
  const std::string path = dir.path("state.db");
  ASSERT_TRUE(fresh_session(path));
  set_active_stake(path, 111);
  ASSERT_TRUE(image_valid(path));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE pages SET checksum = checksum + 1 WHERE chunk = (SELECT MIN(chunk) FROM pages)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_FALSE(image_valid(path));
  ToolRun run = run_tool({"--state", path, "query", "active_stake"});
  EXPECT_EQ(run.status, 3) << run.out;
  EXPECT_NE(run.err.find("the state is damaged: "), std::string::npos) << run.err;
  EXPECT_FALSE(image_valid(path)) << "a damaged state gets no image";
}

TEST(MemoryImage, SnapshotsDumpsAndLoadsKeepItRight) {
  TempDir dir;
  const std::string path = dir.path("state.db"), copy = dir.path("copy.db"), dump = dir.path("state.tarvik");
  ASSERT_TRUE(fresh_session(path));
  set_active_stake(path, 111);
  ASSERT_EQ(run_tool({"--state", path, "snapshot", "save", "first"}).status, 0);
  set_active_stake(path, 222);
  ASSERT_EQ(run_tool({"--state", path, "dump", dump}).status, 0);
  ASSERT_EQ(run_tool({"--state", path, "snapshot", "restore", "first"}).status, 0);
  EXPECT_EQ(active_stake(path), 111u);
  ASSERT_TRUE(fresh_session(copy));
  set_active_stake(copy, 999);
  ASSERT_EQ(run_tool({"--state", copy, "load", dump, "--reset"}).status, 0);
  EXPECT_FALSE(fs::exists(Store::image_path(copy))) << "the image of the replaced state went with it";
  EXPECT_EQ(active_stake(copy), 222u);
  EXPECT_FALSE(fs::exists(dump + "-image")) << "checking the dump wrote nothing beside it";
}

}  // namespace
}  // namespace tarvik::tool::testing
