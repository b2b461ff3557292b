/*
 * Adapts the module's exports to JSON and archived bytes through one constant table. A macro
 * instantiates the encode, decode and example helpers for a row's argument and result types and
 * stores them as plain function pointers, so callers that hold an entry need none of the C++
 * types. Lookup, the unknown-name message and the JSON listing work from that same table.
 */
#include "sandbox/tool/exports.hpp"

#include <algorithm>
#include <string>

#include "sandbox/tool/text.hpp"

namespace tarvik::tool {
namespace {

template <class Arg>
bool encode_argument(const Json& argument, const std::string& where, Bytes& out, Problem& problem) {
  Arg value{};
  if (!decode(argument, where, value, problem)) return false;
  // A unit argument is sent as no bytes; clearing drops whatever `out` held before. The JSON was
  // still decoded above, so a wrong argument is refused here too.
  if constexpr (std::is_same_v<Arg, Unit>) {
    out.clear();
    return true;
  } else {
    return archive_value(value, out) || fail(problem, where, "does not fit into the 65536-byte argument buffer");
  }
}

template <class Result>
std::optional<Json> decode_result(std::span<const std::uint8_t> bytes) {
  Result value{};
  // For `Unit` the bytes are not looked at, so this cannot return nullopt.
  if constexpr (!std::is_same_v<Result, Unit>) {
    if (!read_archived(bytes, value)) return std::nullopt;
  }
  return encode(value);
}

template <class Arg>
Json argument_example() {
  return Codec<Arg>::example();
}

// "(catalogue::Pair<Account, std::uint64_t>)" -> "Pair<Account, u64>"
constexpr std::string_view plain_type(std::string_view text) {
  // The parentheses are there because a type with a comma would otherwise split into two macro
  // arguments. Namespace qualifiers stay in the text until `type_label` replaces them.
  if (text.starts_with("(") && text.ends_with(")")) text = text.substr(1, text.size() - 2);
  return text;
}

// The values follow the field order of `ExportEntry`. `decode_result` appears twice, the second
// time with the argument type, to read archived arguments back.
#define TARVIK_EXPORT_ENTRY(name, Arg, Result, Kind)   \
  ExportEntry{#name,                                   \
              ExportKind::Kind,                        \
              plain_type(#Arg),                        \
              plain_type(#Result),                     \
              !std::is_same_v<TARVIK_TYPE(Arg), Unit>, \
              &encode_argument<TARVIK_TYPE(Arg)>,      \
              &decode_result<TARVIK_TYPE(Result)>,     \
              &argument_example<TARVIK_TYPE(Arg)>,     \
              &decode_result<TARVIK_TYPE(Arg)>},
const ExportEntry kExports[] = {TARVIK_EXPORTS(TARVIK_EXPORT_ENTRY)};
#undef TARVIK_EXPORT_ENTRY

}  // namespace

std::span<const ExportEntry> exports() { return kExports; }

const ExportEntry* find_export(std::string_view name) {
  auto found =
      std::find_if(std::begin(kExports), std::end(kExports), [&](const ExportEntry& e) { return e.name == name; });
  return found == std::end(kExports) ? nullptr : &*found;
}

std::string unknown_export(std::string_view name) {
  std::vector<std::string> names;
  for (const ExportEntry& entry : kExports) names.emplace_back(entry.name);
  return "unknown export \"" + std::string(name) + "\"" + did_you_mean(name, names) + " (`tarvik exports` lists them)";
}

std::string type_label(std::string_view raw) {
  std::string text(raw);
  const std::pair<std::string_view, std::string_view> plain[] = {{"catalogue::", ""},
                                                                 {"std::uint64_t", "u64"},
                                                                 {"std::uint8_t", "u8"},
                                                                 {"AccountList", "List<Account>"},
                                                                 {"ProvisionerList", "List<Provisioner>"},
                                                                 {"Unit", "()"}};
  // A search restarts from the beginning after a replacement and ends because no replacement
  // contains its own pattern; a new pair must keep to that. `catalogue::Pair<Account,
  // std::uint64_t>` becomes `Pair<Account, std::uint64_t>`, then `Pair<Account, u64>`.
  for (const auto& [from, to] : plain)
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

std::string_view kind_name(ExportKind kind) {
  switch (kind) {
    case ExportKind::Init:
      return "init";
    case ExportKind::Query:
      return "query";
    case ExportKind::Mutation:
      return "mutation";
  }
  return "?";
}

Json export_json(const ExportEntry& entry) {
  return {{"name", entry.name},
          {"kind", kind_name(entry.kind)},
          {"argument", type_label(entry.argument_type)},
          {"result", type_label(entry.result_type)},
          {"example", entry.argument_example()}};
}

}  // namespace tarvik::tool
