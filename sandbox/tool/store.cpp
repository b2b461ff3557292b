#include "sandbox/tool/store.hpp"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "sandbox/tool/exports.hpp"
#include "sandbox/tool/sha256.hpp"
#include "sandbox/tool/statement.hpp"

namespace tarvik::tool {
namespace {

// Version 6 keeps each memory page's bytes in a row of `page_blobs` of the page's own, rewritten
// in place when the page changes, unless a snapshot holds that row too (then the page gets a new
// one): the live state and every snapshot share rows (a snapshot is then a page table, and saving
// one copies no page), and saving a changed page rewrites one row and nothing else. Version 5 kept
// the bytes by their SHA-256, so that a changed page wrote a new row, the page table, two indexes
// by hash and freed the old row: about seven B-tree pages at random places per saved page (a call
// at a million provisioners wrote 63 pages of log, one at a thousand 19). It also keeps a call's
// trace in its row of the call log and event payloads packed against their call's argument.
// Versions 4 (pages holding their bytes, traces in a table of their own, payloads with only their
// runs of zeros packed) and 5 are read as they are, and a writer takes them to version 6 as it opens
// them (their traces and events stay as they are), so that a tool that reads only an older version
// refuses the state rather than misread what is saved from then on.
constexpr char kSchemaVersion[] = "6";
constexpr char kOlderVersions[][2] = {"4", "5"};
constexpr std::size_t kMaxArchivedArgument = std::size_t{1} << 24;  // far above any argument a call takes

constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS contracts(
  id BLOB PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, module BLOB,
  memory_bytes INTEGER NOT NULL DEFAULT 0, globals BLOB, page_count INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS pages(
  contract BLOB NOT NULL, chunk INTEGER NOT NULL, blob INTEGER NOT NULL, PRIMARY KEY(contract, chunk)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS pages_by_blob ON pages(blob);
CREATE TABLE IF NOT EXISTS hub_names(name TEXT PRIMARY KEY, id BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS calls(
  seq INTEGER PRIMARY KEY, contract TEXT NOT NULL, caller TEXT NOT NULL, export TEXT NOT NULL, argument NOT NULL,
  outcome TEXT NOT NULL, result TEXT NOT NULL, gas INTEGER NOT NULL, trace BLOB);
CREATE TABLE IF NOT EXISTS events(
  seq INTEGER PRIMARY KEY, call INTEGER NOT NULL REFERENCES calls(seq), source INTEGER NOT NULL,
  topic INTEGER NOT NULL, payload BLOB NOT NULL, size INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS words(n INTEGER PRIMARY KEY, value BLOB NOT NULL UNIQUE);
)sql";

// The bytes of memory pages (each row's size and checksum are those of the unpacked page), and
// the snapshots' page tables that refer to them beside the live state's (snapshots.cpp owns the
// other tables). No two pages of the live state share a row, so a row only the live state holds
// may be rewritten in place.
constexpr char kPageStore[] = R"sql(
CREATE TABLE IF NOT EXISTS page_blobs(
  id INTEGER PRIMARY KEY, size INTEGER NOT NULL, checksum INTEGER NOT NULL, bytes BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS snapshot_pages(
  snapshot TEXT NOT NULL, contract BLOB NOT NULL, chunk INTEGER NOT NULL, blob INTEGER NOT NULL,
  PRIMARY KEY(snapshot, contract, chunk)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS snapshot_pages_by_blob ON snapshot_pages(blob);
)sql";

// Version 4 to 5, the first step of taking a version 4 state forward: the pages' bytes move to
// `page_blobs` by their SHA-256 (where the snapshots of a version 4 state keep theirs already).
constexpr char kPagesByContent[] = R"sql(
CREATE TABLE IF NOT EXISTS page_blobs(hash BLOB PRIMARY KEY, bytes BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS snapshot_pages(
  snapshot TEXT NOT NULL, contract BLOB NOT NULL, chunk INTEGER NOT NULL, hash BLOB NOT NULL,
  size INTEGER NOT NULL, checksum INTEGER NOT NULL, PRIMARY KEY(snapshot, contract, chunk)) WITHOUT ROWID;
INSERT OR IGNORE INTO page_blobs(hash, bytes) SELECT tarvik_sha256(bytes), bytes FROM pages;
CREATE TABLE pages_by_content(
  contract BLOB NOT NULL, chunk INTEGER NOT NULL, hash BLOB NOT NULL, size INTEGER NOT NULL,
  checksum INTEGER NOT NULL, PRIMARY KEY(contract, chunk)) WITHOUT ROWID;
INSERT INTO pages_by_content SELECT contract, chunk, tarvik_sha256(bytes), size, checksum FROM pages;
DROP TABLE pages;
ALTER TABLE pages_by_content RENAME TO pages;
)sql";

// Version 5 to 6: each live page gets a row of its own (pages of equal bytes shared one), a
// snapshot's page the live page's row when it holds the same bytes, otherwise one per content.
// A page or snapshot page whose bytes are missing (a damaged state) is left out, so that the
// contract's or snapshot's page count still tells.
constexpr char kPagesById[] = R"sql(
CREATE TEMP TABLE live AS
  SELECT contract, chunk, hash, size, checksum, ROW_NUMBER() OVER (ORDER BY contract, chunk) AS id FROM pages;
CREATE TEMP TABLE blob_ids(
  hash BLOB NOT NULL, size INTEGER NOT NULL, checksum INTEGER NOT NULL, id INTEGER NOT NULL,
  PRIMARY KEY(hash, size, checksum)) WITHOUT ROWID;
INSERT INTO blob_ids SELECT hash, size, checksum, MIN(id) FROM live GROUP BY hash, size, checksum;
INSERT INTO blob_ids SELECT hash, size, checksum, (SELECT COUNT(*) FROM live) + ROW_NUMBER() OVER (ORDER BY hash, size, checksum)
  FROM (SELECT DISTINCT hash, size, checksum FROM snapshot_pages s WHERE NOT EXISTS
    (SELECT 1 FROM blob_ids i WHERE i.hash = s.hash AND i.size = s.size AND i.checksum = s.checksum));
CREATE TABLE blobs_by_id(
  id INTEGER PRIMARY KEY, size INTEGER NOT NULL, checksum INTEGER NOT NULL, bytes BLOB NOT NULL);
INSERT INTO blobs_by_id SELECT l.id, l.size, l.checksum, b.bytes FROM live l JOIN page_blobs b ON b.hash = l.hash;
INSERT INTO blobs_by_id SELECT i.id, i.size, i.checksum, b.bytes FROM blob_ids i JOIN page_blobs b ON b.hash = i.hash
  WHERE i.id > (SELECT COUNT(*) FROM live);
CREATE TABLE pages_by_id(
  contract BLOB NOT NULL, chunk INTEGER NOT NULL, blob INTEGER NOT NULL, PRIMARY KEY(contract, chunk)) WITHOUT ROWID;
INSERT INTO pages_by_id SELECT l.contract, l.chunk, l.id FROM live l WHERE l.id IN (SELECT id FROM blobs_by_id);
CREATE TABLE snapshot_pages_by_id(
  snapshot TEXT NOT NULL, contract BLOB NOT NULL, chunk INTEGER NOT NULL, blob INTEGER NOT NULL,
  PRIMARY KEY(snapshot, contract, chunk)) WITHOUT ROWID;
INSERT INTO snapshot_pages_by_id SELECT s.snapshot, s.contract, s.chunk, i.id FROM snapshot_pages s
  JOIN blob_ids i ON i.hash = s.hash AND i.size = s.size AND i.checksum = s.checksum
  WHERE i.id IN (SELECT id FROM blobs_by_id);
DROP TABLE temp.live;
DROP TABLE temp.blob_ids;
DROP TABLE pages;
DROP TABLE snapshot_pages;
DROP TABLE page_blobs;
ALTER TABLE pages_by_id RENAME TO pages;
ALTER TABLE snapshot_pages_by_id RENAME TO snapshot_pages;
ALTER TABLE blobs_by_id RENAME TO page_blobs;
CREATE INDEX pages_by_blob ON pages(blob);
CREATE INDEX snapshot_pages_by_blob ON snapshot_pages(blob);
)sql";

void sha256_of_blob(sqlite3_context* context, int, sqlite3_value** values) {
  auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(values[0]));
  auto digest = sha256(data, static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
  sqlite3_result_blob(context, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
}

// Where states of version 4 keep their calls' traces (added after version 3 without changing it:
// a state without the table reads as one whose calls have no trace saved). Version 5 keeps a
// call's trace in its row of the call log, one insert less per call.
constexpr char kTraces[] = "CREATE TABLE IF NOT EXISTS traces(call INTEGER PRIMARY KEY, trace BLOB NOT NULL);";

// Whatever changes memory pages (their bytes included) or contracts, through this tool or any
// other SQL, drops the key of the memory image beside the database: an image is only used under
// the key it was written for, so it can never stand in for pages it does not hold.
constexpr char kImageTriggers[] = R"sql(
CREATE TRIGGER IF NOT EXISTS pages_insert AFTER INSERT ON pages BEGIN DELETE FROM meta WHERE key = 'image'; END;
CREATE TRIGGER IF NOT EXISTS pages_update AFTER UPDATE ON pages BEGIN DELETE FROM meta WHERE key = 'image'; END;
CREATE TRIGGER IF NOT EXISTS pages_delete AFTER DELETE ON pages BEGIN DELETE FROM meta WHERE key = 'image'; END;
CREATE TRIGGER IF NOT EXISTS contracts_insert AFTER INSERT ON contracts BEGIN DELETE FROM meta WHERE key = 'image'; END;
CREATE TRIGGER IF NOT EXISTS contracts_update AFTER UPDATE ON contracts BEGIN DELETE FROM meta WHERE key = 'image'; END;
CREATE TRIGGER IF NOT EXISTS contracts_delete AFTER DELETE ON contracts BEGIN DELETE FROM meta WHERE key = 'image'; END;
CREATE TRIGGER IF NOT EXISTS page_blobs_update AFTER UPDATE ON page_blobs BEGIN DELETE FROM meta WHERE key = 'image'; END;
CREATE TRIGGER IF NOT EXISTS page_blobs_delete AFTER DELETE ON page_blobs
  WHEN EXISTS (SELECT 1 FROM pages WHERE blob = OLD.id) BEGIN DELETE FROM meta WHERE key = 'image'; END;
)sql";

Bytes pack_globals(const std::vector<std::uint64_t>& globals) {
  Bytes out(globals.size() * 8);
  for (std::size_t i = 0; i < globals.size(); ++i) std::memcpy(out.data() + 8 * i, &globals[i], 8);
  return out;
}

// Memory pages and event payloads are mostly runs of zeros between short stretches of data.
// Stored as pairs of LEB128 counts, zeros then literal bytes, each pair followed by its literals.
void put_count(Bytes& out, std::size_t n) {
  do {
    out.push_back(static_cast<std::uint8_t>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
    n >>= 7;
  } while (n != 0);
}

bool get_count(const Bytes& in, std::size_t& at, std::size_t& n) {
  n = 0;
  for (int shift = 0; at < in.size() && shift < 35; shift += 7) {
    const std::uint8_t byte = in[at++];
    n |= std::size_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Where the run of zeros at `at` ends: eight bytes at a time while they are all zero.
std::size_t zeros_end(const std::uint8_t* data, std::size_t at, std::size_t size) {
  for (std::uint64_t word; at + 8 <= size; at += 8) {
    std::memcpy(&word, data + at, 8);
    if (word != 0)
      return at +
             static_cast<std::size_t>(
                 (std::endian::native == std::endian::little ? std::countr_zero(word) : std::countl_zero(word)) / 8);
  }
  while (at < size && data[at] == 0) ++at;
  return at;
}

Bytes pack_zeros(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMinRun = 4;  // shorter runs of zeros stay literal
  Bytes out;
  out.reserve(size + 16);  // dense bytes pack to themselves and a few counts
  std::size_t at = 0;
  while (at < size) {
    const std::size_t literal = zeros_end(data, at, size);
    // The literal stretch: up to where the next run of kMinRun zeros starts (or the end). Found by
    // memchr rather than byte by byte, which was 6 % of building a million provisioners.
    std::size_t end = literal;
    while (end < size) {
      const void* zero = std::memchr(data + end, 0, size - end);
      if (zero == nullptr) {
        end = size;
        break;
      }
      end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data);
      const std::size_t run_end = zeros_end(data, end, std::min(size, end + kMinRun));
      if (run_end - end == kMinRun) break;
      end = run_end;
    }
    put_count(out, literal - at);
    put_count(out, end - literal);
    out.insert(out.end(), data + literal, data + end);
    at = end;
  }
  return out;
}

bool unpack_zeros(const Bytes& in, std::size_t size, Bytes& out) {
  out.assign(size, 0);
  std::size_t at = 0, written = 0, zeros = 0, literal = 0;
  while (at < in.size()) {
    if (!get_count(in, at, zeros) || !get_count(in, at, literal)) return false;
    if (zeros > size - written || literal > size - written - zeros || literal > in.size() - at) return false;
    written += zeros;
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + literal),
              out.begin() + static_cast<std::ptrdiff_t>(written));
    written += literal;
    at += literal;
  }
  return written == size;
}

// An event's payload mostly repeats what its call's argument holds (an inserted provisioner's
// key, the operator's account): packed against the argument's archived bytes, stretches of at
// least kMinCopy bytes found there are kept as where they are. Ops, each a LEB128 count n and
// kind (n * 4 + kind): kZeros (n zeros), kLiteral (n bytes follow), kCopy (a LEB128 offset in
// the argument follows; n bytes from there). The events table of 10,000 provisioners' inserts
// takes 293 bytes per insert without it, 53 with it (sqlite's dbstat, 2026-12-21).
enum DeltaOp : std::uint8_t { kZeros, kLiteral, kCopy };
constexpr std::size_t kMinCopy = 16;

Bytes pack_against(const std::uint8_t* data, std::size_t size, const std::uint8_t* base, std::size_t base_size) {
  // Where each 8-byte window of the argument first begins, by a hash of it.
  constexpr std::size_t kWindow = 8, kSlots = 1024;
  std::array<std::uint32_t, kSlots> slots;
  // An argument shorter than a copy (a number's 8 bytes) has nothing to copy from: the slots
  // are not even filled, which was most of what packing such a call's event cost.
  const bool copies = base_size >= kMinCopy;
  if (copies) slots.fill(UINT32_MAX);
  auto hash = [](const std::uint8_t* at) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    return static_cast<std::size_t>((word * 0x9E3779B97F4A7C15ull) >> 54);
  };
  for (std::size_t at = copies ? base_size - kWindow + 1 : 0; at-- > 0;)
    slots[hash(base + at)] = static_cast<std::uint32_t>(at);
  Bytes out;
  out.reserve(size + 16);  // grown byte by byte, it was reallocated some six times an event
  std::size_t literal_from = 0, at = 0;
  auto put_op = [&](std::size_t n, DeltaOp kind) { put_count(out, n * 4 + kind); };
  auto flush_literal = [&](std::size_t end) {
    // Runs of zeros inside the literal stretch stay short: the module's archives are dense here.
    std::size_t from = literal_from;
    while (from < end) {
      std::size_t zeros = 0;
      while (from + zeros < end && data[from + zeros] == 0) ++zeros;
      if (zeros >= 4) {
        put_op(zeros, kZeros);
        from += zeros;
        continue;
      }
      std::size_t stop = from;
      for (std::size_t run = 0; stop < end; ++stop) {
        run = data[stop] == 0 ? run + 1 : 0;
        if (run == 4) {
          stop -= 3;
          break;
        }
      }
      put_op(stop - from, kLiteral);
      out.insert(out.end(), data + from, data + stop);
      from = stop;
    }
  };
  while (copies && at + kWindow <= size) {
    const std::uint32_t found = slots[hash(data + at)];
    std::size_t length = 0;
    if (found != UINT32_MAX)
      while (found + length < base_size && at + length < size && base[found + length] == data[at + length]) ++length;
    if (length < kMinCopy) {
      ++at;
      continue;
    }
    flush_literal(at);
    put_op(length, kCopy);
    put_count(out, found);
    at += length;
    literal_from = at;
  }
  flush_literal(size);
  return out;
}

bool unpack_against(const Bytes& in, std::size_t size, const Bytes& base, Bytes& out) {
  out.assign(size, 0);
  std::size_t at = 0, written = 0, op = 0, offset = 0;
  while (at < in.size()) {
    if (!get_count(in, at, op)) return false;
    const std::size_t n = op / 4;
    if (n > size - written) return false;
    switch (op % 4) {
      case kZeros:
        break;
      case kLiteral:
        if (n > in.size() - at) return false;
        std::copy(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n),
                  out.begin() + static_cast<std::ptrdiff_t>(written));
        at += n;
        break;
      case kCopy:
        if (!get_count(in, at, offset) || offset > base.size() || n > base.size() - offset) return false;
        std::copy(base.begin() + static_cast<std::ptrdiff_t>(offset),
                  base.begin() + static_cast<std::ptrdiff_t>(offset + n),
                  out.begin() + static_cast<std::ptrdiff_t>(written));
        break;
      default:
        return false;
    }
    written += n;
  }
  return written == size;
}

// A call's argument as add_call keeps its archived bytes: the length, then the bytes packed.
bool unpack_argument(const Bytes& packed, Bytes& out) {
  std::size_t at = 0, size = 0;
  return get_count(packed, at, size) && size <= kMaxArchivedArgument &&
         unpack_zeros(Bytes(packed.begin() + static_cast<std::ptrdiff_t>(at), packed.end()), size, out);
}

std::vector<std::uint64_t> unpack_globals(const Bytes& bytes) {
  std::vector<std::uint64_t> out(bytes.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], bytes.data() + 8 * i, 8);
  return out;
}

// SQLite's count of the memory it holds takes a lock around every allocation it makes (some
// nine a saved call); nothing here reads the count. Set before the library starts, once (5,000
// mutations on aot: 189.7 M instructions with it, 185.1 M without).
void skip_memory_count() {
  static const bool done = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  static_cast<void>(done);
}

// The most a writer's page cache holds (KiB): about the page tables and `page_blobs` of a
// million provisioners.
constexpr int kCacheKiB = 256 * 1024;

// Pages of write-ahead log at which a commit folds it into the database (SQLite's default), and
// at which a writer folds it when it closes the state.
constexpr int kFoldAt = 1000;
constexpr int kFoldAtClose = 200;
// A commit of more than a fourth of kFoldAt (a group of calls in `batch`) folds the log only once
// it holds kCommitsPerFold such commits, up to kMostFoldAt pages (1 GiB): a fold writes each page
// of the database once, from its latest copy in the log, and a group of calls on a large memory
// rewrites most pages the group before it wrote.
constexpr int kCommitsPerFold = 4;
constexpr int kMostFoldAt = 262144;
int fold_at(int committed) { return std::max(kFoldAt, std::min(kCommitsPerFold * committed, kMostFoldAt)); }

// The files a state is kept in: the database, SQLite's journal and shared memory, the image.
// (An image written whole is written as "-image.new" first.)
constexpr const char* kStateFiles[] = {"", "-wal", "-shm", "-journal", "-image", "-image.new"};

const char* file_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

}  // namespace

std::int64_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + at, 8);
    hash = (hash ^ word) * 0x100000001b3ull;
  }
  for (; at < size; ++at) hash = (hash ^ data[at]) * 0x100000001b3ull;
  return static_cast<std::int64_t>(hash ^ size);
}

std::string Store::unusable(const std::string& path) {
  if (path == ":memory:") return "";
  for (const char* suffix : kStateFiles) {
    const std::string file = path + suffix;
    struct stat info;
    if (lstat(file.c_str(), &info) != 0 || S_ISREG(info.st_mode)) continue;  // absent, or a file
    if (*suffix == '\0')
      return "state file " + path + " is " + file_kind(info.st_mode) +
             ", not a regular file (a state is one regular file: give its own path)";
    return file + ", beside the state file " + path + ", is " + file_kind(info.st_mode) +
           ", not a regular file (the tool reads and writes only regular files there: remove it)";
  }
  return "";
}

std::unique_ptr<Store> Store::open(const std::string& path, Mode mode, std::string& error, int wait_ms) {
  skip_memory_count();
  const bool in_memory = path == ":memory:";
  if (std::string problem = unusable(path); !problem.empty()) {
    error = problem;
    return nullptr;
  }
  if (!in_memory && mode != Mode::Create && !std::filesystem::exists(path)) {
    error = "state file " + path + " does not exist (create one with `tarvik deploy`)";
    return nullptr;
  }
  if (!in_memory && mode == Mode::Create) {
    std::error_code ignored;
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
  }
  // SQLite keeps its journal beside the database: a writer needs the file and its directory.
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (parent.empty()) parent = ".";
  const bool dir_writable = in_memory || access(parent.c_str(), W_OK) == 0;
  if (mode == Mode::ReadWrite && !in_memory && (!dir_writable || access(path.c_str(), W_OK) != 0)) {
    error = "state file " + path + " cannot be written: " + (dir_writable ? "the file" : "its directory " + parent) +
            " is not writable (reading it works: state, log, events, query)";
    return nullptr;
  }
  // A reader in a directory it cannot write cannot create the shared-memory file either:
  // with no writer able to work there, the file is read as it stands.
  const bool immutable = mode == Mode::ReadOnly && !dir_writable && !std::filesystem::exists(path + "-wal");
  const std::string name = immutable ? "file:" + path + "?immutable=1" : path;
  int flags = mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY
              : mode == Mode::Create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                     : SQLITE_OPEN_READWRITE;
  if (immutable) flags |= SQLITE_OPEN_URI;
  // No lock of SQLite's own around each use of the connection: one thread uses a store at a time
  // (the explorer's server holds its own lock around all of it), and taking and releasing that
  // lock was 2.5 % of saving a call.
  flags |= SQLITE_OPEN_NOMUTEX;
  std::unique_ptr<Store> store(new Store());
  if (sqlite3_open_v2(name.c_str(), &store->db_, flags, nullptr) != SQLITE_OK) {
    error = "cannot open state file " + path + ": " + sqlite3_errmsg(store->db_);
    return nullptr;
  }
  sqlite3_busy_timeout(store->db_, wait_ms);
  store->path_ = path;
  store->wait_ms_ = wait_ms;
  // WAL: a killed writer leaves the last committed transaction readable; NORMAL loses
  // nothing on a process crash (only on power loss, which a sandbox does not need).
  if (mode != Mode::ReadOnly && !in_memory && !store->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")) {
    error = "cannot open state file " + path + ": " + store->error_;
    return nullptr;
  }
  // A writer's page cache may grow to kCacheKiB (SQLite's default is 2 MiB; it takes memory only
  // as pages are read). A group of calls on a large memory rewrites pages all over the page
  // tables and `page_blobs`; with the default most of their B-tree pages were read again from
  // the file for every group. A million provisioners through `batch` on aot, in groups of
  // 65,536: 155 s -> 92 s, system time 37 -> 13 s, saving the pages 74 -> 37 µs each (64 MiB:
  // 94 s, 48 µs; one run each, load 7-12).
  if (mode != Mode::ReadOnly && !store->exec(("PRAGMA cache_size=-" + std::to_string(kCacheKiB) + ";").c_str())) {
    error = "cannot open state file " + path + ": " + store->error_;
    return nullptr;
  }
  // The log stays beside the database when a command ends, not folded into it: that fold (a
  // checkpoint) and the log made anew by the next command cost four disk syncs per call, most
  // of a call's time on a busy disk (a warm call: 29 -> 9 ms, medians on a busy machine). A commit is in the log before
  // its answer is printed, so a killed tool still loses nothing. A new state is built in one file (StagedState) before
  // it is put in place, and a snapshot is copied through SQLite, so nothing copies the database without its log.
  if (mode == Mode::ReadWrite && !in_memory) {
    sqlite3_db_config(store->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // SQLite's own fold after a commit that leaves kFoldAt pages in the log (what its default
    // hook does; later after large commits, fold_at), and the count kept for the fold at close
    // (~Store).
    sqlite3_wal_hook(
        store->db_,
        [](void* self, sqlite3* db, const char* schema, int frames) {
          int& log_frames = static_cast<Store*>(self)->log_frames_;
          // A log that is shorter than before was started anew (after a fold).
          const int committed = frames > log_frames ? frames - log_frames : frames;
          log_frames = frames;
          if (frames >= fold_at(committed))
            sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
          return SQLITE_OK;
        },
        store.get());
  }
  if (sqlite3_create_function(store->db_, "tarvik_sha256", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                              sha256_of_blob, nullptr, nullptr) != SQLITE_OK) {
    error = "cannot open state file " + path + ": " + sqlite3_errmsg(store->db_);
    return nullptr;
  }
  if (mode == Mode::Create) {
    if (!store->exec(kSchema) || !store->exec(kPageStore) || !store->exec(kImageTriggers) ||
        !store->exec(
            (std::string("INSERT OR IGNORE INTO meta VALUES('schema', '") + kSchemaVersion + "'), ('generation', '0');")
                .c_str())) {
      error = "cannot create state file " + path + ": " + store->error_;
      return nullptr;
    }
  }
  std::string version;
  {
    Statement schema(store->db_, "SELECT value FROM meta WHERE key = 'schema'");
    if (schema.ok() && schema.step() == SQLITE_ROW) version = schema.text(0);
  }
  if (version != kSchemaVersion && std::ranges::find(kOlderVersions, version) == std::end(kOlderVersions)) {
    error = path + " is not a tarvik state file (or was written by another version)";
    return nullptr;
  }
  store->page_form_ = store->page_form();
  if (mode != Mode::ReadOnly && version != kSchemaVersion && !store->take_forward()) {
    error = "cannot convert state file " + path + " to this version's form: " + store->error_;
    return nullptr;
  }
  if (mode != Mode::ReadOnly && !store->exec(kTraces)) {
    error = "cannot open state file " + path + ": " + store->error_;
    return nullptr;
  }
  auto generation = store->generation();
  if (!generation) {
    error = "cannot read state file " + path + ": " + store->error_;
    return nullptr;
  }
  store->generation_ = *generation;
  return store;
}

// By the tables' own form rather than the version number, so that the conversion stays right
// whatever else a version changes.
Store::PageForm Store::page_form() {
  Statement column(db_, "SELECT name FROM pragma_table_info('pages') WHERE name IN ('bytes', 'hash')");
  if (column.step() != SQLITE_ROW) return PageForm::ById;
  return column.text(0) == "bytes" ? PageForm::Inline : PageForm::ByHash;
}

bool Store::calls_hold_traces() {
  Statement column(db_, "SELECT 1 FROM pragma_table_info('calls') WHERE name = 'trace'");
  return column.step() == SQLITE_ROW;
}

bool Store::take_forward() {
  // In one transaction, and only what no other writer did since this one read the version.
  if (!exec("BEGIN IMMEDIATE")) return false;
  const PageForm form = page_form();
  const bool traces_to_move = !calls_hold_traces();
  const std::string version = std::string("UPDATE meta SET value = '") + kSchemaVersion + "' WHERE key = 'schema';";
  // The triggers went with the old tables; the image stays valid (the memory is the same).
  const bool done = (form != PageForm::Inline || exec(kPagesByContent)) &&
                    (form == PageForm::ById || (exec(kPagesById) && exec(kImageTriggers))) &&
                    (!traces_to_move || exec("ALTER TABLE calls ADD COLUMN trace BLOB")) && exec(version.c_str()) &&
                    exec("COMMIT");
  if (!done) {
    rollback();
    return false;
  }
  page_form_ = PageForm::ById;
  return true;
}

Store::~Store() {
  for (const auto& [sql, statement] : kept_) sqlite3_finalize(statement);
  for (auto* inserts : {&call_inserts_, &event_inserts_})
    for (sqlite3_stmt* statement : *inserts) sqlite3_finalize(statement);
  // Every command that opens the state reads the whole log again: SQLite rebuilds its index of
  // the log when it is the only one to have the state open, and then takes none of it as folded
  // in yet, so a log is started anew only by a writer that folded it all itself. A writer that
  // leaves a long log folds it in and empties it, so that the next command reads little (a
  // query with 242 pages of log took a tenth longer than with none) and the log stays short;
  // the fold syncs the disk, once in some 75 calls of three pages each. A reader in the way
  // (`serve`) is not waited for: a later writer folds it then.
  if (log_frames_ >= kFoldAtClose) {
    sqlite3_busy_timeout(db_, 0);
    sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  sqlite3_close(db_);
}

sqlite3_stmt* Store::prepared(const char* sql) {
  sqlite3_stmt*& kept = kept_[sql];
  if (kept == nullptr && sqlite3_prepare_v2(db_, sql, -1, &kept, nullptr) != SQLITE_OK) {
    sqlite3_finalize(kept);
    kept = nullptr;
  }
  return kept;
}

Statement Store::cached(const char* sql) { return Statement(prepared(sql)); }

bool Store::is_state_file(const std::string& path) {
  skip_memory_count();
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored))) return false;
  sqlite3* db = nullptr;
  bool found = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    Statement schema(db, "SELECT value FROM meta WHERE key = 'schema'");
    found = schema.ok() && schema.step() == SQLITE_ROW;
  }
  sqlite3_close(db);
  return found;
}

std::string Store::image_path(const std::string& path) { return path + "-image"; }

void Store::remove_files(const std::string& path) {
  std::error_code ignored;
  for (const char* suffix : kStateFiles) std::filesystem::remove(path + suffix, ignored);
}

bool Store::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error_ = busy()               ? busy_message()
           : unwritable()       ? unwritable_message()
           : message != nullptr ? message
                                : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

bool Store::failed(const char* what) {
  error_ = busy()         ? busy_message()
           : unwritable() ? unwritable_message()
                          : std::string(what) + ": " + sqlite3_errmsg(db_);
  return false;
}

bool Store::unwritable() const {
  const int code = sqlite3_extended_errcode(db_) & 0xff;
  return code == SQLITE_FULL || code == SQLITE_IOERR;
}

std::string Store::unwritable_message() const {
  return "state " + path_ + " could not be written (" + sqlite3_errmsg(db_) +
         "; is its disk full?): what was under way was not saved, what was saved before stays";
}

bool Store::busy() const { return (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_BUSY; }

std::string Store::busy_message() const {
  std::string seconds = std::to_string(wait_ms_ / 1000);
  if (wait_ms_ % 1000 != 0) {
    std::string fraction = std::to_string(1000 + wait_ms_ % 1000).substr(1);
    seconds += "." + fraction.substr(0, fraction.find_last_not_of('0') + 1);
  }
  return "another writer held state " + path_ + " longer than --wait allows (" + seconds +
         " s): nothing was changed; try again, or wait longer with --wait SECONDS";
}

std::optional<std::int64_t> Store::generation() {
  Statement select = cached("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'generation'");
  if (select.step() != SQLITE_ROW) {
    failed("reading the generation");
    return std::nullopt;
  }
  return select.integer(0);
}

bool Store::begin() {
  new_pages_.clear();
  traces_cleared_ = false;
  if (cached("BEGIN IMMEDIATE").run()) {
    drop_waiting_log();
    return true;
  }
  error_ = busy() ? busy_message() : unwritable() ? unwritable_message() : sqlite3_errmsg(db_);
  return false;
}

bool Store::commit() {
  if (!write_log()) {
    rollback();
    return false;
  }
  // Each contract counts its pages, so that a page missing later is noticed on loading.
  for (const auto& [id, added] : new_pages_) {
    Statement count = cached("UPDATE contracts SET page_count = page_count + ? WHERE id = ?");
    if (!count.bind(1, added).bind_blob(2, id).run()) {
      failed("counting memory pages");
      rollback();
      return false;
    }
  }
  // A transaction that changed memory or contracts dropped the image key: a new one names the
  // memory as it is now.
  if (!cached("INSERT OR IGNORE INTO meta VALUES('image', lower(hex(randomblob(16))))").run()) {
    error_ = busy() ? busy_message() : unwritable() ? unwritable_message() : sqlite3_errmsg(db_);
    rollback();
    return false;
  }
  auto image_key = read_image_key();
  if (!image_key) {
    rollback();
    return false;
  }
  Statement bump = cached(
      "UPDATE meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'generation' AND CAST(value AS INTEGER) = ?");
  if (!bump.bind(1, generation_).run()) {
    failed("advancing the generation");
    rollback();
    return false;
  }
  if (sqlite3_changes(db_) != 1) {
    error_ = "another process changed the state since it was loaded; nothing of this call was saved";
    rollback();
    return false;
  }
  if (!cached("COMMIT").run()) {
    error_ = busy() ? busy_message() : unwritable() ? unwritable_message() : sqlite3_errmsg(db_);
    rollback();
    return false;
  }
  new_pages_.clear();
  ++generation_;
  image_key_ = *image_key;
  return true;
}

std::optional<std::string> Store::read_image_key() {
  Statement select = cached("SELECT value FROM meta WHERE key = 'image'");
  const int rc = select.step();
  if (rc == SQLITE_ROW) return select.text(0);
  if (rc == SQLITE_DONE) return std::string();
  failed("reading the image key");
  return std::nullopt;
}

bool Store::begin_read() { return exec("BEGIN"); }

void Store::end_read() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }

std::optional<bool> Store::changed_since_read() {
  auto now = generation();
  if (!now) return std::nullopt;
  return *now != generation_;
}

bool Store::mark_read() {
  auto now = generation();
  if (now) generation_ = *now;
  return now.has_value();
}

void Store::rollback() {
  drop_waiting_log();
  new_pages_.clear();
  traces_cleared_ = false;
  words_.clear();  // numbers given in the rolled back transaction are gone
  recent_words_ = {};
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Store::put_contract(const ContractRow& row) {
  Statement insert(db_, "INSERT OR REPLACE INTO contracts VALUES(?, ?, ?, ?, ?, ?, 0)");
  insert.bind_blob(1, row.id).bind(2, row.name).bind(3, row.kind).bind_blob(4, row.module);
  insert.bind(5, static_cast<std::int64_t>(row.memory_bytes)).bind_blob(6, pack_globals(row.globals));
  return insert.run() || failed("saving a contract");
}

bool Store::set_memory(const Id& id, std::uint32_t memory_bytes, const std::vector<std::uint64_t>& globals) {
  Statement update = cached("UPDATE contracts SET memory_bytes = ?, globals = ? WHERE id = ?");
  update.bind(1, static_cast<std::int64_t>(memory_bytes)).bind_blob(2, pack_globals(globals)).bind_blob(3, id);
  return update.run() || failed("saving a memory size");
}

bool Store::put_page(const Id& id, std::uint32_t index, const std::uint8_t* bytes, std::size_t size) {
  std::int64_t row = 0;
  bool in_place = false;  // the page has a row that only the live state holds
  {
    Statement known = cached("SELECT blob FROM pages WHERE contract = ? AND chunk = ?");
    const int found = known.bind_blob(1, id).bind(2, static_cast<std::int64_t>(index)).step();
    if (found != SQLITE_ROW && found != SQLITE_DONE) return failed("reading a memory page");
    if (found == SQLITE_DONE) ++new_pages_[id];
    if (found == SQLITE_ROW) {
      row = known.integer(0);
      in_place = true;
    }
  }
  if (in_place) {
    Statement held = cached("SELECT 1 FROM snapshot_pages WHERE blob = ?");
    const int found = held.bind(1, row).step();
    if (found != SQLITE_ROW && found != SQLITE_DONE) return failed("reading a memory page");
    in_place = found == SQLITE_DONE;  // a snapshot keeps these bytes: the page gets a row of its own
  }
  const Bytes packed = pack_zeros(bytes, size);
  const std::int64_t sum = checksum(bytes, size);
  if (in_place) {
    // SQLite writes no B-tree page whose bytes this leaves as they were (a page saved unchanged).
    Statement rewrite = cached("UPDATE page_blobs SET size = ?, checksum = ?, bytes = ? WHERE id = ?");
    rewrite.bind(1, static_cast<std::int64_t>(size)).bind(2, sum).bind_blob_uncopied(3, packed.data(), packed.size());
    return rewrite.bind(4, row).run() || failed("saving a memory page");
  }
  Statement blob = cached("INSERT INTO page_blobs(size, checksum, bytes) VALUES(?, ?, ?)");
  blob.bind(1, static_cast<std::int64_t>(size)).bind(2, sum).bind_blob_uncopied(3, packed.data(), packed.size());
  if (!blob.run()) return failed("saving a memory page");
  Statement insert = cached("INSERT OR REPLACE INTO pages VALUES(?, ?, ?)");
  insert.bind_blob(1, id).bind(2, static_cast<std::int64_t>(index)).bind(3, sqlite3_last_insert_rowid(db_));
  return insert.run() || failed("saving a memory page");
}

bool Store::put_hub_name(const std::string& name, const std::optional<Id>& id) {
  if (!id) {
    Statement remove(db_, "DELETE FROM hub_names WHERE name = ?");
    return remove.bind(1, name).run() || failed("removing a hub name");
  }
  Statement insert(db_, "INSERT OR REPLACE INTO hub_names VALUES(?, ?)");
  return insert.bind(1, name).bind_blob(2, *id).run() || failed("saving a hub name");
}

namespace {

constexpr std::size_t kLogRowsPerInsert = 32;

// "INSERT INTO table(columns) VALUES(...), ..." of `rows` rows: parameters 1 to `shared` are
// the same in every row (at the places `row` names them), each row has `own` of its own after
// them. `row` is the row's values, `?S` standing for a shared parameter S and `?` for the row's
// next own one.
std::string insert_of_rows(const char* head, const char* row, int shared, int own, std::size_t rows) {
  std::string sql = head;
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? " VALUES(" : ", (";
    int next = shared + 1 + static_cast<int>(r) * own;
    for (const char* at = row; *at != 0; ++at) {
      sql += *at;
      if (*at == '?' && (at[1] < '0' || at[1] > '9')) sql += std::to_string(next++);
    }
    sql += ')';
  }
  return sql;
}

}  // namespace

Statement Store::rows_insert(std::vector<sqlite3_stmt*>& kept, std::size_t rows, const char* head, const char* row,
                             int shared, int own) {
  if (kept.size() <= rows) kept.resize(rows + 1, nullptr);
  sqlite3_stmt*& statement = kept[rows];
  if (statement == nullptr) {
    const std::string sql = insert_of_rows(head, row, shared, own, rows);
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      statement = nullptr;
    }
  }
  // Every parameter is bound anew before each run.
  return Statement(statement, Statement::kKeepBindings);
}

std::optional<std::int64_t> Store::add_call(const CallRow& row, std::span<const std::uint8_t> trace) {
  // Outside a transaction another writer may add calls between two of this store's.
  const bool alone = sqlite3_get_autocommit(db_) != 0;
  if (next_call_ == 0 || alone) {
    Statement last = cached("SELECT IFNULL(MAX(seq), 0) FROM calls");
    if (last.step() != SQLITE_ROW) {
      failed("reading the call log");
      return std::nullopt;
    }
    next_call_ = last.integer(0) + 1;
  }
  const std::string* shared[] = {&row.contract, &row.caller, &row.export_name, &row.outcome};
  bool same = true;
  for (int i = 0; i < 4; ++i) same = same && *shared[i] == call_shared_[static_cast<std::size_t>(i)];
  if (!same) {
    if (!write_calls()) return std::nullopt;
    for (int i = 0; i < 4; ++i) call_shared_[static_cast<std::size_t>(i)] = *shared[i];
  }
  if (calls_waiting_ == pending_calls_.size()) pending_calls_.emplace_back();
  PendingCall& waiting = pending_calls_[calls_waiting_++];
  waiting.archived = row.archived.has_value();
  if (row.archived) {
    // Its length, then the bytes with their runs of zeros packed (archives pad with zeros).
    Bytes packed;
    put_count(packed, row.archived->size());
    const Bytes body = pack_zeros(row.archived->data(), row.archived->size());
    packed.insert(packed.end(), body.begin(), body.end());
    waiting.argument.assign(packed.begin(), packed.end());
  } else {
    waiting.argument = row.argument;
  }
  waiting.result = row.result;
  waiting.gas = static_cast<std::int64_t>(row.gas);
  waiting.traced = !trace.empty();
  waiting.trace.assign(trace.begin(), trace.end());
  const std::int64_t seq = next_call_++;
  // Traces of version 4 left by calls that a snapshot restore took back belong to no call of this
  // log (once a transaction: the calls after its first one come after it).
  if (!traces_cleared_) {
    Statement stale = cached("DELETE FROM traces WHERE call >= ?");
    if (!stale.bind(1, seq).run()) {
      failed("clearing old traces");
      return std::nullopt;
    }
    traces_cleared_ = true;
  }
  // Outside a transaction nothing would write the row later.
  if ((calls_waiting_ == kLogRowsPerInsert || alone) && !write_calls()) return std::nullopt;
  return seq;
}

bool Store::write_calls() {
  std::size_t done = 0;
  while (done < calls_waiting_) {
    const std::size_t rows = std::min(calls_waiting_ - done, kLogRowsPerInsert);
    Statement insert = rows_insert(call_inserts_, rows,
                                   "INSERT INTO calls(contract, caller, export, outcome, argument, result, gas, trace)",
                                   "?1, ?2, ?3, ?4, ?, ?, ?, ?", 4, 4);
    for (int i = 0; i < 4; ++i) insert.bind_uncopied(i + 1, call_shared_[static_cast<std::size_t>(i)]);
    for (std::size_t r = 0; r < rows; ++r) {
      const PendingCall& row = pending_calls_[done + r];
      const int at = 5 + static_cast<int>(r) * 4;
      if (row.archived)
        insert.bind_blob_uncopied(at, row.argument.data(), row.argument.size());
      else
        insert.bind_uncopied(at, row.argument);
      insert.bind_uncopied(at + 1, row.result).bind(at + 2, row.gas);
      if (row.traced)
        insert.bind_blob_uncopied(at + 3, row.trace.data(), row.trace.size());
      else
        insert.bind_null(at + 3);
    }
    if (!insert.run()) return failed("saving a call");
    done += rows;
  }
  const std::size_t written = calls_waiting_;
  calls_waiting_ = 0;
  // SQLite numbers a row one past the last one, as `add_call` did.
  if (written != 0 && sqlite3_last_insert_rowid(db_) != next_call_ - 1) {
    error_ = "the call log's numbers are not as expected: nothing was saved";
    return false;
  }
  return true;
}

std::optional<std::int64_t> Store::word(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(bytes), size);
  for (const auto& recent : recent_words_)
    if (recent && recent->first == value) return recent->second;
  auto remember = [&](std::int64_t number) {
    recent_words_[next_recent_] = {std::string(value), number};
    next_recent_ = (next_recent_ + 1) % recent_words_.size();
    return number;
  };
  if (auto known = words_.find(value); known != words_.end()) return remember(known->second);
  Statement insert = cached("INSERT OR IGNORE INTO words(value) VALUES(?)");
  Statement select = cached("SELECT n FROM words WHERE value = ?");
  if (!insert.bind_blob(1, bytes, size).run() || select.bind_blob(1, bytes, size).step() != SQLITE_ROW) {
    failed("saving a word of the event log");
    return std::nullopt;
  }
  return remember(words_[std::string(value)] = select.integer(0));
}

bool Store::add_event(std::int64_t call, const ContractId& source_id, const std::string& topic_text,
                      const Bytes& payload, std::span<const std::uint8_t> argument) {
  auto source = word(source_id.data(), source_id.size());
  auto topic = word(reinterpret_cast<const std::uint8_t*>(topic_text.data()), topic_text.size());
  if (!source || !topic) return false;
  if (events_waiting_ != 0 && (event_shared_[0] != *source || event_shared_[1] != *topic) && !write_events())
    return false;
  event_shared_ = {*source, *topic};
  if (events_waiting_ == pending_events_.size()) pending_events_.emplace_back();
  PendingEvent& waiting = pending_events_[events_waiting_++];
  waiting.call = call;
  // Packed against the argument: the size as -1 - size says so (version 4 packed zeros only).
  waiting.size = -1 - static_cast<std::int64_t>(payload.size());
  waiting.payload = pack_against(payload.data(), payload.size(), argument.data(), argument.size());
  return (events_waiting_ < kLogRowsPerInsert && sqlite3_get_autocommit(db_) == 0) || write_events();
}

bool Store::write_events() {
  std::size_t done = 0;
  while (done < events_waiting_) {
    const std::size_t rows = std::min(events_waiting_ - done, kLogRowsPerInsert);
    Statement insert = rows_insert(event_inserts_, rows, "INSERT INTO events(call, source, topic, size, payload)",
                                   "?, ?1, ?2, ?, ?", 2, 3);
    insert.bind(1, event_shared_[0]).bind(2, event_shared_[1]);
    for (std::size_t r = 0; r < rows; ++r) {
      const PendingEvent& row = pending_events_[done + r];
      const int at = 3 + static_cast<int>(r) * 3;
      insert.bind(at, row.call).bind(at + 1, row.size);
      insert.bind_blob_uncopied(at + 2, row.payload.data(), row.payload.size());
    }
    if (!insert.run()) return failed("saving an event");
    done += rows;
  }
  events_waiting_ = 0;
  return true;
}

bool Store::write_log() { return write_calls() && write_events(); }

void Store::drop_waiting_log() {
  calls_waiting_ = 0;
  events_waiting_ = 0;
  next_call_ = 0;
}

bool Store::contracts(std::vector<ContractRow>& out) {
  Statement select(db_, "SELECT id, name, kind, module, memory_bytes, globals FROM contracts ORDER BY name");
  out.clear();
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    out.push_back(ContractRow{select.blob(0), select.text(1), select.text(2), select.blob(3),
                              static_cast<std::uint32_t>(select.integer(4)), unpack_globals(select.blob(5))});
  }
  return rc == SQLITE_DONE || failed("reading the contracts");
}

bool Store::contract_names(std::map<Id, std::string>& out) {
  Statement select(db_, "SELECT id, name FROM contracts");
  out.clear();
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) out[select.blob(0)] = select.text(1);
  return rc == SQLITE_DONE || failed("reading the contracts");
}

bool Store::pages(const Id& id, const std::function<void(std::uint32_t, const std::uint8_t*, std::size_t)>& each) {
  Statement count(db_, "SELECT page_count, memory_bytes FROM contracts WHERE id = ?");
  if (count.bind_blob(1, id).step() != SQLITE_ROW) return failed("reading a page count");
  const std::int64_t expected = count.integer(0), memory_bytes = count.integer(1);
  Statement select(db_, page_form_ == PageForm::ById
                            ? "SELECT p.chunk, b.bytes, b.size, b.checksum FROM pages p JOIN "
                              "page_blobs b ON b.id = p.blob WHERE p.contract = ? ORDER BY p.chunk"
                        : page_form_ == PageForm::ByHash
                            ? "SELECT p.chunk, b.bytes, p.size, p.checksum FROM pages p JOIN page_blobs b "
                              "ON b.hash = p.hash WHERE p.contract = ? ORDER BY p.chunk"
                            : "SELECT chunk, bytes, size, checksum FROM pages WHERE contract = ? ORDER BY chunk");
  select.bind_blob(1, id);
  int rc;
  std::int64_t read = 0;
  Bytes bytes;
  while ((rc = select.step()) == SQLITE_ROW) {
    const std::int64_t chunk = select.integer(0), size = select.integer(2);
    const std::int64_t at = chunk * kPageBytes;
    if (chunk < 0 || size <= 0 || size > kPageBytes || at + size > memory_bytes ||
        !unpack_zeros(select.blob(1), static_cast<std::size_t>(size), bytes) ||
        checksum(bytes.data(), bytes.size()) != select.integer(3)) {
      error_ = "the state is damaged: memory page " + std::to_string(chunk) + " does not read back as written";
      return false;
    }
    each(static_cast<std::uint32_t>(chunk), bytes.data(), bytes.size());
    ++read;
  }
  if (rc != SQLITE_DONE) return failed("reading memory pages");
  if (read != expected) {
    error_ = "the state is damaged: " + std::to_string(expected) + " memory pages were saved, " + std::to_string(read) +
             " are there";
    return false;
  }
  return true;
}

bool Store::hub_names(std::map<std::string, Id>& out) {
  Statement select(db_, "SELECT name, id FROM hub_names");
  out.clear();
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) out[select.text(0)] = select.blob(1);
  return rc == SQLITE_DONE || failed("reading the hub names");
}

bool Store::calls(std::vector<CallRow>& out, std::int64_t first, std::int64_t last) {
  if (!write_log()) return false;
  Statement select(db_,
                   "SELECT seq, caller, export, argument, outcome, result, gas, contract FROM calls WHERE seq >= ? AND "
                   "seq <= ? ORDER BY seq");
  select.bind(1, first).bind(2, last == 0 ? INT64_MAX : last);
  out.clear();
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    // The type first: reading a blob as text converts it.
    const bool archived = select.is_blob(3);
    CallRow row{select.integer(0), select.text(1), select.text(2), archived ? std::string() : select.text(3),
                std::nullopt,      select.text(4), select.text(5), static_cast<std::uint64_t>(select.integer(6)),
                select.text(7)};
    if (archived) {
      const ExportEntry* entry = row.contract == kRegistryName ? find_export(row.export_name) : nullptr;
      Bytes bytes;
      const bool unpacked = unpack_argument(select.blob(3), bytes);
      auto decoded = entry == nullptr || !unpacked ? std::nullopt : entry->decode_argument(bytes);
      if (!decoded) {
        error_ = "the state is damaged: the argument of call " + std::to_string(row.seq) + " does not decode";
        return false;
      }
      row.argument = compact(*decoded);
    }
    out.push_back(std::move(row));
  }
  return rc == SQLITE_DONE || failed("reading the call log");
}

bool Store::events(std::vector<EventRow>& out, std::int64_t first, std::int64_t last) {
  return read_events("e.seq >= ? AND e.seq <= ?", first, last == 0 ? INT64_MAX : last, out);
}

bool Store::call_events(std::int64_t call, std::vector<EventRow>& out) {
  return read_events("e.call >= ? AND e.call <= ?", call, call, out);
}

bool Store::read_events(const char* where, std::int64_t a, std::int64_t b, std::vector<EventRow>& out) {
  if (!write_log()) return false;
  const std::string sql = std::string(
                              "SELECT e.seq, e.call, s.value, t.value, e.payload, e.size, c.argument FROM events e "
                              "LEFT JOIN words s ON s.n = e.source LEFT JOIN words t ON t.n = e.topic "
                              "LEFT JOIN calls c ON c.seq = e.call AND e.size < 0 WHERE ") +
                          where + " ORDER BY e.seq";
  Statement select(db_, sql.c_str());
  select.bind(1, a).bind(2, b);
  out.clear();
  int rc;
  std::int64_t base_call = 0;  // whose argument `base` is
  Bytes base;
  while ((rc = select.step()) == SQLITE_ROW) {
    EventRow row{select.integer(0), select.integer(1), select.blob(2), select.text(3), {}};
    const std::int64_t size = select.integer(5);
    bool read = !select.is_null(2) && !select.is_null(3);
    if (read && size >= 0) {
      read = unpack_zeros(select.blob(4), static_cast<std::size_t>(size), row.payload);
    } else if (read) {
      // Packed against the call's argument, as the call log keeps its archived bytes (none when
      // it keeps JSON text). The type first: reading a blob as text converts it.
      if (base_call != row.call) {
        base.clear();
        base_call = row.call;
        read = !select.is_blob(6) || unpack_argument(select.blob(6), base);
      }
      read = read && unpack_against(select.blob(4), static_cast<std::size_t>(-1 - size), base, row.payload);
    }
    if (!read) {
      error_ = "the state is damaged: event " + std::to_string(row.seq) + " does not read back as written";
      return false;
    }
    out.push_back(std::move(row));
  }
  return rc == SQLITE_DONE || failed("reading the event log");
}

std::optional<std::int64_t> Store::call_count() {
  if (!write_log()) return std::nullopt;
  Statement select(db_, "SELECT COUNT(*) FROM calls");
  if (select.step() != SQLITE_ROW) {
    failed("counting calls");
    return std::nullopt;
  }
  return select.integer(0);
}

std::optional<std::int64_t> Store::event_count() {
  if (!write_log()) return std::nullopt;
  Statement select(db_, "SELECT COUNT(*) FROM events");
  if (select.step() != SQLITE_ROW) {
    failed("counting events");
    return std::nullopt;
  }
  return select.integer(0);
}

std::optional<Bytes> Store::trace(std::int64_t call) {
  error_.clear();
  if (!write_log()) return std::nullopt;
  {
    // Absent from a state of version 4 that no writer took forward yet.
    Statement with_call(db_, "SELECT trace FROM calls WHERE seq = ?");
    const int rc = with_call.bind(1, call).step();
    if (rc == SQLITE_ROW && !with_call.is_null(0)) return with_call.blob(0);
    if (with_call.ok() && rc != SQLITE_ROW && rc != SQLITE_DONE) {
      failed("reading a trace");
      return std::nullopt;
    }
  }
  Statement select(db_, "SELECT trace FROM traces WHERE call = ?");
  if (!select.ok()) return std::nullopt;  // a state from before traces were saved
  const int rc = select.bind(1, call).step();
  if (rc == SQLITE_ROW) return select.blob(0);
  if (rc != SQLITE_DONE) failed("reading a trace");
  return std::nullopt;
}

bool Store::to_single_file() {
  if (!write_log()) return false;
  Statement mode(db_, "PRAGMA journal_mode=DELETE");
  if (mode.step() != SQLITE_ROW || mode.text(0) != "delete") return failed("ending the write-ahead log");
  return true;
}

bool Store::copy_to(const std::string& path) {
  if (!write_log()) return false;
  Statement copy(db_, "VACUUM INTO ?");
  return copy.bind(1, path).run() || failed(("copying the state to " + path).c_str());
}

}  // namespace tarvik::tool
