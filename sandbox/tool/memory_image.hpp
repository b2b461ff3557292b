// A copy of the wasm contracts' linear memory kept beside the state database, so that a session
// loads memory with one mapped copy instead of reading, unpacking and checking every page row.
//
// The image is a cache: the database stays the truth. An image is used only when its key equals
// the database's image key, read in the same transaction as the rest of the state (every change of
// pages or contracts drops that key, a commit draws a new one), when it holds the same contracts
// with the same memory sizes, and when every page matches its checksum. Anything else (a crash
// while it was written, another writer, a copied or replaced database, a damaged file) makes the
// session load from the database and write the image anew.
//
// Writers mark the image as being written (key zero) before they touch a page and give it the
// new key only after the last page; readers and writers take the file's lock without waiting, and
// whoever does not get it leaves the image alone (a reader then loads from the database).
//
// Layout: a 4096-byte header (magic, key, contract count, then id, memory size and offset of each
// contract), then per contract a table of page checksums (padded to 4096 bytes) and its memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/tool/store.hpp"

namespace tarvik::tool {

struct ImageContract {
  Id id;
  std::uint32_t memory_bytes = 0;
  const std::uint8_t* bytes = nullptr;  // writing: the memory as it is now
};

// An image mapped for reading; the memory of contract i is at `memory(i)` while it lives.
class ImageReader {
 public:
  ImageReader() = default;
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  // True when the image at `path` holds exactly `contracts` (ids and sizes, in this order) under
  // `key`, and every page reads back as written.
  bool open(const std::string& path, const std::string& key, const std::vector<ImageContract>& contracts);
  const std::uint8_t* memory(std::size_t index) const;
  void close();  // unmaps and gives up the lock (a writer of this process needs it)

 private:
  int fd_ = -1;
  std::uint8_t* map_ = nullptr;
  std::size_t size_ = 0;
  std::vector<std::uint64_t> offsets_;
};

// Brings the image at `path` to `key`. With `changed` (chunk indices per contract, in the order
// of `contracts`) and an image that holds `base_key` with the same layout, only those pages are
// written; otherwise the whole image. False when it could not be written (it is then not valid
// under `key`, and the next session loads from the database).
bool write_image(const std::string& path, const std::string& base_key, const std::string& key,
                 const std::vector<ImageContract>& contracts,
                 const std::optional<std::vector<std::vector<std::uint32_t>>>& changed);

}  // namespace tarvik::tool
