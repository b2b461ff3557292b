// The compiled engine's builds and their cache: a rewritten module turned into C by wasm2c and
// compiled with the system C compiler into a shared object, once per machine and user.
//
// The cache lives in a private folder of the user ($TARVIK_AOT_CACHE, else
// $XDG_CACHE_HOME/tarvik, else ~/.cache/tarvik; never a shared one). An entry is named by the
// SHA-256 of everything that goes into the object (the rewritten module, named by its digest
// from the rewrite cache; the glue, the flags, and the identities of the toolchain and of the
// runtime's sources) and has two files: `<key>.so` and `<key>.check`, which holds the object's
// size, its SHA-256 and its largest stack frame. Both are written in a build folder of their own
// and renamed into place, so a reader never sees half a file, and no file of the cache is ever
// written in place; a reader checks the object against `.check` and builds it again when it is
// damaged (the SHA-256 once per entry, then the identity of both files: checked_before below).
// The compiler runs under time and memory limits; build folders (and copies made for loading)
// that a killed process left behind are removed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "sandbox/src/sandbox.hpp"

namespace tarvik::sandbox {

// What the compiler children may use, each of them (wasm2c, gcc and its own children).
struct CompilerLimits {
  std::uint32_t cpu_seconds = 120;
  std::uint32_t wall_seconds = 300;
  std::uint64_t memory_bytes = std::uint64_t{2} << 30;  // address space
};

// A checked object, open: the file it was checked as, whatever happens to its name later.
struct CompiledObject {
  CompiledObject() = default;
  CompiledObject(const CompiledObject&) = delete;
  CompiledObject& operator=(const CompiledObject&) = delete;
  ~CompiledObject();

  std::string key;                // the entry's name: SHA-256 in hex
  int fd = -1;                    // the shared object, read-only; closed with this unless taken
  std::uint64_t frame_bytes = 0;  // the largest stack frame of any of its functions
};

struct BuildInputs {
  const Bytes* wasm = nullptr;  // the rewritten module
  // The rewrite cache's digest of `wasm` (MeteredModule::digest), which then stands for its
  // bytes in the key; empty: the bytes are hashed.
  std::string wasm_digest;
  std::string glue;          // C source compiled next to it (`glue.c`)
  std::string runtime;       // C source of the runtime (`runtime.c`), which may include wasm-rt-impl.c
  std::string trap_handler;  // a header forced into every source (`trap_handler.h`)
};

// The entry's name for `inputs`: what compiled_object looks up.
std::string cache_key(const BuildInputs& inputs);

// The object for `inputs`, from the cache or built now. An error text, empty on success.
std::string compiled_object(const BuildInputs& inputs, const CompilerLimits& limits, CompiledObject* out);

// The cache folder this process uses, created private if missing; empty and an error text when
// there is none that is safe to use.
std::string cache_directory(std::string* error);

// What tells a cache file's contents apart without reading them, as long as nobody changes it:
// its device, inode, size, and modification and change times. A write to the file, or another
// file renamed into its place, changes its change time or its inode.
struct FileIdentity {
  std::string text;
  std::int64_t changed_ns = 0;  // the change time
};

// Reads a regular file whole (a link is not followed); false when it is missing or unreadable.
// `identity`, when given, is that of the file as it was read.
bool read_cache_file(const std::string& path, std::string* bytes, FileIdentity* identity = nullptr);

// A name for a cache entry that holds what it was made from and is compared with it on every
// read: 16 hex digits that spread `parts` over the names, at a fraction of a SHA-256's cost (the
// name proves nothing, so it need not be one).
std::string spread_name(std::initializer_list<std::string_view> parts);

// A cache file mapped read-only for as long as this lives, rather than read into fresh memory:
// a command's two entries (about 330 KB on the interpreter) had cost a page fault per 4 KiB page
// of the copy (about 80 of its 590 faults, at about 2 µs each in a virtual machine), where a
// mapping of the page cache takes one fault per 64 KiB. Cache files are never written in place
// (new ones are renamed over old ones), so the mapping keeps the bytes it was opened with; only
// a file truncated by hand while a process reads it could fault.
class MappedCacheFile {
 public:
  MappedCacheFile() = default;
  ~MappedCacheFile();
  MappedCacheFile(const MappedCacheFile&) = delete;
  MappedCacheFile& operator=(const MappedCacheFile&) = delete;

  // Maps a regular file whole (a link is not followed); false when it is missing or unreadable.
  // `identity`, when given, is that of the file as it was mapped.
  bool open(const std::string& path, FileIdentity* identity = nullptr);
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// A checked entry need not be checked again by every command (its SHA-256 over a compiled object
// of megabytes, each time): the reader that checked it leaves its identity beside it, in
// `<path>.seen`, and later readers that find the same identity skip the check. Only a file
// changed at least a second before is remembered, so that a change after the check always has a
// later change time than the one remembered, whatever the clock's granularity.
bool checked_before(const std::string& path, const FileIdentity& identity);
void remember_checked(const std::string& path, const FileIdentity& identity);
// Writes the file `name` of the cache folder whole or not at all: a private file of its own,
// then renamed into place.
bool write_cache_file(const std::string& directory, const std::string& name, const std::string& bytes);

}  // namespace tarvik::sandbox
