// tarvik encode and decode on the command line, as a caller of a registry deployed elsewhere
// uses them: every export's example argument and result both ways, the worked example of an
// event, invalid bytes refused in the module's own words, another version's interface file,
// and input that is no value.
#include <fstream>

#include "sandbox/src/natives.hpp"
#include "sandbox/src/sandbox.hpp"
#include "tests/interface/interface_support.hpp"
#include "tests/tool/tool_support.hpp"

namespace tarvik::testing {
namespace {

using tool::testing::run_tool;
using tool::testing::TempDir;
using tool::testing::ToolRun;

std::string hex_of(const Bytes& bytes) { return tool::to_hex(bytes.data(), bytes.size()); }

// A u64 is archived little-endian in 8 bytes, so 5 becomes 05 followed by seven zero bytes.
// Without a flag encode takes the value as the export's argument; --result switches it to the
// result type, and --json replaces the bare hex line with an object that also gives type and
// length.
TEST(EncodeDecode, AnActiveStakeOfFive) {
  ToolRun run = run_tool({"encode", "set_active_stake", "5"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "0500000000000000\n");
  run = run_tool({"decode", "set_active_stake", "0500000000000000", "--argument"});
  EXPECT_EQ(run.out, "5\n");
  run = run_tool({"--json", "encode", "active_stake", "5", "--result"});
  EXPECT_EQ(Json::parse(run.out), Json({{"type", "u64"}, {"length", 8}, {"hex", "0500000000000000"}}));
}

// The tool's compiled codec gives the expected bytes; the commands, running from the interface
// file, must give the same both ways.
void expect_both_ways(const std::string& name, const Json& example, const Bytes& bytes, const Json& decoded,
                      bool result) {
  // The callers run this for many exports, so the trace is what tells which export and which
  // direction a failure belongs to.
  SCOPED_TRACE(name + (result ? " result" : " argument"));
  std::vector<std::string> encode = {"encode", name, tool::compact(example)};
  // Just one of the two commands gets a flag below. Encode is left to assume the argument and
  // decode to assume the result, so the two calls together cover the flags as well as both
  // defaults.
  std::vector<std::string> decode = {"decode", name, hex_of(bytes)};
  (result ? encode : decode).push_back(result ? "--result" : "--argument");
  ToolRun run = run_tool(encode);
  // A failed ASSERT returns from this helper alone; the loop or macro that called it goes on with
  // the next export.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, hex_of(bytes) + "\n");
  run = run_tool(decode);
  ASSERT_EQ(run.status, 0) << run.err;
  // The tool and the compiled codec may list an object's keys in different orders, so both sides
  // are put in canonical form before they are compared.
  EXPECT_EQ(canonical(Json::parse(run.out)), canonical(decoded));
}

TEST(EncodeDecode, EveryExportsExampleArgumentRoundTrips) {
  for (const tool::ExportEntry& entry : tool::exports()) {
    const Json example = entry.argument_example();
    Bytes bytes;
    tool::Problem problem;
    ASSERT_TRUE(entry.encode_argument(example, "argument", bytes, problem)) << problem.text();
    // An export that takes no argument is expected to decode to null. For the others the
    // expectation is the compiled codec's reading of the bytes just encoded.
    const Json decoded = entry.takes_argument ? *entry.decode_argument(bytes) : Json(nullptr);
    expect_both_ways(std::string(entry.name), example, bytes, decoded, false);
  }
}

template <class Result>
void expect_result_both_ways(const char* name) {
  // A Unit result keeps the initial values: no bytes, and null as the decoded JSON. The branch for
  // other types is discarded at compile time for Unit, so no archive code is instantiated for it.
  const Json example = tool::Codec<Result>::example();
  Bytes bytes;
  Json decoded = nullptr;
  if constexpr (!std::is_same_v<Result, Unit>) {
    Result value{};
    tool::Problem problem;
    ASSERT_TRUE(tool::decode(example, "result", value, problem)) << problem.text();
    ASSERT_TRUE(tool::archive_value(value, bytes));
    // The expected JSON is encoded back from the parsed value instead of taken from the example,
    // so the example need not be spelled the way decode prints it.
    decoded = tool::encode(value);
  }
  expect_both_ways(name, example, bytes, decoded, true);
}

TEST(EncodeDecode, EveryExportsExampleResultRoundTrips){
// The helper needs the result as a compile-time type, which a loop over the table's rows cannot
// supply, so the macro expands to one call for each export.
#define TARVIK_RESULT(name, Arg, Result, Kind) expect_result_both_ways<TARVIK_TYPE(Result)>(#name);
    TARVIK_EXPORTS(TARVIK_RESULT)
#undef TARVIK_RESULT
}

// Byte 16 holds the tag 2 of an update, followed by 7 bytes of padding; old is at 24, new at 32
// and the string at 40. The string's length is 0c, or 12, and its offset d8ffffff is -40, counted
// from the string's own start: 40 - 40 = 0, where the name lies.
TEST(EncodeDecode, TheWorkedExampleOfAnEvent) {
  // An increase of the active stake from 5 to 12: the name at 0, padding, the root at 16.
  const std::string payload = hex_of(Bytes{'a', 'c', 't', 'i', 'v', 'e', '_', 's', 't', 'a', 'k', 'e'}) + "00000000" +
                              "02" + std::string(14, '0') + "0500000000000000" + "0c00000000000000" + "0c000000" +
                              "d8ffffff";
  ToolRun run = run_tool({"decode", "--event", "runtime_update", payload});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(canonical(Json::parse(run.out)),
            canonical(Json::parse(R"({"topic":"runtime_update","attribute":"active_stake",)"
                                  R"("change":{"kind":"updated","old":5,"new":12}})")));
  // Naming the type goes straight to one shape, without the search through a topic's payloads.
  run = run_tool({"decode", "--type", "RuntimeUpdate<u64>", payload});
  EXPECT_EQ(run.status, 0) << run.err;
  // Under the wrong topic no shape fits, and each says why.
  run = run_tool({"decode", "--event", "operator_update", payload});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("no payload of operator_update fits (OperatorUpdate<u64>: ContextError"), std::string::npos)
      << run.err;
}

// Invalid bytes are refused with the text the module itself gives after "Argument should
// correctly deserialize: ", addresses and all.
TEST(EncodeDecode, InvalidBytesInTheModulesOwnWords) {
  // The expected texts come from the real module running in a sandbox, so they are not written out
  // here and follow the module when its wording changes.
  sandbox::Sandbox host;
  ContractId registry{};
  registry.bytes[0] = 7;
  const Bytes module = tool::testing::module_bytes();
  ASSERT_EQ(host.deploy_wasm(registry, module), "");
  Bytes operator_entry;
  {
    archive::Pair<Account, OperatorInfo> entry{Account{}, {}};
    // Two elements make the archived count 2. The edit below raises its low byte to 3, leaving the
    // list's own bytes as they were.
    entry.second.provisioners.resize(2);
    ASSERT_TRUE(tool::archive_value(entry, operator_entry));
    operator_entry[operator_entry.size() - 16 + 4] = 3;  // one element more than it holds
  }
  // A root is read from the end of the bytes. With 12 bytes a u64 starts at 12 - 8 = 4, which is
  // no multiple of 8, hence the first case.
  const std::pair<const char*, Bytes> cases[] = {
      {"set_active_stake", Bytes(12, 0)},  // unaligned
      {"set_manager", Bytes(3, 0)},        // too short
      {"set_treasury",
       [] {
         Bytes b(194, 0);
         b[0] = 2;
         return b;
       }()},                                // a tag past the variants
      {"insert_operator", operator_entry},  // a list past the end
  };
  const std::string prefix = "Argument should correctly deserialize: ";
  for (const auto& [name, bytes] : cases) {
    sandbox::CallResult refused = host.call(sandbox::Origin::none(), registry, name, bytes);
    ASSERT_EQ(refused.outcome, sandbox::Outcome::Panic) << name;
    const std::string message(refused.data.begin(), refused.data.end());
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    // It must hold before the prefix is cut off by length below.
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    // The refusal texts can contain absolute addresses, so the tool matches them only if it checks
    // the bytes at the module's own buffer address.
    ToolRun run = run_tool({"decode", "--argument", name, hex_of(bytes)});
    EXPECT_EQ(run.status, 2) << name;
    const std::string type = built_interface().find_export(name)->argument->name;
    EXPECT_EQ(run.err, "tarvik: not a valid " + type + ": " + message.substr(prefix.size()) + "\n");
  }
}

// A registry of another version: its interface file is all the commands need.
TEST(EncodeDecode, FromAnotherVersionsInterfaceFile) {
  TempDir dir;
  // This is a copy, so the edits leave the shared built interface unchanged for the other tests.
  Json other = built_interface().document();
  for (Json& field : other["types"]["OperatorInfo"]["fields"])
    if (field["name"] == "constraint") field["name"] = "limit";
  other["module"]["buffer"]["address"] = 4096;
  const std::string path = dir.path("other.interface.json");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the tool opens it.
  std::ofstream(path) << other.dump();

  Json argument = Json::parse(tool::compact(tool::find_export("insert_operator")->argument_example()));
  // This has to run before the argument is edited, as the built interface still knows the field as
  // constraint. A renamed field keeps its place, so both runs must give the same hex.
  ToolRun ours = run_tool({"encode", "insert_operator", argument.dump()});
  argument["info"]["limit"] = argument["info"]["constraint"];
  argument["info"].erase("constraint");
  ToolRun theirs = run_tool({"encode", "insert_operator", argument.dump(), "--interface", path});
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_EQ(theirs.out, ours.out);
  // Three bytes put an 8-byte root at 3 - 8 = -5. The base 0x1000 is the 4096 set above, which
  // shows that the address is taken from the given file.
  ToolRun refused = run_tool({"decode", "--argument", "set_active_stake", "000000", "--interface", path});
  EXPECT_EQ(refused.err,
            "tarvik: not a valid u64: ContextError(ArchiveError(OutOfBounds { base: 0x1000, offset: -5, range: "
            "0x1000..0x1003 }))\n");
}

TEST(EncodeDecode, BadInputIsRefusedWithWhereAndWhat) {
  TempDir dir;
  const std::string broken = dir.path("broken.json");
  std::ofstream(broken) << "{\"interface\": 1, \"types\": ";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"encode", "set_actve_stake", "5"}, "unknown export \"set_actve_stake\""},
      {{"encode", "set_active_stake", "-5"}, "argument: value -5 out of range"},
      {{"encode", "set_active_stake", "{"}, "argument:1:"},
      {{"encode", "set_active_stake"}, "encode takes an export and its JSON value"},
      {{"encode", "--type", "u128", "5"}, "--type: no type \"u128\""},
      {{"decode", "active_stake", "05x0"}, "invalid hex digit 'x' at position 2"},
      {{"decode", "active_stake", "050"}, "expected hex digits, two per byte, got 3"},
      {{"decode", "--event", "stake_update", "00"}, "unknown topic \"stake_update\""},
      {{"decode", "--event", "runtime_update", "--type", "u64", "00"}, "--event or --type, not both"},
      {{"decode", "active_stake", "00", "--interface", dir.path("none.json")}, "no interface file here"},
      {{"decode", "active_stake", "00", "--interface", broken}, "malformed JSON"},
  };
  for (const Case& c : cases) {
    // Each case expects exit status 2 and a fragment of the error text. Positions in hex input
    // count from zero: in 05x0 the x is at 2.
    ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace tarvik::testing
