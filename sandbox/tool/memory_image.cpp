#include "sandbox/tool/memory_image.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tarvik::tool {
namespace {

constexpr std::size_t kHeaderBytes = 4096;
constexpr char kMagic[16] = "tarvik image 1";
constexpr std::size_t kKeyAt = 16, kKeyBytes = 32, kCountAt = 48, kEntriesAt = 64, kEntryBytes = 48;
constexpr std::size_t kMaxContracts = (kHeaderBytes - kEntriesAt) / kEntryBytes;
constexpr std::uint64_t kPage = static_cast<std::uint64_t>(kPageBytes);

std::uint64_t page_count(std::uint32_t memory_bytes) { return (memory_bytes + kPage - 1) / kPage; }
std::uint64_t table_bytes(std::uint32_t memory_bytes) {
  return (page_count(memory_bytes) * 8 + kPage - 1) / kPage * kPage;
}

// Where each contract's checksum table starts, and the end of the image.
std::vector<std::uint64_t> layout(const std::vector<ImageContract>& contracts, std::uint64_t& end) {
  std::vector<std::uint64_t> offsets;
  end = kHeaderBytes;
  for (const ImageContract& contract : contracts) {
    offsets.push_back(end);
    end += table_bytes(contract.memory_bytes) + contract.memory_bytes;
  }
  return offsets;
}

void put_u64(std::uint8_t* at, std::uint64_t value) { std::memcpy(at, &value, 8); }
std::uint64_t get_u64(const std::uint8_t* at) {
  std::uint64_t value;
  std::memcpy(&value, at, 8);
  return value;
}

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

// Whether a header read from the file describes `contracts` (and, when given, under `key`).
bool matches(const std::uint8_t* head, const std::string* key, const std::vector<ImageContract>& contracts,
             const std::vector<std::uint64_t>& offsets) {
  const std::vector<std::uint8_t> expected = header(key ? *key : std::string(), contracts, offsets);
  if (std::memcmp(head, expected.data(), kKeyAt) != 0 ||
      std::memcmp(head + kCountAt, expected.data() + kCountAt, kHeaderBytes - kCountAt) != 0)
    return false;
  return key == nullptr || std::memcmp(head + kKeyAt, expected.data() + kKeyAt, kKeyBytes) == 0;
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

std::int64_t page_checksum(const ImageContract& contract, std::uint64_t page) {
  const std::uint64_t at = page * kPage;
  return checksum(contract.bytes + at,
                  static_cast<std::size_t>(std::min<std::uint64_t>(kPage, contract.memory_bytes - at)));
}

// Writes one page of a contract and its checksum.
bool write_page(int fd, const ImageContract& contract, std::uint64_t offset, std::uint64_t page) {
  const std::uint64_t at = page * kPage;
  const std::int64_t sum = page_checksum(contract, page);
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kPage, contract.memory_bytes - at));
  return write_all(fd, &sum, 8, offset + 8 * page) &&
         write_all(fd, contract.bytes + at, length, offset + table_bytes(contract.memory_bytes) + at);
}

bool write_whole(int fd, const std::string& key, const std::vector<ImageContract>& contracts) {
  std::uint64_t end = 0;
  const std::vector<std::uint64_t> offsets = layout(contracts, end);
  // Emptied first: pages of zeros are then holes that need no writing.
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(end)) != 0) return false;
  static const std::uint8_t kZeros[kPageBytes] = {};
  for (std::size_t i = 0; i < contracts.size(); ++i) {
    const ImageContract& contract = contracts[i];
    std::vector<std::int64_t> sums(page_count(contract.memory_bytes));
    for (std::uint64_t page = 0; page < sums.size(); ++page) {
      sums[page] = page_checksum(contract, page);
      const std::uint64_t at = page * kPage;
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kPage, contract.memory_bytes - at));
      if (std::memcmp(contract.bytes + at, kZeros, length) != 0 &&
          !write_all(fd, contract.bytes + at, length, offsets[i] + table_bytes(contract.memory_bytes) + at))
        return false;
    }
    if (!write_all(fd, sums.data(), sums.size() * 8, offsets[i])) return false;
  }
  const std::vector<std::uint8_t> head = header(key, contracts, offsets);
  return write_all(fd, head.data(), head.size(), 0);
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

}  // namespace

ImageReader::~ImageReader() { close(); }

void ImageReader::close() {
  if (map_ != nullptr) munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);  // and with it the lock
  map_ = nullptr;
  fd_ = -1;
}

bool ImageReader::open(const std::string& path, const std::string& key, const std::vector<ImageContract>& contracts) {
  if (key.size() != kKeyBytes || contracts.size() > kMaxContracts) return false;
  fd_ = open_regular(path, O_RDONLY);
  if (fd_ < 0 || flock(fd_, LOCK_SH | LOCK_NB) != 0) return false;
  std::uint64_t end = 0;
  offsets_ = layout(contracts, end);
  struct stat info;
  std::uint8_t head[kHeaderBytes];
  if (fstat(fd_, &info) != 0 || static_cast<std::uint64_t>(info.st_size) != end ||
      !read_all(fd_, head, sizeof head, 0) || !matches(head, &key, contracts, offsets_))
    return false;
  void* map = mmap(nullptr, end, PROT_READ, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) return false;
  map_ = static_cast<std::uint8_t*>(map);
  size_ = end;
  for (std::size_t i = 0; i < contracts.size(); ++i) {
    const std::uint8_t* table = map_ + offsets_[i];
    offsets_[i] += table_bytes(contracts[i].memory_bytes);  // from here on: where the memory starts
    ImageContract mapped = contracts[i];
    mapped.bytes = memory(i);
    for (std::uint64_t page = 0; page < page_count(mapped.memory_bytes); ++page)
      if (static_cast<std::int64_t>(get_u64(table + 8 * page)) != page_checksum(mapped, page)) return false;
  }
  return true;
}

const std::uint8_t* ImageReader::memory(std::size_t index) const { return map_ + offsets_[index]; }

bool write_image(const std::string& path, const std::string& base_key, const std::string& key,
                 const std::vector<ImageContract>& contracts,
                 const std::optional<std::vector<std::vector<std::uint32_t>>>& changed) {
  if (key.size() != kKeyBytes || contracts.size() > kMaxContracts) return false;
  const int fd = open_regular(path, O_RDWR | O_CREAT);
  if (fd < 0) return false;
  bool written = false;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    std::uint64_t end = 0;
    const std::vector<std::uint64_t> offsets = layout(contracts, end);
    std::uint8_t head[kHeaderBytes];
    const bool in_place = base_key.size() == kKeyBytes && changed && changed->size() == contracts.size() &&
                          read_all(fd, head, sizeof head, 0) && matches(head, &base_key, contracts, offsets);
    // From here until the new key is in place, the image holds no valid key.
    const std::uint8_t no_key[kKeyBytes] = {};
    written = write_all(fd, no_key, kKeyBytes, kKeyAt);
    if (written && in_place) {
      for (std::size_t i = 0; i < contracts.size() && written; ++i)
        for (std::uint32_t chunk : (*changed)[i])
          written = written &&
                    (chunk >= page_count(contracts[i].memory_bytes) || write_page(fd, contracts[i], offsets[i], chunk));
      written = written && write_all(fd, key.data(), kKeyBytes, kKeyAt);
    } else if (written) {
      written = write_whole(fd, key, contracts);
    }
  }
  ::close(fd);
  return written;
}

}  // namespace tarvik::tool
