#include "sandbox/src/module_cache.hpp"

#include <wabt/config.h>

#include <cstring>
#include <string_view>

#include "sandbox/src/aot_cache.hpp"
#include "sandbox/src/sha256.hpp"

#ifndef TARVIK_METERING_SOURCES
#error "TARVIK_METERING_SOURCES must name the digest of the rewriting code's sources"
#endif

namespace tarvik::sandbox {

namespace {

constexpr char kHeader[] = "tarvik metered module 2\n";

// Everything the rewrite depends on but the module itself: the rewriting code, the schedule and
// the limits.
std::string settings_of(const GasSchedule& schedule, const Limits& limits) {
  std::string all = TARVIK_METERING_SOURCES "\nwabt " WABT_VERSION_STRING "\n";
  for (std::uint64_t price :
       {schedule.instruction, schedule.local, schedule.bulk_base, schedule.bulk_per_8_bytes, schedule.memory_grow_page,
        schedule.page_save, schedule.host_caller, schedule.host_callstack, schedule.host_call, schedule.host_emit,
        schedule.host_per_32_bytes, schedule.host_per_byte, schedule.host_panic}) {
    all += " " + std::to_string(price);
  }
  const ModuleLimits& module = limits.module;
  for (std::uint32_t limit :
       {limits.max_memory_pages, limits.max_call_depth, limits.max_topic_bytes, limits.max_function_name_bytes,
        module.max_module_bytes, module.max_functions, module.max_locals_per_function, module.max_locals,
        module.max_globals, module.max_table_entries, module.max_data_bytes, module.max_element_entries,
        module.max_nesting, module.max_br_table_targets}) {
    all += " " + std::to_string(limit);
  }
  return all;
}

std::string_view text_of(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out += text;
}

// Reads what `put_*` wrote, every length checked against what is left.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool u64(std::uint64_t& value) {
    if (bytes_.size() < 8) return false;
    value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{static_cast<std::uint8_t>(bytes_[i])} << (8 * i);
    bytes_.remove_prefix(8);
    return true;
  }
  bool view(std::string_view& out) {
    std::uint64_t size = 0;
    if (!u64(size) || size > bytes_.size()) return false;
    out = bytes_.substr(0, size);
    bytes_.remove_prefix(size);
    return true;
  }
  bool text(std::string& out) {
    std::string_view text;
    if (!view(text)) return false;
    out.assign(text);
    return true;
  }
  bool done() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

// An entry holds what it was made from, the settings and the module, compared on every read: its
// name is only a spread of them (spread_name), not a SHA-256 of the module, which had been 1.3 M
// of a warm interpreted query's 6.6 M instructions (under callgrind, which runs the portable
// SHA-256; with the processor's SHA instructions about 15 µs).
std::string entry_of(const std::string& settings, const Bytes& original, const MeteredModule& module) {
  std::string out = kHeader;
  put_text(out, settings);
  put_text(out, text_of(original));
  put_text(out, text_of(module.wasm));
  put_u64(out, module.exports.size());
  for (const std::string& name : module.exports) put_text(out, name);
  std::string kinds;
  for (GlobalKind kind : module.state_globals) kinds.push_back(static_cast<char>(kind));
  put_text(out, kinds);
  put_u64(out, module.buffer);
  put_u64(out, module.initial_bytes);
  put_u64(out, module.imported_services.size());
  for (const std::string& name : module.imported_services) put_text(out, name);
  auto digest = sha256(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return out;
}

// The digest an entry ends with, in hex.
std::string digest_text(std::string_view entry) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (char byte : entry.substr(entry.size() - 32)) {
    text += kDigits[static_cast<std::uint8_t>(byte) >> 4];
    text += kDigits[static_cast<std::uint8_t>(byte) & 15];
  }
  return text;
}

// `checked`: the entry's digest was found sound by an earlier reader of this very file
// (checked_before), so it is not computed again. An entry made from other settings or another
// module (names can collide) is no entry for this one.
bool read_entry(std::string_view entry, bool checked, const std::string& settings, const Bytes& original,
                MeteredModule* out) {
  constexpr std::size_t kHeaderLength = sizeof kHeader - 1;
  if (entry.size() < kHeaderLength + 32 || !entry.starts_with(kHeader)) return false;
  std::string_view body(entry.data(), entry.size() - 32);
  if (!checked) {
    auto digest = sha256(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    if (std::memcmp(digest.data(), entry.data() + body.size(), digest.size()) != 0) return false;
  }
  Reader reader(body.substr(kHeaderLength));
  std::string_view made_with, made_from;
  if (!reader.view(made_with) || made_with != settings || !reader.view(made_from) || made_from != text_of(original))
    return false;
  std::string_view wasm;
  std::string kinds;
  std::uint64_t exports = 0, buffer = 0, initial = 0, imports = 0;
  if (!reader.view(wasm) || !reader.u64(exports) || exports > body.size()) return false;
  MeteredModule module;
  const auto* wasm_bytes = reinterpret_cast<const std::uint8_t*>(wasm.data());
  module.wasm.assign(wasm_bytes, wasm_bytes + wasm.size());  // once, straight from the entry
  module.exports.resize(exports);
  for (std::string& name : module.exports)
    if (!reader.text(name)) return false;
  if (!reader.text(kinds) || !reader.u64(buffer) || !reader.u64(initial) || !reader.u64(imports) ||
      imports > body.size() || buffer > UINT32_MAX) {
    return false;
  }
  for (char kind : kinds) {
    if (static_cast<std::uint8_t>(kind) > static_cast<std::uint8_t>(GlobalKind::F64)) return false;
    module.state_globals.push_back(static_cast<GlobalKind>(kind));
  }
  module.buffer = static_cast<std::uint32_t>(buffer);
  module.initial_bytes = initial;
  module.imported_services.resize(imports);
  for (std::string& name : module.imported_services)
    if (!reader.text(name)) return false;
  if (!reader.done()) return false;
  module.digest = digest_text(entry);
  *out = std::move(module);
  return true;
}

}  // namespace

std::string metered_module(const Bytes& wasm, const GasSchedule& schedule, const Limits& limits, MeteredModule* out,
                           const CoverageRecorder* coverage) {
  out->digest.clear();  // given below only for what the cache made or read
  if (coverage != nullptr) return meter_module(wasm, schedule, limits, out, coverage);
  std::string unused;
  std::string directory = cache_directory(&unused);
  if (directory.empty()) return meter_module(wasm, schedule, limits, out);
  const std::string settings = settings_of(schedule, limits);
  const std::string name = spread_name({kHeader, settings, text_of(wasm)}) + ".metered";
  FileIdentity identity;
  const std::string path = directory + "/" + name;
  if (MappedCacheFile mapped; mapped.open(path, &identity)) {
    const bool checked = checked_before(path, identity);
    if (read_entry(mapped.bytes(), checked, settings, wasm, out)) {
      if (!checked) remember_checked(path, identity);
      return {};
    }
  }
  if (std::string error = meter_module(wasm, schedule, limits, out); !error.empty()) return error;
  const std::string entry = entry_of(settings, wasm, *out);
  out->digest = digest_text(entry);
  write_cache_file(directory, name, entry);  // a cache that cannot be written only costs time
  return {};
}

}  // namespace tarvik::sandbox
