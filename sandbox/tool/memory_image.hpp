// A copy of the wasm contracts' linear memory kept beside the state database, so that a session
// loads memory without reading and unpacking every page row: the compiled engine maps it
// copy-on-write as the contract's memory (a command then costs what its calls touch, not the
// memory's size); the interpreter, whose memory is wabt's own vector, copies it.
//
// The image is a cache: the database stays the truth. An image is used only when its key equals
// the database's image key, read in the same transaction as the rest of the state (every change of
// pages or contracts drops that key, a commit draws a new one), and when it holds the same
// contracts with the same memory sizes. Anything else (a writer killed while it wrote, another
// writer, a copied or replaced database, a truncated file) makes the session load from the
// database and write the image anew. Its pages carry no checksums: checking them meant reading
// the whole memory on every command (the cost that mapping removes), and what they guarded
// against is covered otherwise (a killed writer leaves no key; the pages' own checksums guard
// the database); bytes of the image changed by something other than this tool go unnoticed.
//
// Writers mark the image as being written (key zero) before they touch a page in place and give
// it the new key only after the last page. An image written whole is written beside it and
// renamed over it, so that a process that maps the old file keeps it unchanged. Locks (open file
// description locks, without waiting): a reader holds a shared one for as long as it maps the
// image (the compiled engine's memory: the session's lifetime); writing in place takes an
// exclusive one, which a session upgrades from its own shared one. A reader that does not get its
// lock loads from the database; a writer that does not get it writes the image whole.
//
// Layout: a 4096-byte header (magic, key, contract count, then id, memory size and offset of each
// contract), then each contract's memory in turn. The last contract's memory ends the file, so it
// grows and shrinks in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/src/sandbox.hpp"
#include "sandbox/tool/store.hpp"

namespace tarvik::tool {

struct ImageContract {
  Id id;
  std::uint32_t memory_bytes = 0;
  const std::uint8_t* bytes = nullptr;  // writing: the memory as it is now
};

// An image mapped for reading; the memory of contract i is at `memory(i)` while it is open.
class ImageReader {
 public:
  ImageReader() = default;
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  // True when the image at `path` holds exactly `contracts` (ids and sizes, in this order) under
  // `key`. `writer`: opened for writing too, so that `write_image` can upgrade its lock.
  bool open(const std::string& path, const std::string& key, const std::vector<ImageContract>& contracts,
            bool writer = false);
  bool is_open() const { return fd_ >= 0; }
  const std::uint8_t* memory(std::size_t index) const;
  // Contract i's memory as the engine restores it: the bytes, and where they lie in the file.
  sandbox::MemorySource source(std::size_t index) const;
  void close();  // unmaps and gives up the lock

 private:
  friend bool write_image(const std::string&, const std::string&, const std::string&, const std::vector<ImageContract>&,
                          const std::optional<std::vector<std::vector<std::uint32_t>>>&, ImageReader*);
  int fd_ = -1;
  std::uint8_t* map_ = nullptr;
  std::size_t size_ = 0;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint32_t> sizes_;
};

// Brings the image at `path` to `key`. With `changed` (chunk indices per contract, in the order
// of `contracts`) and an image that holds `base_key` with the same contracts, sizes equal but the
// last one's, only those pages are written in place; otherwise the whole image, beside it, then
// renamed over it. `held`: an image this process keeps open (the lock to upgrade when it is the
// same file). False when it could not be written (it is then not valid under `key`, and the next
// session loads from the database).
bool write_image(const std::string& path, const std::string& base_key, const std::string& key,
                 const std::vector<ImageContract>& contracts,
                 const std::optional<std::vector<std::vector<std::uint32_t>>>& changed, ImageReader* held = nullptr);

}  // namespace tarvik::tool
