// The interface file against what it is generated from: the export table, the layouts'
// descriptions, the event and message catalogues, and the module itself. Then the file as a
// reader takes it: a damaged one is refused with where and what.
#include <fstream>
#include <functional>
#include <iterator>

#include "archive/src/describe.hpp"
#include "core/src/host_abi.hpp"
#include "core/src/messages.hpp"
#include "sandbox/src/sandbox.hpp"
#include "sandbox/tool/sha256.hpp"
#include "tests/interface/interface_support.hpp"

namespace tarvik::testing {
namespace {

using archive::Option;
using archive::Pair;

const Json& document() { return built_interface().document(); }

// Binary mode keeps the bytes exactly as stored, which the hash and the size depend on. A file
// that cannot be opened yields an empty vector here, without a failure of its own.
Bytes module_file() {
  std::ifstream in(TARVIK_MODULE_PATH, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(InterfaceFile, ListsEveryExportOfTheTableWithItsKindAndTypes) {
  const auto& listed = built_interface().exports();
  // The count is pinned, so adding or removing an export means changing this number too. The two
  // size checks also keep the index into the table within range in the loop below.
  ASSERT_EQ(listed.size(), 39u);
  ASSERT_EQ(listed.size(), tool::exports().size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const tool::ExportEntry& row = tool::exports()[i];
    // Rows are compared position by position, so the file must keep the table's order as well as
    // its contents.
    EXPECT_EQ(listed[i].name, row.name);
    EXPECT_EQ(listed[i].kind, tool::kind_name(row.kind));
    // The names are those the export listing shows.
    EXPECT_EQ(listed[i].argument->name, tool::type_label(row.argument_type)) << row.name;
    EXPECT_EQ(listed[i].result->name, tool::type_label(row.result_type)) << row.name;
    EXPECT_EQ(listed[i].example, row.argument_example()) << row.name;
  }
}

// An interface type in the one-line form of the layouts' descriptions (archive/src/describe.hpp);
// a pair's members under the names the description gives them.
std::string described(const InterfaceType& type) {
  // The kind's numeric value is the index, so these words must stay in the order in which
  // InterfaceType::Kind declares its values. A plain u64 comes out as "u64 8/8": kind, size,
  // alignment.
  static const char* const kinds[] = {"unit",   "u8",   "bool", "u32",    "u64",    "bytes",
                                      "record", "pair", "enum", "option", "string", "list"};
  std::string out = std::string(kinds[static_cast<int>(type.kind)]) + " " + std::to_string(type.size) + "/" +
                    std::to_string(type.align);
  // Calls described() again for each field's type, so nested types are written out in full inside
  // their parent. The names of a pair are replaced because the interface carries its JSON names,
  // while the layout's description says first and second.
  auto fields = [](const std::vector<tool::InterfaceField>& list, bool pair) {
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string name = pair ? (i == 0 ? "first" : "second") : list[i].name;
      text += (i == 0 ? "" : ", ") + name + "@" + std::to_string(list[i].offset) + ": " + described(*list[i].type);
    }
    return text;
  };
  using Kind = InterfaceType::Kind;
  // An enum keeps its fields in its variants, so it has to be handled before the general case at
  // the end, which looks at the type's own fields.
  if (type.kind == Kind::Enum) {
    out += " {";
    for (std::size_t i = 0; i < type.variants.size(); ++i) {
      const tool::InterfaceVariant& v = type.variants[i];
      // The position in the list is printed as the tag. That works because a file whose variants
      // are not listed by tag is refused on loading, as the damaged-file test below checks.
      out += (i == 0 ? "" : ", ") + v.name + "=" + std::to_string(i);
      if (!v.fields.empty()) out += " {" + fields(v.fields, false) + "}";
    }
    return out + "}";
  }
  // A list has its element type as its one described field, shown at offset 0. Where the list
  // keeps its count and offset is not part of this text.
  if (type.kind == Kind::List) return out + " {element@0: " + described(*type.fields[0].type) + "}";
  // Types without fields, such as the numbers, end here with kind, size and alignment and get no
  // empty braces.
  if (type.fields.empty()) return out;
  return out + " {" + fields(type.fields, type.kind == Kind::Pair) + "}";
}

template <class T>
void expect_described() {
  // Unit is compared with a literal, size 0 and alignment 1, and archive::describe is not
  // instantiated for it. For other types the two one-line texts must be equal, which compares the
  // whole nested layout at once.
  if constexpr (std::is_same_v<T, Unit>) {
    EXPECT_EQ(described(interface_type<T>()), "unit 0/1");
  } else {
    EXPECT_EQ(described(interface_type<T>()), render(archive::describe<T>())) << tool::type_name<T>();
  }
}

TEST(InterfaceFile, EveryTypeHasTheLayoutItsDescriptionGives) {
// Each export contributes its argument and its result. A type used by several exports is simply
// compared again. The types after the macro, chiefly event payloads, are listed by hand, so a new
// payload shape needs a line of its own there.
#define TARVIK_DESCRIBED(name, Arg, Result, Kind) \
  expect_described<TARVIK_TYPE(Arg)>();           \
  expect_described<TARVIK_TYPE(Result)>();
  TARVIK_EXPORTS(TARVIK_DESCRIBED)
#undef TARVIK_DESCRIBED
  expect_described<RuntimeUpdate<std::uint64_t>>();
  expect_described<RuntimeUpdate<FeeRate>>();
  expect_described<RuntimeUpdate<bool>>();
  expect_described<RuntimeUpdate<Account>>();
  expect_described<OperatorUpdate<std::uint64_t>>();
  expect_described<OperatorUpdate<std::uint8_t>>();
  expect_described<OperatorUpdate<FeeRate>>();
  expect_described<OperatorUpdate<SyncData>>();
  expect_described<OperatorUpdate<Provisioner>>();
  expect_described<ProvisionerUpdate<Option<std::uint64_t>>>();
  expect_described<OperatorLifecycle>();
  expect_described<Option<ContractId>>();
  // The out-of-line forms, as the layouts keep them.
  const InterfaceType& text = interface_type<archive::Str>();
  // The text compared above shows neither the inline limit nor the places of count and offset, so
  // these are held against the layout's constants one by one.
  EXPECT_EQ(text.inline_max, archive::Layout<archive::Str>::max_inline);
  EXPECT_EQ(text.count_at, archive::Layout<archive::Str>::length_at);
  EXPECT_EQ(text.offset_at, archive::Layout<archive::Str>::offset_at);
  const InterfaceType& list = interface_type<std::vector<Provisioner>>();
  EXPECT_EQ(list.count_at, archive::Layout<std::vector<Provisioner>>::count_at);
  EXPECT_EQ(list.offset_at, archive::Layout<std::vector<Provisioner>>::offset_at);
  // A pair's members are named as its JSON form names them.
  const InterfaceType& pair = interface_type<Pair<Provisioner, std::uint64_t>>();
  // Since described() writes first and second for a pair whatever the interface calls its members,
  // a wrong name would pass the comparison above; it is caught here.
  EXPECT_EQ(pair.fields[0].name, "provisioner");
  EXPECT_EQ(pair.fields[1].name, "block_height");
}

template <class Payload>
void expect_catalogued(const std::string& topic) {
  SCOPED_TRACE(tool::type_name<Payload>());
  const auto* payloads = built_interface().payloads(topic);
  // The pointer is dereferenced on the next line, so a topic without payloads has to stop this
  // helper here. The trace above names the payload type in that case.
  ASSERT_NE(payloads, nullptr);
  // The shape is looked up by type name, so the order of the payloads within a topic does not
  // matter here.
  const auto shape = std::find_if(payloads->begin(), payloads->end(), [](const Interface::Payload& p) {
    return p.type->name == tool::type_name<Payload>();
  });
  ASSERT_NE(shape, payloads->end());
  // Attributes are compared as whole vectors: a missing, additional or reordered name fails.
  EXPECT_EQ(shape->attributes,
            std::vector<std::string>(Catalogue<Payload>::attributes.begin(), Catalogue<Payload>::attributes.end()));
}

TEST(InterfaceFile, EventTopicsWithEveryPayloadShapeAndItsNames) {
  // The topics must come in the order of topic::all; the positional lookup at the end of this test
  // relies on the file's order too.
  EXPECT_EQ(built_interface().topics(), std::vector<std::string>(std::begin(topic::all), std::end(topic::all)));
  expect_catalogued<RuntimeUpdate<std::uint64_t>>(topic::runtime_update);
  expect_catalogued<RuntimeUpdate<FeeRate>>(topic::runtime_update);
  expect_catalogued<RuntimeUpdate<bool>>(topic::runtime_update);
  expect_catalogued<RuntimeUpdate<Account>>(topic::runtime_update);
  expect_catalogued<OperatorUpdate<std::uint64_t>>(topic::operator_update);
  expect_catalogued<OperatorUpdate<std::uint8_t>>(topic::operator_update);
  expect_catalogued<OperatorUpdate<FeeRate>>(topic::operator_update);
  expect_catalogued<OperatorUpdate<SyncData>>(topic::operator_update);
  expect_catalogued<OperatorUpdate<Provisioner>>(topic::operator_update);
  expect_catalogued<ProvisionerUpdate<Option<std::uint64_t>>>(topic::provisioner_update);
  expect_catalogued<OperatorLifecycle>(topic::operator_lifecycle);
  // This reads the raw JSON by position: the second topic, its first payload shape and that
  // shape's first attribute. Reordering any of the three in the file means changing these indices.
  EXPECT_EQ(document()["events"][1]["payloads"][0]["attributes"][0]["subattributes"],
            Json::array({subattribute::current, subattribute::maximum}));
}

TEST(InterfaceFile, EveryMessageOfTheCatalogueWithItsPrefix) {
  const Json& messages = document()["messages"];
  // The texts are gathered into two lists first, and each catalogue row is then looked up in the
  // list for its group. The macro is defined twice because check messages are listed with the
  // "[substrate] " prefix and plain ones without it.
  std::vector<std::string> checks, plain;
  for (const Json& m : messages["checks"]) checks.push_back(m["text"]);
  for (const Json& m : messages["plain"]) plain.push_back(m["text"]);
#define TARVIK_EXPECT_LISTED(name, text) \
  EXPECT_NE(std::find(checks.begin(), checks.end(), std::string("[substrate] ") + text), checks.end()) << #name;
  TARVIK_CHECK_MESSAGES(TARVIK_EXPECT_LISTED)
#undef TARVIK_EXPECT_LISTED
#define TARVIK_EXPECT_LISTED(name, text) EXPECT_NE(std::find(plain.begin(), plain.end(), text), plain.end()) << #name;
  TARVIK_PLAIN_MESSAGES(TARVIK_EXPECT_LISTED)
#undef TARVIK_EXPECT_LISTED
  EXPECT_EQ(messages["call_checks"][0]["text"], "[substrate] Querying for a contract should succeed: {call_error}");
  // The 33 here is the size that TheHubQuery requires of the query's result type, so the two have
  // to change together.
  EXPECT_EQ(messages["call_checks"][0]["short_answer"],
            "[substrate] Querying for a contract should succeed: ShortAnswer { length: {length}, expected: 33 }");
  // Names in braces are placeholders and are compared literally, as part of the text. The range
  // form also has the buffer length written into it as a number.
  EXPECT_EQ(messages["forms"][0]["text"], "range end index {end} out of range for slice of length 65536");
  EXPECT_EQ(messages["forms"][1]["text"], "Argument should correctly deserialize: {validation_error}");
  EXPECT_EQ(messages["call_errors"][0]["text"], "Panic(\"{message}\")");
  // Ties the fourth call error to the code in the host ABI header, so the entry has to keep its
  // position.
  EXPECT_EQ(messages["call_errors"][3]["code"], host_abi::kCallUnknown);
}

TEST(InterfaceFile, TheModulesHashBufferExportsAndImports) {
  const Bytes module = module_file();
  const Json& described = document()["module"];
  // Hash and size tie the interface file to one exact module. After any change to the module's
  // bytes the interface file has to be generated again.
  EXPECT_EQ(described["sha256"], tool::sha256_hex(module.data(), module.size()));
  EXPECT_EQ(described["bytes"], module.size());
  // The buffer's address is the one the module's own refusals name.
  sandbox::Sandbox host;
  ContractId id{};
  id.bytes[0] = 1;
  ASSERT_EQ(host.deploy_wasm(id, module), "");
  // Three bytes are too few for this argument, so the module refuses them and gives its buffer
  // address in the text. The root would start at 3 - 194 = -191, the offset expected below.
  sandbox::CallResult refused = host.call(sandbox::Origin::none(), id, "capacity_of", Bytes(3, 0));
  ASSERT_EQ(refused.outcome, sandbox::Outcome::Panic);
  // Formats an address as the module prints it, in lowercase hex without leading zeros. The
  // longest result is 0x, eight digits and the terminator, 11 characters, which fits the 16.
  auto address = [](std::uint32_t at) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", at);
    return std::string(text);
  };
  const std::string base = address(built_interface().buffer_address());
  // The range ends where the input ends, three bytes after the base, and not at the end of the
  // buffer.
  const std::string end = address(built_interface().buffer_address() + 3);
  EXPECT_EQ(std::string(refused.data.begin(), refused.data.end()),
            "Argument should correctly deserialize: ContextError(ArchiveError(OutOfBounds { base: " + base +
                ", offset: -191, range: " + base + ".." + end + " }))");
  EXPECT_EQ(described["buffer"]["length"], archive::kArchiveLength);
  std::vector<std::string> exports = described["exports"];
  // Sorting a copy takes the order of the module's export section out of the comparison; the set
  // of names still has to match exactly.
  std::sort(exports.begin(), exports.end());
  EXPECT_EQ(exports, (std::vector<std::string>{"A", "__data_end", "__heap_base", "memory"}));
  std::map<std::string, std::string> imports;
  for (const Json& import : document()["imports"]) {
    // Builds a one-line signature: each parameter type followed by a space, the arrow, then a
    // space before each result. Three i32 and no result give "i32 i32 i32 ->", no parameter and
    // one result "-> i32".
    std::string signature;
    for (const Json& p : import["params"]) signature += p["type"].get<std::string>() + " ";
    signature += "->";
    for (const Json& r : import["results"]) signature += " " + r.get<std::string>();
    imports[import["module"].get<std::string>() + "." + import["name"].get<std::string>()] = signature;
  }
  // The whole map is compared, so an import that is added, dropped or given another signature
  // fails the test.
  EXPECT_EQ(imports, (std::map<std::string, std::string>{{"env.c", "i32 i32 i32 i32 i64 -> i32"},
                                                         {"env.caller", "-> i32"},
                                                         {"env.callstack", "-> i32"},
                                                         {"env.emit", "i32 i32 i32 ->"},
                                                         {"env.panic", "i32 ->"}}));
}

TEST(InterfaceFile, TheHubQuery) {
  const Json& query = document()["hub_query"];
  EXPECT_EQ(query["function"], "contract");
  EXPECT_EQ(query["argument"]["value"], "pool");
  EXPECT_EQ(query["argument_bytes"], "706f6f6c00000004");  // "pool", three zeros, the length 4
  EXPECT_EQ(query["gas_limit"], 0);
  // The query names its result type as a string, which must lead to a type described in the same
  // file.
  const InterfaceType* answer = built_interface().find_type(query["result"].get<std::string>());
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->size, 33u);
}

TEST(InterfaceFile, TheCheckedInFileIsTheBuiltOne) {
  std::ifstream built(TARVIK_INTERFACE_PATH), checked_in(TARVIK_CHECKED_IN_INTERFACE_PATH);
  // The two files are compared as text, so a different key order or spacing counts as a difference
  // even where the JSON means the same.
  const std::string a(std::istreambuf_iterator<char>(built), {}), b(std::istreambuf_iterator<char>(checked_in), {});
  EXPECT_EQ(a, b) << "run `make interface` and commit tarvik_substrate.interface.json";
}

// ---- a damaged file ----

TEST(InterfaceFile, ADamagedFileIsRefusedWithWhereAndWhat) {
  // Each case makes one edit to a good document and gives a fragment of the problem expected, so
  // the reader has to find that very damage and name its place.
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    const char* problem;
  } cases[] = {
      {"another form", [](Json& d) { d["interface"] = 2; }, "not an interface file of this form"},
      {"no types", [](Json& d) { d.erase("types"); }, "types: expected an object"},
      {"an unknown kind", [](Json& d) { d["types"]["Capacity"]["kind"] = "struct"; }, "unknown kind \"struct\""},
      {"a field outside its record", [](Json& d) { d["types"]["Capacity"]["fields"][1]["offset"] = 12; },
       "does not lie inside the 16 bytes of Capacity"},
      {"a misaligned field", [](Json& d) { d["types"]["Capacity"]["fields"][1]["offset"] = 4; },
       "at offset 4 does not lie inside"},
      {"an undescribed type", [](Json& d) { d["types"]["Capacity"]["fields"][0]["type"] = "u128"; },
       "names the type \"u128\", which types does not describe"},
      {"a type inside itself", [](Json& d) { d["types"]["FeeRate"]["fields"][0]["type"] = "FeeRate"; },
       "types.FeeRate: the type contains itself"},
      {"variants out of order", [](Json& d) { d["types"]["Feature"]["variants"][1]["tag"] = 5; }, "listed by tag"},
      {"a string of another size", [](Json& d) { d["types"]["String"]["size"] = 12; },
       "an out-of-line form is 8 bytes"},
      {"a u64 of 4 bytes",
       [](Json& d) {
         // Size and alignment are lowered together so that they still agree with each other, and
         // what remains wrong is the size fixed for a u64.
         d["types"]["u64"]["size"] = 4;
         d["types"]["u64"]["align"] = 4;
       },
       "a u64 has size 8"},
      {"an alignment of 3", [](Json& d) { d["types"]["FeeRate"]["align"] = 3; }, "a power of two"},
      {"an export of no type", [](Json& d) { d["exports"][3]["argument"] = "u63"; },
       "exports[3].argument: names the type"},
      {"no buffer", [](Json& d) { d["module"].erase("buffer"); }, "module.buffer.address: expected a number"},
  };
  for (const Case& c : cases) {
    // Every case starts from a new copy, so edits do not add up and the shared document stays as
    // it was loaded.
    Json edited = document();
    c.edit(edited);
    tool::Problem problem;
    // A refusal shows as a null result, with the reason left in problem.
    EXPECT_EQ(Interface::from_json(edited, "file.json", problem), nullptr) << c.what;
    EXPECT_NE(problem.text().find(c.problem), std::string::npos) << c.what << ": " << problem.text();
  }
}

}  // namespace
}  // namespace tarvik::testing
