// JSON forms of arguments: every export's example argument survives the trip through the
// archive and back, and malformed arguments are refused with the place and the reason.
#include <gtest/gtest.h>

#include "sandbox/tool/exports.hpp"

namespace tarvik::tool {
namespace {

// Follows an argument from JSON to a typed value, to archived bytes and back, and checks what is
// reported when a step refuses it. A refusal fills a Problem, with the place in "where" and the
// reason in "what". The first tests run over the whole export registry, so a new export is covered
// without a new row. The later ones are tables for the edges of u64, for parse_json against the
// full parser, and for bad arguments passed to an export's encode_argument.
TEST(ExportTable, ListsEveryExportOfTheModuleOnce) {
  std::set<std::string_view> names;
  // insert() returns false in .second for a name already seen, so a duplicate is reported by name.
  for (const ExportEntry& entry : exports()) EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
  // A fixed count, so adding or removing an export has to be matched here.
  EXPECT_EQ(names.size(), 39u);
}

// Archive each export's example argument, read it back as the argument type and show it:
// the JSON that comes back is the JSON that went in.
template <class Arg>
Json round_trip(const Json& example) {
  Arg value{};
  Problem problem;
  // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns
  // a value.
  EXPECT_TRUE(decode(example, "argument", value, problem)) << problem.text();
  Bytes bytes;
  EXPECT_TRUE(archive_value(value, bytes));
  Arg back{};
  EXPECT_TRUE(read_archived(bytes, back));
  return encode(back);
}

TEST(ExportTable, EveryArgumentFormSurvivesTheArchive){
// Exports that take Unit are skipped, as they have no argument to send round. The others use the
// example from their own registry entry, so a wrong example fails here too.
#define TARVIK_CHECK_ROUND_TRIP(name, Arg, Result, Kind)                \
  if constexpr (!std::is_same_v<TARVIK_TYPE(Arg), Unit>) {              \
    Json example = find_export(#name)->argument_example();              \
    EXPECT_EQ(round_trip<TARVIK_TYPE(Arg)>(example), example) << #name; \
  }
    TARVIK_EXPORTS(TARVIK_CHECK_ROUND_TRIP)
#undef TARVIK_CHECK_ROUND_TRIP
}

TEST(U64, ExactOverTheWholeRange) {
  // A value may come as a number or as a string of decimal digits. Either way it is written back
  // as a plain number, without quotes.
  const std::pair<Json, std::uint64_t> cases[] = {
      {Json(0), 0},
      {Json(UINT64_MAX), UINT64_MAX},
      {Json::parse("18446744073709551615"), UINT64_MAX},
      {Json("18446744073709551615"), UINT64_MAX},
      {Json("9007199254740993"), 9007199254740993u},  // 2^53 + 1: lost by a double, kept here
  };
  for (const auto& [json, expected] : cases) {
    std::uint64_t value = 0;
    Problem problem;
    EXPECT_TRUE(decode(json, "v", value, problem)) << json.dump() << ": " << problem.text();
    EXPECT_EQ(value, expected) << json.dump();
    EXPECT_EQ(encode(value).dump(), std::to_string(expected));
  }
}

// Flat requests (a batch's calls) are read in a pass of their own: the tree is the full
// parser's, to the type of each number, and whatever that pass declines reads or fails as before.
TEST(ParseJson, AFlatObjectReadsAsTheFullParserReadsIt) {
  const std::pair<const char*, bool> cases[] = {
      // the text, and whether it reads
      {R"({"call": "set_active_stake", "argument": 5})", true},
      {R"(  {"query":"active_stake","argument":null,"id":"a b","gas_limit":18446744073709551615} )", true},
      {"{\t\"as\" :\r\n\"pool\" , \"x\": true, \"y\": false, \"z\": 0}\n", true},
      {"{}", true},
      {R"({"a": "quote \" inside"})", true},           // escapes: the full parser
      {R"({"a": "\u00e9", "b": "caf\u00e9"})", true},  // non-ASCII: the full parser
      {R"({"a": {"b": [1, 2]}, "c": -1})", true},      // nested, negative: the full parser
      {R"({"a": 1, "a": 2})", true},                   // a repeated key: the full parser
      {R"({"a": 12345678901234567890123})", false},    // past 64 bits: refused with its range
      {R"({"a": 1.5})", false},                        // not integers as written
      {R"({"a": 1e3})", false},
      {R"({"a": 01})", false},
      {R"({"a": 1,})", false},
      {R"({"a" 1})", false},
      {R"({"a": nul})", false},
      {R"({"a": truex})", false},
      {R"({"a": 1} x)", false},
      {R"({"a": 1x})", false},
      {R"({"a": "open)", false},
      {"{", false},
  };
  for (const auto& [text, reads] : cases) {
    Json read;
    Problem problem;
    const bool parsed = parse_json(text, "line 1", read, problem);
    // Fatal, because the checks that follow have no meaning for a text that read when it should
    // not have, or the reverse.
    ASSERT_EQ(parsed, reads) << text << ": " << problem.text();
    if (!reads) {
      // Only the start is compared, as the place may go on after the given label.
      EXPECT_TRUE(problem.where.starts_with("line 1")) << text << ": " << problem.text();
      continue;
    }
    // The library's own parser is the reference. For a repeated key it keeps the last value, so
    // {"a": 1, "a": 2} must read as {"a":2}.
    const Json expected = Json::parse(text);
    EXPECT_EQ(read.dump(), expected.dump()) << text;
    // The text alone can't tell a signed 5 from an unsigned one, so the type of each top-level
    // value is compared as well.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(read[key].type(), value.type()) << text << " " << key;
  }
}

// "where" must match in full and "what" only at its start, so a row can leave out the tail of a
// long message.
struct BadArgument {
  std::string export_name;
  std::string json;
  std::string where;
  std::string what;  // the start of the message
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of BadArgument. The
// cut at 40 characters keeps long hex keys out of the output.
void PrintTo(const BadArgument& bad, std::ostream* out) { *out << bad.export_name << " " << bad.json.substr(0, 40); }

class RefusedArgument : public ::testing::TestWithParam<BadArgument> {};

TEST_P(RefusedArgument, NamesThePlaceAndTheReason) {
  const BadArgument& bad = GetParam();
  const ExportEntry* entry = find_export(bad.export_name);
  ASSERT_NE(entry, nullptr);
  Bytes bytes;
  Problem problem;
  // Each row's text is well-formed JSON, so Json::parse succeeds and the refusal has to come from
  // the export's argument type.
  EXPECT_FALSE(entry->encode_argument(Json::parse(bad.json), "argument", bytes, problem));
  EXPECT_EQ(problem.where, bad.where);
  EXPECT_EQ(problem.what.substr(0, bad.what.size()), bad.what) << problem.what;
}

// A valid contract account, so that in the rows using it the refusal comes from a later field.
const std::string kPool = R"({"contract": ")" + std::string(64, '0') + R"("})";

// 18446744073709551616 is one past the u64 maximum. As a bare number it has already become a
// double, so the message shows 1.8446744073709552e+19, while the string form keeps its digits. The
// row with 63 zeros and a "g" has the right length, so it gets as far as the digit check, which
// counts positions from 0. Field names are checked before values: with "height" next to a short
// provisioner key, the unknown field is what gets reported.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedArgument,
    ::testing::Values(
        BadArgument{"set_active_stake", "18446744073709551616", "argument",
                    "value 1.8446744073709552e+19 out of range"},
        BadArgument{"set_active_stake", "-1", "argument", "value -1 out of range (0 to 18446744073709551615)"},
        BadArgument{"set_active_stake", "1.5", "argument", "expected an unsigned integer without fraction"},
        BadArgument{"set_active_stake", "\"12a\"", "argument", "expected an unsigned integer, got the string \"12a\""},
        BadArgument{"set_active_stake", "\"18446744073709551616\"", "argument",
                    "value 18446744073709551616 out of range"},
        BadArgument{"set_active_stake", "null", "argument", "expected an unsigned integer, got null"},
        BadArgument{"active_stake", "5", "argument", "takes no argument, got the number 5"},
        BadArgument{"init", "\"abc\"", "argument", "expected 64 hex digits, got 3"},
        BadArgument{"init", ("\"" + std::string(63, '0') + "g\""), "argument", "invalid hex digit 'g' at position 63"},
        BadArgument{"set_manager", R"({"contract": "00"})", "argument.contract", "expected 64 hex digits, got 2"},
        BadArgument{"set_manager", R"({"external": "00"})", "argument.external", "expected 386 hex digits, got 2"},
        BadArgument{"set_manager", R"({"wallet": "00"})", "argument.wallet", "unknown account kind"},
        BadArgument{"set_manager", R"({"contract": "00", "external": "00"})", "argument", "expected {\"contract\""},
        BadArgument{"enable_feature", "\"speed\"", "argument", "expected one of \"maintenance\", \"synchronization\""},
        BadArgument{"stake_fee_rate", "1", "argument", "expected one of \"deposit\", \"reward\""},
        BadArgument{"set_stake_fee_rate", R"({"bonus": {"numerator": 1, "denominator": 2}})", "argument",
                    "unknown variant \"bonus\""},
        BadArgument{"set_stake_fee_rate", R"({"deposit": {"numerator": 1}})", "argument.deposit.denominator",
                    "missing field"},
        BadArgument{"set_sync_block_height", "[1]", "argument", "expected an unsigned integer, got an array"},
        BadArgument{"insert_liquidation", R"({"provisioner": "00", "block_height": 1})", "argument.provisioner",
                    "expected 386 hex digits"},
        BadArgument{"insert_liquidation", R"({"provisioner": "00", "height": 1})", "argument.height", "unknown field"},
        BadArgument{"set_constraint_of", (R"({"operator": )" + kPool + R"(, "constraint": 256})"),
                    "argument.constraint", "value 256 out of range (0 to 255)"},
        BadArgument{"set_sync_data_of",
                    (R"({"operator": )" + kPool + R"(, "sync_data": {"first": 1, "second": 2, "third": 3}})"),
                    "argument.sync_data.third", "unknown field (expected first, second)"},
        BadArgument{
            "insert_operator",
            (R"({"operator": )" + kPool +
             R"(, "info": {"capacity": {"current": 0, "maximum": 0}, "performance_fee_rate": {"numerator": 0, "denominator": 1}, "sync_data": {"first": 0, "second": 0}, "provisioners": ["00"], "constraint": 0}})"),
            "argument.info.provisioners[0]", "expected 386 hex digits, got 2"},
        BadArgument{"operator_fee_rate", (R"({"operator": )" + kPool + R"(, "kind": "reward"})"), "argument.kind",
                    "expected one of \"performance\""}),
    // Readable, stable test names: the case number and the export.
    [](const ::testing::TestParamInfo<BadArgument>& param_info) {
      // Several rows share an export, so the index is what keeps the names unique, as GoogleTest
      // requires. The first row becomes 0_set_active_stake.
      return std::to_string(param_info.index) + "_" + param_info.param.export_name;
    });

}  // namespace
}  // namespace tarvik::tool
