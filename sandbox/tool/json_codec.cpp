#include "sandbox/tool/json_codec.hpp"

#include "archive/src/text.hpp"
#include "sandbox/src/sandbox.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace tarvik::tool {

bool fail(Problem& problem, const std::string& where, std::string what) {
  problem = Problem{where, std::move(what)};
  return false;
}

std::string compact(const Json& value) {
  // Numbers and null straight: most results and arguments are, and `dump` sets up a serializer
  // (with a look at the locale) for each value it writes.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_null()) return "null";
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write_number(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

namespace {

// The bytes a JSON string holds as they are: printable ASCII but for quotes and backslashes.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7E; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

void write_string(std::string& out, std::string_view text) {
  // Printable ASCII without quotes or backslashes is written as it is (names, hex digits: all
  // an event holds but for a sub-attribute); anything else as compact escapes it.
  for (char c : text)
    if (!kPlain[static_cast<std::uint8_t>(c)]) {
      out += compact(Json(std::string(text)));
      return;
    }
  const std::size_t at = out.size();
  out.resize(at + text.size() + 2);
  char* to = out.data() + at;
  *to = '"';
  std::memcpy(to + 1, text.data(), text.size());
  to[text.size() + 1] = '"';
}

void write_hex_string(std::string& out, const std::uint8_t* data, std::size_t size) {
  const std::size_t at = out.size();
  out.resize(at + 2 * size + 2);
  char* text = out.data() + at;
  *text++ = '"';
  for (std::size_t i = 0; i < size; ++i) {
    *text++ = archive::kHexDigits[data[i] >> 4];
    *text++ = archive::kHexDigits[data[i] & 0xF];
  }
  *text = '"';
}

std::string describe(const Json& value) {
  std::string text = value.dump();
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object " + text;
    case Json::value_t::array:
      return "an array " + text;
    case Json::value_t::string:
      return "the string " + text;
    case Json::value_t::boolean:
      return text;
    default:
      return "the number " + text;
  }
}

std::string field_path(const std::string& path, std::string_view field) {
  return path.empty() ? std::string(field) : path + "." + std::string(field);
}

std::string index_path(const std::string& path, std::size_t index) { return path + "[" + std::to_string(index) + "]"; }

std::string to_hex(const std::uint8_t* data, std::size_t size) { return sandbox::to_hex(data, size); }

namespace {

// The bytes of hex digits (a leading "0x" allowed); false with `problem` set at the first
// digit that is not one. `text` has an even number of digits.
bool hex_to_bytes(std::string_view text, const std::string& where, std::uint8_t* out, Problem& problem) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (sandbox::hex_digit(text[i]) < 0)
      return fail(problem, where,
                  "invalid hex digit '" + std::string(1, text[i]) + "' at position " + std::to_string(i));
  }
  for (std::size_t i = 0; i < text.size() / 2; ++i)
    out[i] = static_cast<std::uint8_t>(sandbox::hex_digit(text[2 * i]) << 4 | sandbox::hex_digit(text[2 * i + 1]));
  return true;
}

std::string_view without_0x(std::string_view text) { return text.starts_with("0x") ? text.substr(2) : text; }

}  // namespace

bool decode_hex(const Json& value, const std::string& where, std::uint8_t* out, std::size_t size, Problem& problem) {
  const std::string expected = "expected " + std::to_string(size * 2) + " hex digits";
  if (!value.is_string()) return fail(problem, where, expected + ", got " + describe(value));
  const std::string_view text = without_0x(value.get_ref<const std::string&>());
  if (text.size() != size * 2) return fail(problem, where, expected + ", got " + std::to_string(text.size()));
  return hex_to_bytes(text, where, out, problem);
}

bool decode_hex_bytes(const Json& value, const std::string& where, Bytes& out, Problem& problem) {
  if (!value.is_string()) return fail(problem, where, "expected hex digits, got " + describe(value));
  const std::string_view text = without_0x(value.get_ref<const std::string&>());
  if (text.size() % 2 != 0)
    return fail(problem, where,
                "expected an even number of hex digits (two per byte), got " + std::to_string(text.size()));
  out.assign(text.size() / 2, 0);
  return hex_to_bytes(text, where, out.data(), problem);
}

bool decode_u64(const Json& value, const std::string& where, std::uint64_t max, std::uint64_t& out, Problem& problem) {
  // Made only for a message: an argument is read for every call.
  auto range = [max] { return " out of range (0 to " + std::to_string(max) + ")"; };
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    // Parsed text gives unsigned numbers; values built in code may be signed.
    if (value.get<std::int64_t>() < 0) return fail(problem, where, "value " + value.dump() + range());
    out = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    // The parser turns integers past 2^64 - 1 into floats: say so rather than "not an integer".
    double number = value.get<double>();
    if (number >= 18446744073709551615.0 || number <= -9223372036854775808.0)
      return fail(problem, where, "value " + value.dump() + range());
    return fail(problem, where, "expected an unsigned integer without fraction or exponent, got " + describe(value));
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, out);
    if (text.empty() || stop != end || (error != std::errc{} && error != std::errc::result_out_of_range))
      return fail(problem, where, "expected an unsigned integer, got " + describe(value));
    if (error == std::errc::result_out_of_range) return fail(problem, where, "value " + text + range());
  } else {
    return fail(problem, where, "expected an unsigned integer, got " + describe(value));
  }
  if (out > max) return fail(problem, where, "value " + std::to_string(out) + range());
  return true;
}

bool check_keys(const Json& value, const std::string& where, std::initializer_list<std::string_view> names,
                Problem& problem) {
  std::string list;
  for (std::string_view name : names) list += (list.empty() ? "" : ", ") + std::string(name);
  if (!value.is_object()) return fail(problem, where, "expected an object with " + list + ", got " + describe(value));
  for (const auto& [key, item] : value.items()) {
    bool known = false;
    for (std::string_view name : names) known = known || key == name;
    if (!known) return fail(problem, field_path(where, key), "unknown field (expected " + list + ")");
  }
  for (std::string_view name : names)
    if (!value.contains(name)) return fail(problem, field_path(where, name), "missing field");
  return true;
}

Json Codec<Account>::encode(const Account& account) {
  if (account.tag == Account::Contract) return {{"contract", to_hex(account.payload, 32)}};
  return {{"external", to_hex(account.payload, 193)}};
}

void Codec<Account>::write(std::string& out, const Account& account) {
  const bool contract = account.tag == Account::Contract;
  out += contract ? R"({"contract":)" : R"({"external":)";
  write_hex_string(out, account.payload, contract ? 32 : 193);
  out += '}';
}

bool Codec<Account>::decode(const Json& value, const std::string& where, Account& out, Problem& problem) {
  if (!value.is_object() || value.size() != 1)
    return fail(problem, where,
                "expected {\"contract\": \"<64 hex>\"} or {\"external\": \"<386 hex>\"}, got " + describe(value));
  const std::string& key = value.begin().key();
  out = Account{};
  if (key == "contract") {
    out.tag = Account::Contract;
    return decode_hex(value.begin().value(), field_path(where, key), out.payload, 32, problem);
  }
  if (key == "external") {
    out.tag = Account::External;
    return decode_hex(value.begin().value(), field_path(where, key), out.payload, 193, problem);
  }
  return fail(problem, field_path(where, key), "unknown account kind (expected contract or external)");
}

}  // namespace tarvik::tool

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace tarvik::tool {

namespace {

// "line:column" of byte `at` in `text`, both from 1.
std::string position(const std::string& text, std::size_t at) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < std::min(at, text.size()); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return std::to_string(line) + ":" + std::to_string(column);
}

bool is_number_start(char c) { return c == '-' || (c >= '0' && c <= '9'); }
bool is_number_char(char c) { return is_number_start(c) || c == '.' || c == 'e' || c == 'E' || c == '+'; }

// One pass before the parser: nesting is bounded (the checks that follow recurse), and every
// number is an integer that fits 64 bits, reported as written rather than as the parser's
// rounded double. False with `problem` set; syntax errors are left to the parser. Linear in the
// text: a position is worked out only for the one problem reported.
bool check_depth_and_numbers(const std::string& text, const std::string& source, Problem& problem) {
  auto at = [&](std::size_t i) { return source + ":" + position(text, i); };
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth)
        return fail(problem, at(i), "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (is_number_start(c)) {
      std::size_t end = i;
      while (end < text.size() && is_number_char(text[end])) ++end;
      const std::string_view number(text.data() + i, end - i);
      if (number.find_first_of(".eE") != std::string_view::npos)
        return fail(
            problem, at(i),
            "the number " + std::string(number) + " is not an integer (write integers without fraction or exponent)");
      const bool negative = number[0] == '-';
      const std::string_view digits = number.substr(negative ? 1 : 0);
      const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
      if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
          (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)))
        return fail(problem, at(i),
                    "the number " + std::string(number) + " is out of range (0 to 18446744073709551615)");
      i = end - 1;
    }
  }
  return true;
}

// A bare word where JSON was expected: most likely a string without its quotes.
std::string quote_hint(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n"), last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const std::string word = text.substr(first, last - first + 1);
  const bool bare = std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  if (!bare || !std::isalpha(static_cast<unsigned char>(word[0]))) return "";
  return " (a JSON string needs quotes: '\"" + word + "\"')";
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One object whose values are all strings of printable ASCII without escapes, unsigned integers
// that fit 64 bits, true, false or null: the tree the full parser makes of it, made in one
// pass. Anything else (and any doubt: a repeated key, a leading zero) is false, for the full
// parser to read or report. A batch parses such a request per call: the full parser's pass
// and its lexer were a tenth of what a saved call cost.
bool parse_flat_object(const std::string& text, Json& out) {
  const char* at = text.data();
  const char* const end = at + text.size();
  auto skip_space = [&] {
    while (at != end && is_space(*at)) ++at;
  };
  auto plain_string = [&](std::string_view& value) {
    if (at == end || *at != '"') return false;
    const char* from = ++at;
    while (at != end && *at != '"') {
      if (*at < 0x20 || *at > 0x7E || *at == '\\') return false;
      ++at;
    }
    if (at == end) return false;
    value = std::string_view(from, static_cast<std::size_t>(at++ - from));
    return true;
  };
  skip_space();
  if (at == end || *at++ != '{') return false;
  Json object = Json::object();
  auto& fields = object.get_ref<Json::object_t&>();
  fields.reserve(8);  // a request's fields at most: grown one by one, it was moved twice a call
  skip_space();
  if (at != end && *at == '}') {
    ++at;
  } else {
    while (true) {
      std::string_view key;
      skip_space();
      if (!plain_string(key)) return false;
      for (const auto& field : fields)
        if (field.first == key) return false;
      skip_space();
      if (at == end || *at++ != ':') return false;
      skip_space();
      if (at == end) return false;
      Json value;
      if (std::string_view string; *at == '"') {
        if (!plain_string(string)) return false;
        value = std::string(string);
      } else if (*at >= '0' && *at <= '9') {
        std::uint64_t number = 0;
        const auto [stop, error] = std::from_chars(at, end, number);
        if (error != std::errc{} || (*at == '0' && stop - at > 1)) return false;
        if (stop != end && (*stop == '.' || *stop == 'e' || *stop == 'E')) return false;
        at = stop;
        value = number;
      } else {
        const std::string_view rest(at, static_cast<std::size_t>(end - at));
        if (rest.starts_with("null")) {
          at += 4;
        } else if (rest.starts_with("true")) {
          value = true;
          at += 4;
        } else if (rest.starts_with("false")) {
          value = false;
          at += 5;
        } else {
          return false;
        }
      }
      fields.emplace_back(std::string(key), std::move(value));
      skip_space();
      if (at == end) return false;
      if (*at == '}') {
        ++at;
        break;
      }
      if (*at++ != ',') return false;
    }
  }
  skip_space();
  if (at != end) return false;
  out = std::move(object);
  return true;
}

}  // namespace

bool parse_json(const std::string& text, const std::string& source, Json& out, Problem& problem) {
  if (parse_flat_object(text, out)) return true;
  if (!check_depth_and_numbers(text, source, problem)) return false;
  try {
    out = Json::parse(text);
    return true;
  } catch (const Json::parse_error& error) {
    // nlohmann's own text repeats its internals: keep the syntax error, say where it is.
    std::size_t end = std::min<std::size_t>(error.byte == 0 ? 0 : error.byte - 1, text.size());
    std::string what = error.what();
    auto detail = what.find("syntax error");
    what = detail == std::string::npos ? what : what.substr(detail);
    return fail(problem, source + ":" + position(text, end), "malformed JSON: " + what + quote_hint(text));
  } catch (const Json::exception& error) {
    std::string what = error.what();
    auto detail = what.find("] ");
    return fail(problem, source, "malformed JSON: " + (detail == std::string::npos ? what : what.substr(detail + 2)));
  }
}

bool read_json_file(const std::string& path, Json& out, Problem& problem) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(problem, path, "cannot read the file");
  std::stringstream text;
  text << file.rdbuf();
  return parse_json(text.str(), path, out, problem);
}

}  // namespace tarvik::tool
