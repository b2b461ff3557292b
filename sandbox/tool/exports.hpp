// The module's exports as the tool sees them: for each row of the export table, how its
// JSON argument becomes archived bytes and how its archived result becomes JSON.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sandbox/tool/json_codec.hpp"

namespace tarvik::tool {

struct ExportEntry {
  std::string_view name;
  ExportKind kind;
  std::string_view argument_type;  // as written in the export table, e.g. "Pair<Account, u64>"
  std::string_view result_type;
  bool takes_argument;
  // JSON argument to archived bytes; false with `problem` set when the JSON does not fit.
  bool (*encode_argument)(const Json& argument, const std::string& where, Bytes& out, Problem& problem);
  // Archived result to JSON; nullopt when the bytes are not a valid archive of the result type.
  std::optional<Json> (*decode_result)(std::span<const std::uint8_t> bytes);
  Json (*argument_example)();
  // Archived argument to JSON (for traces); nullopt when the bytes are not a valid archive.
  std::optional<Json> (*decode_argument)(std::span<const std::uint8_t> bytes);
};

std::span<const ExportEntry> exports();
const ExportEntry* find_export(std::string_view name);
// "unknown export \"x\"", with the closest export's name when one is close.
std::string unknown_export(std::string_view name);
std::string_view kind_name(ExportKind kind);
// A type as written in the export table, for people: "Pair<Account, u64>", "()".
std::string type_label(std::string_view raw);
// {"name", "kind", "argument", "result", "example"}, as `tarvik exports --json` lists it.
Json export_json(const ExportEntry& entry);

// Archives / reads one value with its root at the end of the bytes.
// Archives one value; `out` holds just its bytes (a scenario keeps one per step, so the
// buffer-sized scratch space is not kept with it). The scratch space is the thread's own and is
// not cleared first: the writer zeroes every byte it claims, and clearing 64 KiB for an argument
// of a few bytes was most of the cost of encoding one.
template <class T>
bool archive_value(const T& value, Bytes& out) {
  thread_local Bytes scratch(archive::kArchiveLength);
  archive::Writer writer(scratch.data(), static_cast<std::uint32_t>(scratch.size()));
  std::uint32_t length = archive::write_root(writer, value);
  out.assign(scratch.begin(), scratch.begin() + std::min<std::size_t>(length, scratch.size()));
  return writer.ok();
}

template <class T>
bool read_archived(std::span<const std::uint8_t> bytes, T& value) {
  archive::Validator validator(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0);
  return archive::read_root(validator, value);
}

}  // namespace tarvik::tool
