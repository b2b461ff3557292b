/*
 * Describes a contract module as one JSON document: imports, exports, events, messages and the
 * memory layout of the types they use. The module's bytes are parsed for the facts that only they
 * hold, and these are checked against the export table and the known host services compiled in
 * here. The rest comes from compile-time descriptions: naming a type adds its layout, and those of
 * its members, to a shared type table. That table is therefore written out last, after every
 * section has named its types. A small printer then lays the document out as text, breaking only
 * values too wide for a line.
 */
#include "sandbox/tool/interface.hpp"

#include <map>
#include <optional>
#include <set>

#include "archive/src/describe.hpp"
#include "core/src/host_abi.hpp"
#include "core/src/messages.hpp"
#include "sandbox/tool/exports.hpp"
#include "sandbox/tool/sha256.hpp"
#include "sandbox/tool/type_names.hpp"

namespace tarvik::tool {
namespace {

using archive::Option;
using archive::Pair;

// The type a layout describes (a member's layout is always `Layout<its type>`).
template <class L>
struct TypeOf;
// Unwraps the layout: `TypeOf<Layout<Account>>::type` is `Account`. The general template is
// declared but not defined, so any other argument fails to compile.
template <class T>
struct TypeOf<archive::Layout<T>> {
  using type = T;
};

// ---- layouts ----

// Every type met, by name, with its layout; each is described once, from its `describe` hook.
class TypeTable {
 public:
  template <class T>
  std::string add();
  Json json() const {
    Json out = Json::object();
    for (const auto& [name, layout] : types_) out[name] = layout;
    return out;
  }

 private:
  // Keyed by `type_name`, so two types with the same name would share the layout of whichever was
  // added first.
  std::map<std::string, Json> types_;
};

// Receives one layout's description and writes it as the interface's JSON: members by name,
// offset and the name of their type; a type met in a member is described in the table.
class Sink {
 public:
  Sink(TypeTable& table, Json& out) : table_(table), out_(out) {}

  // Has to come before the members, because `member` picks the form of its entry from the "kind"
  // set here.
  void shape(const char* kind, std::uint32_t size, std::uint32_t align) {
    out_["kind"] = kind;
    out_["size"] = size;
    out_["align"] = align;
  }
  template <class L>
  void member(const char* name, std::uint32_t offset) {
    // Adds the member's type to the table first, which in turn adds that type's own members, so
    // one call can describe a whole tree of types.
    const std::string type = table_.template add<typename TypeOf<L>::type>();
    // A variant's object has no "kind", so the lookup falls back to the empty string and its
    // members are written as plain fields.
    const std::string kind = out_.value("kind", "");
    if (kind == "option") {
      out_["value"] = {{"offset", offset}, {"type", type}};
    } else if (kind == "list") {
      out_["element"] = type;
    } else {
      // Pushing to an absent key turns null into an array, so a shape that reports no members gets
      // no "fields" key at all. Variants start with an empty array instead.
      out_["fields"].push_back({{"name", name}, {"offset", offset}, {"type", type}});
    }
  }
  Sink variant(const char* name, std::uint8_t tag) {
    out_["variants"].push_back({{"name", name}, {"tag", tag}, {"fields", Json::array()}});
    // The new sink refers to the last element of the "variants" array. Adding another variant can
    // move the elements, so finish one variant's members before asking for the next.
    return Sink(table_, out_["variants"].back());
  }

 private:
  TypeTable& table_;
  Json& out_;
};

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<Pair<A, B>> : std::true_type {};

// Returns the type's name and makes sure its layout is in the table. A type already there is not
// described again. The entry is stored after `describe` has returned, so the types of its members
// are in the table before it.
template <class T>
std::string TypeTable::add() {
  const std::string name = type_name<T>();
  if (types_.count(name) != 0) return name;
  Json layout = Json::object();
  // The unit type is written by hand with size 0, without going through an archive layout.
  if constexpr (std::is_same_v<T, Unit>) {
    layout = {{"kind", "unit"}, {"size", 0}, {"align", 1}};
  } else {
    using L = archive::Layout<T>;
    Sink sink(*this, layout);
    L::describe(sink);
    if constexpr (IsPair<T>::value) {
      // A pair's members are named as its JSON form names them.
      constexpr PairNames names = pair_names<decltype(T::first), decltype(T::second)>;
      // Relies on `describe` having reported the first member before the second, since the fields
      // are renamed by position. Pairs without names of their own keep what `describe` gave them.
      if constexpr (names.first != nullptr) {
        layout["fields"][0]["name"] = names.first;
        layout["fields"][1]["name"] = names.second;
      }
    }
    if constexpr (std::is_same_v<T, archive::Str>) {
      layout["inline_max"] = L::max_inline;
      layout["out_of_line"] = {{"length", L::length_at}, {"offset", L::offset_at}};
    }
    // Chosen by what the layout offers rather than by type: any layout with a `count_at` gets the
    // places of its offset and count.
    if constexpr (requires { L::count_at; }) layout["out_of_line"] = {{"offset", L::offset_at}, {"count", L::count_at}};
  }
  types_[name] = std::move(layout);
  return name;
}

// ---- exports and events ----

Json export_rows(TypeTable& types) {
  Json out = Json::array();
// Expanded once per entry of the export list, so a new export there gets its row without a change
// here. Calling `types.add` gives the name to print and records the layout in the same step.
#define TARVIK_EXPORT_ROW(name, Arg, Result, Kind)             \
  out.push_back({{"name", #name},                              \
                 {"kind", kind_name(ExportKind::Kind)},        \
                 {"argument", types.add<TARVIK_TYPE(Arg)>()},  \
                 {"result", types.add<TARVIK_TYPE(Result)>()}, \
                 {"example", Codec<TARVIK_TYPE(Arg)>::example()}});
  TARVIK_EXPORTS(TARVIK_EXPORT_ROW)
#undef TARVIK_EXPORT_ROW
  return out;
}

// One payload shape of the catalogue: its type and the attribute names it carries.
template <class Payload>
void add_payload(TypeTable& types, std::map<std::string, Json>& topics) {
  using Entry = Catalogue<Payload>;
  // Payload types with the same topic land on one entry and append to its "payloads". The
  // reference stays valid during `types.add`, which changes a different map.
  Json& topic = topics[Entry::topic];
  const std::string type = types.add<Payload>();
  if (Entry::attributes.empty()) {
    topic["payloads"].push_back({{"type", type}, {"attributes", Json::array()}});
    return;
  }
  Json attributes = Json::array();
  // Every attribute gets the full list of subattributes: two attributes and three subattributes
  // give two entries with three names each.
  for (const char* attribute : Entry::attributes) {
    Json entry = {{"name", attribute}, {"subattributes", Json::array()}};
    for (const char* sub : Entry::subattributes) entry["subattributes"].push_back(sub);
    attributes.push_back(std::move(entry));
  }
  topic["payloads"].push_back({{"type", type}, {"attributes", std::move(attributes)}});
}

Json event_topics(TypeTable& types) {
  std::map<std::string, Json> topics;
  add_payload<RuntimeUpdate<std::uint64_t>>(types, topics);
  add_payload<RuntimeUpdate<FeeRate>>(types, topics);
  add_payload<RuntimeUpdate<bool>>(types, topics);
  add_payload<RuntimeUpdate<Account>>(types, topics);
  add_payload<OperatorUpdate<std::uint64_t>>(types, topics);
  add_payload<OperatorUpdate<std::uint8_t>>(types, topics);
  add_payload<OperatorUpdate<FeeRate>>(types, topics);
  add_payload<OperatorUpdate<SyncData>>(types, topics);
  add_payload<OperatorUpdate<Provisioner>>(types, topics);
  add_payload<ProvisionerUpdate<Option<std::uint64_t>>>(types, topics);
  add_payload<OperatorLifecycle>(types, topics);
  Json out = Json::array();
  // The order of `topic::all` sets the order of the output, and a topic that is not listed there
  // is left out even if a payload was added for it.
  for (const char* topic : topic::all) {
    Json entry = {{"topic", topic}};
    entry["payloads"] = topics[topic]["payloads"];
    out.push_back(std::move(entry));
  }
  return out;
}

// ---- messages ----

Json message_catalogue() {
  using namespace messages;
  const std::string prefix = "[" + std::string(kComponent) + "] ";
  Json checks = Json::array(), calls = Json::array(), plain = Json::array();
// The same macro name is defined three times in turn, once for each message list, and undefined
// between uses. The first two put the component prefix before the text; the plain messages go out
// without it.
#define TARVIK_LISTED(name, text) checks.push_back({{"name", #name}, {"text", prefix + text}});
  TARVIK_CHECK_MESSAGES(TARVIK_LISTED)
#undef TARVIK_LISTED
  // A call check also refuses an answer too short to read, with the size it expected.
  const std::string expected = std::to_string(archive::Layout<Option<ContractId>>::size);
#define TARVIK_LISTED(name, text)                                                           \
  calls.push_back({{"name", #name},                                                         \
                   {"text", prefix + text + form::separator + "{call_error}"},              \
                   {"short_answer", prefix + text + form::short_answer_start + "{length}" + \
                                        form::short_answer_middle + expected + form::short_answer_end}});
  TARVIK_CALL_CHECK_MESSAGES(TARVIK_LISTED)
#undef TARVIK_LISTED
#define TARVIK_LISTED(name, text) plain.push_back({{"name", #name}, {"text", text}});
  TARVIK_PLAIN_MESSAGES(TARVIK_LISTED)
#undef TARVIK_LISTED
  const std::string length = std::to_string(archive::kArchiveLength);
  // Words in braces, such as {end}, are placeholders written literally into the text. The numbers
  // joined in as strings are constants of this build.
  const Json forms = Json::array({
      {{"name", "length"}, {"text", std::string(form::range_start) + "{end}" + form::range_middle + length}},
      {{"name", "argument"}, {"text", std::string(form::argument) + "{validation_error}"}},
      {{"name", "result"}, {"text", std::string(form::result) + form::separator + "{writer_error}"}},
      {{"name", "event"}, {"text", std::string(form::event) + form::separator + "{writer_error}"}},
  });
  const Json call_errors = Json::array({
      {{"kind", "Panic"},
       {"code", host_abi::kCallPanic},
       {"text", std::string(call_error::panic_start) + "{message}" + call_error::panic_end}},
      {{"kind", "OutOfGas"}, {"code", host_abi::kCallOutOfGas}, {"text", call_error::out_of_gas}},
      {{"kind", "DoesNotExist"}, {"code", host_abi::kCallDoesNotExist}, {"text", call_error::does_not_exist}},
      {{"kind", "Unknown"}, {"code", host_abi::kCallUnknown}, {"text", call_error::unknown}},
  });
  return {{"prefix", prefix}, {"checks", checks}, {"call_checks", calls},
          {"plain", plain},   {"forms", forms},   {"call_errors", call_errors}};
}

// ---- the module itself ----

// What the interface takes from the module's bytes: its imports with their signatures, its
// exports, and the address its export `A` holds.
struct ModuleFacts {
  struct Import {
    std::string module, name;
    std::vector<std::string> params, results;
  };
  std::vector<Import> imports;
  std::vector<std::pair<std::string, std::uint8_t>> exports;  // name, kind (0 function, 2 memory, 3 global)
  // Set only when `A` is an exported global that starts with a constant i32; left empty in every
  // other case, which `describe_interface` refuses.
  std::optional<std::uint32_t> buffer;
};

// Reads LEB128 numbers and names of the binary format; stops (ok = false) at the end.
struct WasmReader {
  // The unread bytes run from `at` up to but not including `end`. The reader owns nothing, so the
  // module's bytes must outlive it.
  const std::uint8_t* at;
  const std::uint8_t* end;
  // Once false it stays false. Callers may read several values in a row and test it afterwards,
  // because a read past the end gives 0 and does not move.
  bool ok = true;
  std::uint8_t byte() {
    if (at >= end) return ok = false, 0;
    return *at++;
  }
  // Seven bits per byte, lowest first, with the high bit set while more follow: e5 8e 26 gives 101
  // + (14 << 7) + (38 << 14) = 624485. A number that has not ended after ten bytes fails.
  std::uint64_t unsigned_number() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t b = byte();
      value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!ok || (b & 0x80) == 0) return value;
    }
    ok = false;
    return 0;
  }
  std::int64_t signed_number() {
    std::int64_t value = 0;
    int shift = 0;
    std::uint8_t b;
    do {
      b = byte();
      value |= static_cast<std::int64_t>(b & 0x7f) << shift;
      shift += 7;
    } while (ok && (b & 0x80) != 0 && shift < 64);
    // Bit 6 of the last byte is the sign, and is spread over the bits above those read. For 80 7f
    // the loop leaves 16256 with shift 14, and or-ing in -16384 gives -128.
    if (shift < 64 && (b & 0x40) != 0) value |= -(std::int64_t{1} << shift);
    return value;
  }
  std::string name() {
    std::uint64_t length = unsigned_number();
    // The length comes from the module, so it is held against the bytes left before a string is
    // made from it; otherwise the copy could run past the end.
    if (!ok || length > static_cast<std::uint64_t>(end - at)) return ok = false, std::string();
    std::string text(reinterpret_cast<const char*>(at), length);
    at += length;
    return text;
  }
  // Reads only to move on: a minimum always follows the flags, a maximum only when bit 0 is set.
  void skip_limits() {
    std::uint8_t flags = byte();
    unsigned_number();
    if (flags & 1) unsigned_number();
  }
};

// Other codes give "unknown" instead of an error, so a signature using them still parses.
std::string value_type(std::uint8_t code) {
  switch (code) {
    case 0x7f:
      return "i32";
    case 0x7e:
      return "i64";
    case 0x7d:
      return "f32";
    case 0x7c:
      return "f64";
  }
  return "unknown";
}

// Walks the module section by section and keeps only what `ModuleFacts` needs. Returns false for a
// wrong header, a section longer than the bytes left, or a kept section that ends too early.
// `facts` may be partly filled by then.
bool read_module(const Bytes& module, ModuleFacts& facts) {
  static constexpr std::uint8_t kHeader[] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  // The size is tested first, as `std::equal` would otherwise read past the end of a short module.
  if (module.size() < sizeof kHeader || !std::equal(std::begin(kHeader), std::end(kHeader), module.begin()))
    return false;
  WasmReader reader{module.data() + sizeof kHeader, module.data() + module.size()};
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> signatures;
  std::vector<std::optional<std::uint32_t>> globals;  // the i32.const a global starts with
  std::optional<std::uint32_t> buffer_global;
  while (reader.ok && reader.at < reader.end) {
    std::uint8_t id = reader.byte();
    std::uint64_t size = reader.unsigned_number();
    if (!reader.ok || size > static_cast<std::uint64_t>(reader.end - reader.at)) return false;
    // Each section gets a reader of its own that cannot leave it, while the outer reader jumps
    // straight to the next. Sections that are not handled below are skipped this way.
    WasmReader section{reader.at, reader.at + size};
    reader.at += size;
    if (id == 1) {  // types
      // Testing `section.ok` in each round ends the loop at the first failed read, so a huge count
      // in a short section does not keep it spinning.
      for (std::uint64_t n = section.unsigned_number(); n > 0 && section.ok; --n) {
        if (section.byte() != 0x60) return false;
        auto& [params, results] = signatures.emplace_back();
        for (std::uint64_t p = section.unsigned_number(); p > 0 && section.ok; --p)
          params.push_back(value_type(section.byte()));
        for (std::uint64_t r = section.unsigned_number(); r > 0 && section.ok; --r)
          results.push_back(value_type(section.byte()));
      }
    } else if (id == 2) {  // imports
      for (std::uint64_t n = section.unsigned_number(); n > 0 && section.ok; --n) {
        ModuleFacts::Import import;
        import.module = section.name();
        import.name = section.name();
        switch (section.byte()) {
          case 0: {
            std::uint64_t type = section.unsigned_number();
            // The index points into the signatures read so far, so the types section has to come
            // before the imports, as the binary format orders them.
            if (type >= signatures.size()) return false;
            import.params = signatures[type].first;
            import.results = signatures[type].second;
            break;
          }
          case 1:
            section.byte();
            section.skip_limits();
            break;
          case 2:
            section.skip_limits();
            break;
          case 3:
            section.byte();
            section.byte();
            // Imported globals take the first indexes, before the module's own. The empty entry
            // keeps `globals` in step: after one import, the module's first global is index 1. Its
            // value is not known here.
            globals.emplace_back();
            break;
          default:
            return false;
        }
        facts.imports.push_back(std::move(import));
      }
    } else if (id == 6) {  // globals: a type, mutability, then an init expression
      for (std::uint64_t n = section.unsigned_number(); n > 0 && section.ok; --n) {
        section.byte();
        section.byte();
        std::optional<std::uint32_t> value;
        // An i32.const holds a signed number, so an address in the upper half is stored as a
        // negative one. The cast brings it back: -16 becomes 4294967280.
        if (std::uint8_t op = section.byte(); op == 0x41) value = static_cast<std::uint32_t>(section.signed_number());
        // Moves past the end opcode 0x0b, so that the next global is read from its first byte.
        while (section.ok && section.byte() != 0x0b) {
        }
        globals.push_back(value);
      }
    } else if (id == 7) {  // exports
      for (std::uint64_t n = section.unsigned_number(); n > 0 && section.ok; --n) {
        std::string name = section.name();
        std::uint8_t kind = section.byte();
        std::uint64_t index = section.unsigned_number();
        if (name == "A" && kind == 3) buffer_global = static_cast<std::uint32_t>(index);
        facts.exports.emplace_back(std::move(name), kind);
      }
    }
    if (!section.ok) return false;
  }
  // Resolved once all sections are read. An index beyond the list, or a global without a constant
  // start, leaves `buffer` empty.
  if (buffer_global && *buffer_global < globals.size()) facts.buffer = globals[*buffer_global];
  return reader.ok;
}

// The names of the host services' parameters, by import (the module gives their types).
const std::map<std::string, std::vector<std::string>>& import_parameters() {
  // Serves as the list of permitted imports as well as the source of names: `host_imports` refuses
  // any import not found here, or with a different number of parameters. A new host service needs
  // an entry.
  static const std::map<std::string, std::vector<std::string>> names = {
      {"caller", {}},
      {"callstack", {}},
      {"c", {"contract", "function", "function_length", "argument_length", "gas_limit"}},
      {"emit", {"topic", "topic_length", "payload_length"}},
      {"panic", {"message_length"}},
  };
  return names;
}

bool host_imports(const ModuleFacts& facts, Json& out, Problem& problem) {
  out = Json::array();
  for (const ModuleFacts::Import& import : facts.imports) {
    auto named = import_parameters().find(import.name);
    // The lookup result is tested before its names are counted, and the equal counts let the loop
    // below pair names with types by index.
    if (import.module != "env" || named == import_parameters().end() || named->second.size() != import.params.size())
      return fail(problem, "module", "imports " + import.module + "." + import.name + ", which is no host service");
    Json params = Json::array();
    for (std::size_t i = 0; i < import.params.size(); ++i)
      params.push_back({{"name", named->second[i]}, {"type", import.params[i]}});
    out.push_back({{"module", import.module}, {"name", import.name}, {"params", params}, {"results", import.results}});
  }
  return true;
}

}  // namespace

// Fills `out` only after the module has passed its checks; on failure `problem` says why and `out`
// is left as it was.
bool describe_interface(const Bytes& module, Json& out, Problem& problem) {
  ModuleFacts facts;
  if (!read_module(module, facts)) return fail(problem, "module", "not a wasm module");
  if (!facts.buffer) return fail(problem, "module", "exports no buffer `A` holding a constant address");
  // Sets, so the comparison ignores the order of exports. It works both ways: a function missing
  // from the module is refused just like an extra one.
  std::set<std::string> functions, table;
  Json other_exports = Json::array();
  for (const auto& [name, kind] : facts.exports) {
    if (kind == 0)
      functions.insert(name);
    else
      other_exports.push_back(name);
  }
  for (const ExportEntry& entry : exports()) table.insert(std::string(entry.name));
  if (functions != table)
    return fail(problem, "module", "its exported functions are not the export table's (another module?)");

  TypeTable types;
  Json rows = export_rows(types);
  Json topics = event_topics(types);
  Json imports;
  if (!host_imports(facts, imports, problem)) return false;
  // Needed because the hub query below names this type through `type_name`, which does not add it
  // to the table.
  types.add<Option<ContractId>>();
  Bytes pool_argument;
  archive_value(archive::Str(host_abi::kPoolName), pool_argument);

  out = Json::object();
  out["interface"] = kInterfaceVersion;
  out["module"] = {{"name", "tarvik_substrate"},
                   {"sha256", sha256_hex(module.data(), module.size())},
                   {"bytes", module.size()},
                   {"buffer", {{"export", "A"}, {"address", *facts.buffer}, {"length", archive::kArchiveLength}}},
                   {"exports", other_exports}};
  out["archive"] = {{"byte_order", "little"}, {"scratch_length", archive::kScratchLength}};
  out["imports"] = std::move(imports);
  out["exports"] = std::move(rows);
  out["events"] = std::move(topics);
  out["hub_query"] = {{"function", host_abi::kHubFunction},
                      {"argument", {{"type", types.add<archive::Str>()}, {"value", host_abi::kPoolName}}},
                      {"argument_bytes", to_hex(pool_argument.data(), pool_argument.size())},
                      {"result", type_name<Option<ContractId>>()},
                      {"gas_limit", host_abi::kHubQueryGasLimit}};
  out["messages"] = message_catalogue();
  // Must stay after every `types.add`, including the one inside "hub_query" above, or types named
  // in the document would lack a layout.
  out["types"] = types.json();
  return true;
}

namespace {
// The value on one line, with a space after every colon and comma.
std::string one_line(const Json& value) {
  // With the strict handler, a string that is not valid UTF-8 throws instead of being altered.
  if (!value.is_structured()) return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  std::string out = value.is_object() ? "{" : "[";
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    if (value.is_object()) out += Json(it.key()).dump() + ": ";
    out += one_line(*it);
  }
  return out + (value.is_object() ? "}" : "]");
}

// Writes the value whole if it fits, else one item per line, calling itself for each. `indent` is
// the depth of the enclosing line, and `column` is where the value starts on it.
void write_pretty(const Json& value, std::size_t indent, std::size_t column, std::string& out) {
  constexpr std::size_t kWidth = 110;
  std::string line = one_line(value);
  // At column 10 a text of 100 characters still fits in 110, and one of 101 is broken up. The
  // comma after a value is not counted. Scalars and empty containers have nothing to break, so
  // they are written whole at any width.
  if (!value.is_structured() || value.empty() || column + line.size() <= kWidth) {
    out += line;
    return;
  }
  const std::string inner(indent + 2, ' ');
  out += value.is_object() ? "{\n" : "[\n";
  std::size_t i = 0;
  for (auto it = value.begin(); it != value.end(); ++it, ++i) {
    out += inner;
    std::size_t start = inner.size();
    if (value.is_object()) {
      std::string key = Json(it.key()).dump() + ": ";
      out += key;
      // The key takes up part of the line, so a long key can force its value to break earlier.
      start += key.size();
    }
    write_pretty(*it, indent + 2, start, out);
    out += i + 1 < value.size() ? ",\n" : "\n";
  }
  out += std::string(indent, ' ') + (value.is_object() ? "}" : "]");
}
}  // namespace

std::string interface_text(const Json& interface) {
  std::string out;
  write_pretty(interface, 0, 0, out);
  return out + "\n";
}

}  // namespace tarvik::tool
