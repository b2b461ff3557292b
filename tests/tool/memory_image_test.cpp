// The memory image beside a state is a cache: a session uses it only when it holds the memory of
// the state as committed, and loads from the database (writing the image anew) otherwise.
#include <sqlite3.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "sandbox/tool/memory_image.hpp"
#include "tests/tool/tool_support.hpp"

namespace tarvik::tool::testing {
namespace {

namespace fs = std::filesystem;

// The key is read from the database, not from the image, so it tells what an image must match for
// the state as it is now. A state that does not open fails the running test, while a store that
// opens without giving a key yields an empty string.
std::string key_of(const std::string& path) {
  std::string error;
  auto store = Store::open(path, Store::Mode::ReadOnly, error);
  EXPECT_TRUE(store) << error;
  auto key = store ? store->read_image_key() : std::nullopt;
  return key.value_or("");
}

// Gives what the image reader compares an image with: the id and memory size of each contract the
// database holds as wasm, in the order the store lists them. Rows of another kind are skipped, and
// the data pointer stays null because only validity is asked for.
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

// Reads the stake with the tool's query command. Parsing is told not to throw, so malformed
// output, like a result that is not an unsigned number, comes back as 0. The tests expect values
// such as 111, so a 0 shows up as a mismatch.
std::uint64_t active_stake(const std::string& path) {
  ToolRun run = run_tool({"--state", path, "--json", "query", "active_stake"});
  EXPECT_EQ(run.status, 0) << run.err;
  Json out = Json::parse(run.out, nullptr, false);
  return out.is_object() && out["result"].is_number_unsigned() ? out["result"].get<std::uint64_t>() : 0;
}

// A failed assertion here returns from this helper only; the calling test goes on and fails at its
// own checks.
void set_active_stake(const std::string& path, std::uint64_t value) {
  ToolRun run = run_tool({"--state", path, "call", "set_active_stake", std::to_string(value)});
  ASSERT_EQ(run.status, 0) << run.err;
}

// Overwrites `length` bytes of a file at `at` (from the end when negative) with `byte`.
void overwrite(const std::string& file, std::int64_t at, std::size_t length, char byte) {
  // With a size of 4096, an offset of -1 lands on byte 4095. Opening for both reading and writing
  // keeps the rest of the file, where writing alone would truncate it.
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
  // The refused call must leave the key as it was: a new key without a memory change would make a
  // good image useless.
  ToolRun refused = run_tool({"--state", path, "call", "set_active_stake", "5", "--as", "external"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(key_of(path), key);
  EXPECT_TRUE(image_valid(path));
  EXPECT_EQ(active_stake(path), 111u);

  // The memory loaded from the image is the memory loaded from the pages.
  std::string error;
  // The order matters: this session opens while the image is there, and the image is removed
  // before the second opens, which leaves that one only the pages to load from.
  auto mapped = Session::open(path, false, error);
  ASSERT_TRUE(mapped) << error;
  fs::remove(Store::image_path(path));
  auto paged = Session::open(path, true, error);
  ASSERT_TRUE(paged) << error;
  // The sizes are compared first because the byte ranges below use this one size for both
  // memories.
  const std::uint32_t size = mapped->sandbox().memory_size(substrate_id());
  ASSERT_EQ(paged->sandbox().memory_size(substrate_id()), size);
  EXPECT_EQ(Bytes(mapped->sandbox().memory_data(substrate_id()), mapped->sandbox().memory_data(substrate_id()) + size),
            Bytes(paged->sandbox().memory_data(substrate_id()), paged->sandbox().memory_data(substrate_id()) + size));
  // Globals live outside the linear memory, so equal bytes alone would not prove equal contract
  // state.
  EXPECT_EQ(mapped->sandbox().globals(substrate_id()), paged->sandbox().globals(substrate_id()));
  EXPECT_TRUE(image_valid(path));  // the writer that loaded from the pages wrote it anew
}

// Each case spoils a valid image, then checks in turn that it is refused, that reads still give
// the database's value, that reading does not repair it, and that the next writer does.
TEST(MemoryImage, AnImageThatDoesNotHoldTheStateIsNeverUsed) {
  struct Case {
    const char* name;
    // The second argument is a bare image file set aside earlier, while the third is the path of a
    // whole other state, whose image path has to be derived from it.
    std::function<void(const std::string& path, const std::string& older, const std::string& other)> spoil;
  };
  const Case cases[] = {
      {"missing", [](const std::string& path, auto&, auto&) { fs::remove(Store::image_path(path)); }},
      {"older, of the same state",
       [](const std::string& path, const std::string& older, auto&) {
         // This copy was taken when the stake was 111, so using it would answer 111 instead of
         // 333.
         fs::copy_file(older, Store::image_path(path), fs::copy_options::overwrite_existing);
       }},
      {"of another state",
       [](const std::string& path, auto&, const std::string& other) {
         // Using this image would answer 222, the other state's stake, instead of 333.
         fs::copy_file(Store::image_path(other), Store::image_path(path), fs::copy_options::overwrite_existing);
       }},
      {"left half written by a killed writer (no key)",
       [](const std::string& path, auto&, auto&) { overwrite(Store::image_path(path), 16, 32, '\0'); }},
      {"a memory size in the header altered",
       [](const std::string& path, auto&, auto&) { overwrite(Store::image_path(path), 64 + 32, 1, '\x7f'); }},
      {"truncated", [](const std::string& path, auto&, auto&) { fs::resize_file(Store::image_path(path), 3 * 4096); }},
      {"of the first format (a checksum per page)",
       [](const std::string& path, auto&, auto&) { overwrite(Store::image_path(path), 13, 1, '1'); }},
      {"of a state replaced under the same name",
       [](const std::string& path, auto&, const std::string& other) {
         // The image is set aside before the state's files are removed and put back last, so an
         // image holding 333 ends up beside a database holding 222.
         const std::string kept = path + ".kept-image";
         fs::copy_file(Store::image_path(path), kept);
         Store::remove_files(path);
         // A copy of another state (the database and the log beside it), which has no image of
         // its own here.
         fs::copy_file(other, path);
         // SQLite may keep committed changes in the write-ahead log until a checkpoint, so the
         // database file alone could miss the latest call. After a checkpoint and close the log
         // may be gone, hence the test for it.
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
    // Taken between two writes: the stake is 111 in this copy and 333 in the state by the time the
    // image is spoiled.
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
    // Reading 444 with the image and again without it shows that the writer saved its call to the
    // pages as well as to the image.
    fs::remove(Store::image_path(path));
    EXPECT_EQ(active_stake(path), 444u) << c.name << ": from the pages";
  }
}

// Tells a file written in place, which keeps its inode, from one replaced by another file under
// the same name.
std::uint64_t inode_of(const std::string& file) {
  struct stat info{};
  EXPECT_EQ(stat(file.c_str(), &info), 0) << file;
  return info.st_ino;
}

// Returns a copy, so a result taken earlier can be compared with the session's memory after
// another process has written.
Bytes memory_of(const Session& session) {
  const std::uint8_t* bytes = session.sandbox().memory_data(substrate_id());
  return Bytes(bytes, bytes + session.sandbox().memory_size(substrate_id()));
}

// The memory of the state at `path` as loaded from the image (which must be valid) and as
// loaded from the pages, on the interpreter, which copies either.
void expect_image_holds_the_pages(const std::string& path) {
  ASSERT_TRUE(image_valid(path));
  const fs::path kept = path + ".kept-image";
  fs::copy_file(Store::image_path(path), kept, fs::copy_options::overwrite_existing);
  Session::use_engine(sandbox::EngineKind::Interp);
  std::string error;
  // Both sessions open without write access, so the second, finding no image, does not write one
  // before the kept copy is moved back.
  auto mapped = Session::open(path, false, error);
  ASSERT_TRUE(mapped) << error;
  fs::remove(Store::image_path(path));
  auto paged = Session::open(path, false, error);
  ASSERT_TRUE(paged) << error;
  EXPECT_EQ(memory_of(*mapped), memory_of(*paged));
  EXPECT_EQ(mapped->sandbox().globals(substrate_id()), paged->sandbox().globals(substrate_id()));
  // The rename puts a different file under the image's name, so an inode read before this helper
  // ran no longer applies.
  fs::rename(kept, Store::image_path(path));
}

// Builds one JSON call per line for the batch command, for provisioners from `from` up to but not
// including `to`. The range that starts at 0 also inserts the operator first, since all the
// provisioners are added to it; later ranges rely on that earlier batch.
std::string provisioner_inserts(std::uint32_t from, std::uint32_t to) {
  const std::string op = R"({"contract": ")" + std::string(64, 'c') + R"("})";
  std::string input;
  if (from == 0)
    input = R"({"call": "insert_operator", "argument": {"operator": )" + op +
            R"(, "info": {"capacity": {"current": 0, "maximum": 100000}, "performance_fee_rate": )"
            R"({"numerator": 0, "denominator": 1}, "sync_data": {"first": 0, "second": 0}, )"
            R"("provisioners": [], "constraint": 0}}})"
            "\n";
  for (std::uint32_t n = from; n < to; ++n) {
    char key[9];
    // The product wraps at 32 bits, and as the multiplier is odd, different n give different keys:
    // 1 gives 9e3779b1 and 2 gives 3c6ef362. Eight hex digits and the terminator fill the buffer
    // exactly.
    std::snprintf(key, sizeof key, "%08x", n * 2654435761u);
    input += R"({"call": "insert_provisioner", "argument": {"operator": )" + op + R"(, "provisioner": ")" + key +
             std::string(378, 'a') + R"("}})" + "\n";
  }
  return input;
}

// The compiled engine maps the image as the memory: a command then touches only what its calls
// do. The image grows in place with the memory, and no writer changes it under a process that
// maps it.
TEST(MemoryImage, TheCompiledEngineMapsItAndItGrowsInPlace) {
  TempDir dir;
  const std::string path = dir.path("state.db");
  ASSERT_TRUE(fresh_session(path));
  const std::string image = Store::image_path(path);
  std::uint64_t inode = inode_of(image);
  std::uint64_t size = fs::file_size(image);
  // The rounds insert provisioners 0 to 399, 400 to 799 and 800 to 1199, each in a new run of the
  // tool that has to pick up the image the round before left.
  for (std::uint32_t round = 0; round < 3; ++round) {
    ToolRun run = run_tool_with_input({"--engine", "aot", "--state", path, "batch"},
                                      provisioner_inserts(round * 400, (round + 1) * 400));
    ASSERT_EQ(run.status, 0) << run.err;
    // The answers are searched too, so that a call that panicked inside the batch does not pass
    // for an insert.
    EXPECT_EQ(run.out.find("\"outcome\":\"panic\""), std::string::npos) << run.out;
    EXPECT_GT(fs::file_size(image), size) << "round " << round << ": the memory grew";
    if (round > 0) {
      EXPECT_EQ(inode_of(image), inode) << "round " << round << ": written in place";
    }
    expect_image_holds_the_pages(path);  // (puts a copy of the image back: a file of its own)
    inode = inode_of(image);
    size = fs::file_size(image);
  }
}

TEST(MemoryImage, NoWriterChangesItUnderAProcessThatMapsIt) {
  TempDir dir;
  const std::string path = dir.path("state.db");
  ASSERT_TRUE(fresh_session(path));
  set_active_stake(path, 111);
  Session::use_engine(sandbox::EngineKind::Aot);
  std::string error;
  auto reader = Session::open(path, false, error);
  ASSERT_TRUE(reader) << error;
  // Copied before the writer runs; comparing the live memory with itself afterwards would prove
  // nothing.
  const Bytes before = memory_of(*reader);
  ASSERT_EQ(run_tool({"--engine", "aot", "--state", path, "call", "set_active_stake", "222"}).status, 0);
  EXPECT_EQ(memory_of(*reader), before) << "the reader's memory is the state it loaded";
  // The open session also has to compute from its old memory: it answers 111 although the database
  // already holds 222.
  CallRecord record = call(*reader, "active_stake");
  EXPECT_EQ(record.result, Json(111));
  EXPECT_TRUE(image_valid(path)) << "written whole, beside the mapped one";
  // Dropping the session ends its hold on the old image, so the write of 333 below runs with no
  // reader open in this process.
  reader.reset();
  Session::use_engine(sandbox::EngineKind::Interp);
  EXPECT_EQ(active_stake(path), 222u);
  ASSERT_EQ(run_tool({"--engine", "aot", "--state", path, "call", "set_active_stake", "333"}).status, 0);
  EXPECT_EQ(active_stake(path), 333u);
  expect_image_holds_the_pages(path);
}

TEST(MemoryImage, ChangedPagesInTheDatabaseAreDamageEvenWithAValidImage) {
  TempDir dir;
  const std::string path = dir.path("state.db");
  ASSERT_TRUE(fresh_session(path));
  set_active_stake(path, 111);
  ASSERT_TRUE(image_valid(path));
  // Plain SQL goes around the store, so the damage is made with none of the store's own
  // bookkeeping. It alters the stored checksum of the page with the lowest chunk and leaves the
  // image file alone.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE page_blobs SET checksum = checksum + 1 WHERE id = (SELECT blob FROM pages WHERE chunk "
                         "= (SELECT MIN(chunk) "
                         "FROM pages))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // The image was valid a moment ago and has not been touched, so it is the database's side of the
  // comparison that has to change with the pages.
  EXPECT_FALSE(image_valid(path));
  // With the image refused, the query has to load the pages, meets the checksum that no longer
  // fits and exits with 3 instead of answering 111.
  ToolRun run = run_tool({"--state", path, "query", "active_stake"});
  EXPECT_EQ(run.status, 3) << run.out;
  EXPECT_NE(run.err.find("the state is damaged: "), std::string::npos) << run.err;
  EXPECT_FALSE(image_valid(path)) << "a damaged state gets no image";
}

// Each step leaves a different stake, so a stale image would show: the snapshot holds 111, the
// dump 222, and the copy 999 before the dump replaces it.
TEST(MemoryImage, SnapshotsDumpsAndLoadsKeepItRight) {
  TempDir dir;
  const std::string path = dir.path("state.db"), copy = dir.path("copy.db"), dump = dir.path("state.tarvik");
  ASSERT_TRUE(fresh_session(path));
  set_active_stake(path, 111);
  ASSERT_EQ(run_tool({"--state", path, "snapshot", "save", "first"}).status, 0);
  set_active_stake(path, 222);
  ASSERT_EQ(run_tool({"--state", path, "dump", dump}).status, 0);
  ASSERT_EQ(run_tool({"--state", path, "snapshot", "restore", "first"}).status, 0);
  // The image last written before the restore held 222, so 111 shows that it was not used for the
  // restored state.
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
