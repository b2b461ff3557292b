#include "sandbox/tool/memory_image.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tarvik::tool {
namespace {

constexpr std::size_t kHeaderBytes = 4096;
// Version 1 kept a checksum per page before each memory; such an image is simply not used (and
// written anew by the next writer).
constexpr char kMagic[16] = "tarvik image 2";
constexpr std::size_t kKeyAt = 16, kKeyBytes = 32, kCountAt = 48, kEntriesAt = 64, kEntryBytes = 48;
constexpr std::size_t kMaxContracts = (kHeaderBytes - kEntriesAt) / kEntryBytes;
constexpr std::uint64_t kPage = static_cast<std::uint64_t>(kPageBytes);

std::uint64_t page_count(std::uint32_t memory_bytes) { return (memory_bytes + kPage - 1) / kPage; }

// Where each contract's memory starts, and the end of the image.
std::vector<std::uint64_t> layout(const std::vector<ImageContract>& contracts, std::uint64_t& end) {
  std::vector<std::uint64_t> offsets;
  end = kHeaderBytes;
  for (const ImageContract& contract : contracts) {
    offsets.push_back(end);
    end += (contract.memory_bytes + kPage - 1) / kPage * kPage;
  }
  return offsets;
}

void put_u64(std::uint8_t* at, std::uint64_t value) { std::memcpy(at, &value, 8); }

std::vector<std::uint8_t> header(const std::string& key, const std::vector<ImageContract>& contracts,
                                 const std::vector<std::uint64_t>& offsets) {
  std::vector<std::uint8_t> out(kHeaderBytes, 0);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  std::memcpy(out.data() + kKeyAt, key.data(), std::min(key.size(), kKeyBytes));
  const auto count = static_cast<std::uint32_t>(contracts.size());
  std::memcpy(out.data() + kCountAt, &count, 4);
  for (std::size_t i = 0; i < contracts.size(); ++i) {
    std::uint8_t* entry = out.data() + kEntriesAt + kEntryBytes * i;
    std::copy(contracts[i].id.begin(), contracts[i].id.end(), entry);
    put_u64(entry + 32, contracts[i].memory_bytes);
    put_u64(entry + 40, offsets[i]);
  }
  return out;
}

// Whether a header read from the file describes `contracts` under `key`.
bool matches(const std::uint8_t* head, const std::string& key, const std::vector<ImageContract>& contracts) {
  std::uint64_t end = 0;
  const std::vector<std::uint8_t> expected = header(key, contracts, layout(contracts, end));
  return std::memcmp(head, expected.data(), kHeaderBytes) == 0;
}

// Whether it describes `contracts` under `key` except for the size of the last contract, whose
// memory ends the file: then the image can be brought to `contracts` in place.
bool matches_but_last_size(const std::uint8_t* head, const std::string& key, std::vector<ImageContract> contracts) {
  if (contracts.empty()) return matches(head, key, contracts);
  std::uint64_t last = 0;
  std::memcpy(&last, head + kEntriesAt + kEntryBytes * (contracts.size() - 1) + 32, 8);
  if (last > UINT32_MAX || last % kPage != 0) return false;
  contracts.back().memory_bytes = static_cast<std::uint32_t>(last);
  return matches(head, key, contracts);
}

bool write_all(int fd, const void* data, std::size_t size, std::uint64_t at) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = pwrite(fd, bytes, size, static_cast<off_t>(at));
    if (written <= 0) return false;
    bytes += written;
    at += static_cast<std::uint64_t>(written);
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size, std::uint64_t at) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t read = pread(fd, bytes, size, static_cast<off_t>(at));
    if (read <= 0) return false;
    bytes += read;
    at += static_cast<std::uint64_t>(read);
    size -= static_cast<std::size_t>(read);
  }
  return true;
}

// Takes (or changes) this open file's lock on the whole file, without waiting: F_RDLCK, F_WRLCK
// or F_UNLCK. Open file description locks: a failed change keeps the lock held before it.
bool lock(int fd, short type) {
  struct flock range{};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

bool write_memory(int fd, const ImageContract& contract, std::uint64_t offset) {
  static const std::uint8_t kZeros[kPageBytes] = {};
  for (std::uint64_t page = 0; page < page_count(contract.memory_bytes); ++page) {
    const std::uint64_t at = page * kPage;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kPage, contract.memory_bytes - at));
    // Pages of zeros stay holes of the emptied file.
    if (std::memcmp(contract.bytes + at, kZeros, length) != 0 &&
        !write_all(fd, contract.bytes + at, length, offset + at))
      return false;
  }
  return true;
}

// Opens the image only when it is a regular file: never through a link (a writer would write
// whatever it points to), never blocking on a FIFO.
int open_regular(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  struct stat info;
  if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool same_file_as(int fd, const struct stat& other) {
  struct stat info;
  return fstat(fd, &info) == 0 && info.st_dev == other.st_dev && info.st_ino == other.st_ino;
}

bool same_file(int a, int b) {
  struct stat other;
  return fstat(b, &other) == 0 && same_file_as(a, other);
}

// The whole image, written beside `path` and renamed over it: whoever maps the old file keeps it
// as it was. The file beside is locked while it is written, so that two writers never share it.
bool write_whole(const std::string& path, const std::string& key, const std::vector<ImageContract>& contracts) {
  const std::string fresh = path + ".new";
  const int fd = open_regular(fresh, O_RDWR | O_CREAT);
  if (fd < 0) return false;
  // Still the file beside once locked: another writer renames its own into place before it
  // lets go of the lock, and that file must never be emptied under those who map it.
  struct stat named{};
  bool written = lock(fd, F_WRLCK) && lstat(fresh.c_str(), &named) == 0 && same_file_as(fd, named);
  if (written) {
    std::uint64_t end = 0;
    const std::vector<std::uint64_t> offsets = layout(contracts, end);
    // Emptied first: pages of zeros are then holes that need no writing.
    written = ftruncate(fd, 0) == 0 && ftruncate(fd, static_cast<off_t>(end)) == 0;
    for (std::size_t i = 0; i < contracts.size() && written; ++i) written = write_memory(fd, contracts[i], offsets[i]);
    const std::vector<std::uint8_t> head = header(key, contracts, offsets);
    written = written && write_all(fd, head.data(), head.size(), 0) && std::rename(fresh.c_str(), path.c_str()) == 0;
  }
  ::close(fd);
  return written;
}

}  // namespace

ImageReader::~ImageReader() { close(); }

void ImageReader::close() {
  if (map_ != nullptr) munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);  // and with it the lock
  map_ = nullptr;
  fd_ = -1;
}

bool ImageReader::open(const std::string& path, const std::string& key, const std::vector<ImageContract>& contracts,
                       bool writer) {
  close();
  if (key.size() != kKeyBytes || contracts.size() > kMaxContracts) return false;
  fd_ = open_regular(path, writer ? O_RDWR : O_RDONLY);
  std::uint64_t end = 0;
  offsets_ = layout(contracts, end);
  struct stat info;
  std::uint8_t head[kHeaderBytes];
  if (fd_ < 0 || !lock(fd_, F_RDLCK) || fstat(fd_, &info) != 0 || static_cast<std::uint64_t>(info.st_size) != end ||
      !read_all(fd_, head, sizeof head, 0) || !matches(head, key, contracts)) {
    close();
    return false;
  }
  void* map = mmap(nullptr, end, PROT_READ, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) {
    close();
    return false;
  }
  map_ = static_cast<std::uint8_t*>(map);
  size_ = end;
  sizes_.clear();
  for (const ImageContract& contract : contracts) sizes_.push_back(contract.memory_bytes);
  return true;
}

const std::uint8_t* ImageReader::memory(std::size_t index) const { return map_ + offsets_[index]; }

sandbox::MemorySource ImageReader::source(std::size_t index) const {
  return sandbox::MemorySource{memory(index), sizes_[index], fd_, offsets_[index]};
}

bool write_image(const std::string& path, const std::string& base_key, const std::string& key,
                 const std::vector<ImageContract>& contracts,
                 const std::optional<std::vector<std::vector<std::uint32_t>>>& changed, ImageReader* held) {
  if (key.size() != kKeyBytes || contracts.size() > kMaxContracts) return false;
  if (!changed || changed->size() != contracts.size() || base_key.size() != kKeyBytes)
    return write_whole(path, key, contracts);
  const int fd = open_regular(path, O_RDWR);
  if (fd < 0) return write_whole(path, key, contracts);
  // The lock of this process's own reader of the same file is upgraded (a second lock of ours
  // would conflict with it), and given back as it was.
  const bool own = held != nullptr && held->is_open() && same_file(held->fd_, fd);
  const int locked = own ? held->fd_ : fd;
  if (!lock(locked, F_WRLCK)) {  // another process maps it: a new file takes its place
    ::close(fd);
    return write_whole(path, key, contracts);
  }
  std::uint8_t head[kHeaderBytes];
  bool written = false;
  if (read_all(fd, head, sizeof head, 0) && matches_but_last_size(head, base_key, contracts)) {
    std::uint64_t end = 0;
    const std::vector<std::uint64_t> offsets = layout(contracts, end);
    // From here until the new key is in place, the image holds no valid key.
    const std::uint8_t no_key[kKeyBytes] = {};
    written = write_all(fd, no_key, kKeyBytes, kKeyAt) && ftruncate(fd, static_cast<off_t>(end)) == 0;
    for (std::size_t i = 0; i < contracts.size() && written; ++i) {
      const ImageContract& contract = contracts[i];
      for (std::uint32_t chunk : (*changed)[i]) {
        if (chunk >= page_count(contract.memory_bytes)) continue;
        const std::uint64_t at = std::uint64_t{chunk} * kPage;
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kPage, contract.memory_bytes - at));
        written = written && write_all(fd, contract.bytes + at, length, offsets[i] + at);
      }
    }
    const std::vector<std::uint8_t> fresh = header(key, contracts, offsets);
    written = written && write_all(fd, fresh.data(), fresh.size(), 0);
  }
  if (own) lock(locked, F_RDLCK);  // a downgrade, which never fails
  ::close(fd);                     // a lock of our own reader's file stays with that reader
  return written || write_whole(path, key, contracts);
}

}  // namespace tarvik::tool
