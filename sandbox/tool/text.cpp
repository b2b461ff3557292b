/*
 * Turns JSON values, strings and numbers into text for a person at a console. `Abbreviator` maps a
 * value's compact JSON to a "$name" and looks there before it cuts anything short; `event_line`
 * builds its lines from it. Control characters are handled in two layers: `escaped` and
 * `printable` work on one piece of text before it is written, while `EscapingBuffer` sits
 * underneath std::cout and std::cerr and filters whatever reaches them. `printable` and the filter
 * stay inactive until `guard_terminal_output` has run. `Table` only stores its rows and measures
 * the columns when it prints.
 */
#include "sandbox/tool/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "sandbox/tool/contracts.hpp"
#include "sandbox/tool/session.hpp"

namespace tarvik::tool {
namespace {

// Ids and keys (64 and 386 digits); a u64 written as a decimal string (at most 20) stays whole.
bool is_long_hex(const std::string& text) {
  // A string of 31 hex digits is shown whole, one of 32 is cut. The cast is needed because
  // isxdigit is undefined for a negative char.
  return text.size() >= 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Display width: the ellipsis is one column but three bytes.
std::size_t width(const std::string& text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx, so counting all the others counts code points:
  // "a…b" is five bytes and gives 3.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

Abbreviator::Abbreviator() {
  name("pool", sandbox::to_hex(pool_id()));
  name("hub", sandbox::to_hex(hub_id()));
  name("substrate", sandbox::to_hex(substrate_id()));
  name("entry", sandbox::to_hex(sandbox::entry_contract()));
}

// Naming the same value again replaces its earlier name.
void Abbreviator::name(const std::string& name, const Json& value) { names_[compact(value)] = "$" + name; }

Json Abbreviator::shorten(const Json& value) const {
  if (!names_.empty()) {
    // The lookup takes the whole value first, so a named object or list is replaced as a unit
    // before its parts are visited, and a named id is never cut as plain hex.
    auto found = names_.find(compact(value));
    if (found != names_.end()) return found->second;
  }
  if (value.is_string() && is_long_hex(value.get<std::string>())) {
    const std::string& text = value.get_ref<const std::string&>();
    // 64 digits become 13 columns. The two ends cannot overlap, as the text has at least 32
    // digits.
    return text.substr(0, 8) + "\u2026" + text.substr(text.size() - 4);
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = shorten(item);
    return out;
  }
  if (value.is_array()) {
    // A long list (an operator's hundreds of provisioners) would make a line of thousands of
    // characters: its first items and how many more. --json gives it whole.
    constexpr std::size_t kLongList = 5, kShown = 3;
    Json out = Json::array();
    for (const Json& item : value) {
      // The test is on the size of the input: five items are shown in full, six give three and "…
      // and 3 more".
      if (value.size() > kLongList && out.size() == kShown) {
        out.push_back("\u2026 and " + group_digits(value.size() - kShown) + " more");
        break;
      }
      out.push_back(shorten(item));
    }
    return out;
  }
  return value;
}

std::string Abbreviator::show(const Json& value) const {
  Json shown = shorten(value);
  // A string comes back bare, without quotes or JSON escapes; anything else comes back as compact
  // JSON.
  return shown.is_string() ? shown.get<std::string>() : compact(shown);
}

std::string Abbreviator::show_value(const Json& value) const {
  // Bytes in hex form are tested before the names, so here they are never replaced by a "$name" or
  // cut.
  if (const std::string* hex = hex_of(value)) return hex->empty() ? "0x (no bytes)" : "0x" + *hex;
  return show(value);
}

namespace {

// The length of the UTF-8 sequence at `at` (1 to 4), or 0 when the bytes there are not one.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // `at` must be below text.size(): the lead byte is read without a check.
  const unsigned char lead = byte(at);
  // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only begin overlong forms, and 0xF5
  // and up would lie past U+10FFFF, so none of them can lead.
  const std::size_t length = lead < 0x80                   ? 1
                             : lead >= 0xC2 && lead < 0xE0 ? 2
                             : lead >= 0xE0 && lead < 0xF0 ? 3
                             : lead >= 0xF0 && lead < 0xF5 ? 4
                                                           : 0;
  // Tested before any later byte is read, so a sequence cut off by the end of the text gives 0.
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
  if ((lead == 0xE0 && byte(at + 1) < 0xA0) || (lead == 0xED && byte(at + 1) >= 0xA0) ||
      (lead == 0xF0 && byte(at + 1) < 0x90) || (lead == 0xF4 && byte(at + 1) >= 0x90))
    return 0;
  return length;
}

// A backslash already in the text is not doubled, so the result is for reading and cannot be
// turned back into the original bytes.
void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static const char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xF];
    }
  }
}

// The filter of `guard_terminal_output`: passes bytes on to the terminal's own buffer, each
// control character other than newline and tab as its escape.
class EscapingBuffer : public std::streambuf {
 public:
  explicit EscapingBuffer(std::streambuf* terminal) : terminal_(terminal) {}

 protected:
  // No put area is ever set, so single characters arrive here one at a time and nothing is held
  // back in this buffer.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    // Bytes are judged one by one, since a UTF-8 sequence may be split over two writes; those of
    // 0x80 and up therefore pass unchanged.
    for (std::streamsize i = 0; i < size; ++i) {
      const auto byte = static_cast<unsigned char>(data[i]);
      if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F)
        append_escape(out, byte);
      else
        out += static_cast<char>(byte);
    }
    const auto length = static_cast<std::streamsize>(out.size());
    // The escaped text may be longer than the input, so success reports the caller's own size, and
    // a partial write counts as nothing written.
    return terminal_->sputn(out.data(), length) == length ? size : 0;
  }
  int sync() override { return terminal_->pubsync(); }

 private:
  std::streambuf* terminal_;
};

bool stdout_terminal = false, stderr_terminal = false;

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_length(text, at);
    const auto byte = static_cast<unsigned char>(text[at]);
    // In UTF-8 a C1 control is 0xC2 and then 0x80 to 0x9F. The length test comes first, so the
    // second byte exists.
    const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
    // Newline and tab are escaped too, unlike in `EscapingBuffer`: within one value they would
    // break the line or table around it. A byte that starts no sequence is consumed alone, and
    // decoding resumes at the next one.
    if (length == 0 || (length == 1 && (byte < 0x20 || byte == 0x7F))) {
      append_escape(out, byte);
      ++at;
    } else if (c1) {
      append_escape(out, static_cast<unsigned char>(text[at + 1]));  // U+0080 to U+009F as \x80 to \x9f
      at += 2;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::optional<std::size_t> first_non_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_length(text, at);
    // A sequence cut short is reported at its lead byte: "ab" followed by a lone 0xC3 gives 2.
    if (length == 0) return at;
    at += length;
  }
  return std::nullopt;
}

bool is_terminal(const std::ostream& out) {
  // Streams are compared by address, so a string or file stream is never taken for a terminal.
  return (&out == &std::cout && stdout_terminal) || (&out == &std::cerr && stderr_terminal);
}

std::string printable(const std::ostream& out, std::string_view text) {
  return is_terminal(out) ? escaped(text) : std::string(text);
}

void guard_terminal_output() {
  // Each stream is decided by itself: with output piped and errors on the screen, only std::cerr
  // gets the filter.
  stdout_terminal = isatty(STDOUT_FILENO) != 0;
  stderr_terminal = isatty(STDERR_FILENO) != 0;
  // Never freed: the streams are flushed at exit, after every static object is gone.
  if (stdout_terminal) std::cout.rdbuf(new EscapingBuffer(std::cout.rdbuf()));
  if (stderr_terminal) std::cerr.rdbuf(new EscapingBuffer(std::cerr.rdbuf()));
}

std::string event_line(const Json& event, const Abbreviator& abbreviator) {
  std::string topic = event.value("topic", "?");
  if (event.contains("undecoded")) return topic + "  undecoded " + abbreviator.show(event["undecoded"]);
  if (event.contains("payload_hex")) return topic + "  0x" + event["payload_hex"].get<std::string>();
  // Before `::` only namespaces, types and templates are looked up, so `topic::` is the namespace
  // although a local string has the same name.
  if (topic == topic::operator_lifecycle)
    return topic + "  " + event.value("kind", "?") + " " + abbreviator.show(event["operator"]) + "  " +
           abbreviator.show(event["info"]);
  std::string attribute = event.value("attribute", "?");
  if (event.contains("subattribute") && event["subattribute"].is_string())
    attribute += "." + event["subattribute"].get<std::string>();
  std::string subject;
  if (event.contains("operator")) subject = abbreviator.show(event["operator"]) + " ";
  // Replaces the operator when an event has both.
  if (event.contains("provisioner")) subject = abbreviator.show(event["provisioner"]) + " ";
  const Json& change = event["change"];
  std::string kind = change.value("kind", "?");
  // Any kind other than "updated" and "inserted" is shown as a removal.
  std::string what = kind == "updated"    ? abbreviator.show(change["old"]) + " -> " + abbreviator.show(change["new"])
                     : kind == "inserted" ? "+ " + abbreviator.show(change["value"])
                                          : "- " + abbreviator.show(change["value"]);
  return topic + "  " + subject + attribute + ": " + what;
}

std::string group_digits(std::uint64_t value) {
  std::string digits = std::to_string(value);
  // Works from the right, so an insertion does not shift the positions still to come: 1234567 gets
  // commas at 4 and then at 1. `at` is signed so that it can fall below zero and end the loop.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

std::string some_of(const std::vector<std::string>& items, std::size_t shown) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < shown; ++i) out += (i == 0 ? "" : ", ") + items[i];
  if (items.size() > shown) out += " and " + group_digits(items.size() - shown) + " more";
  return out;
}

std::string decimal_text(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  std::string out = text;
  // The decimal point stops the stripping, so zeros of the whole part survive: "20.000" becomes
  // "20." and then "20".
  out.erase(out.find_last_not_of('0') + 1);
  if (out.back() == '.') out.pop_back();
  // -0.0001 prints as "-0.000" and strips to "-0", so the sign is dropped here.
  return out == "-0" ? "0" : out;
}

namespace {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the Levenshtein table is enough: row[j] is the distance from the part of `a` read
  // so far to the first j bytes of `b`.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which the inner loop has already overwritten when
    // it is needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string did_you_mean(std::string_view given, const std::vector<std::string>& known) {
  const std::string* best = nullptr;
  std::size_t best_distance = 0;
  for (const std::string& word : known) {
    std::size_t distance = edit_distance(given, word);
    // On a tie the earlier word in `known` wins.
    if (best == nullptr || distance < best_distance) {
      best = &word;
      best_distance = distance;
    }
  }
  // Close means a third of the word or less, or one word containing the other.
  if (best == nullptr || given.empty()) return "";
  bool contained = best->find(given) != std::string::npos || given.find(*best) != std::string_view::npos;
  // "lst" against "list" is 1 edit, and 3 is not above 4, so it is offered; 2 edits in four
  // letters give 6 and are refused unless one word contains the other.
  if (best_distance * 3 > std::max(given.size(), best->size()) && !contained) return "";
  return " (did you mean \"" + *best + "\"?)";
}

Table::Table(std::vector<std::string> header, std::vector<bool> right)
    : header_(std::move(header)), right_(std::move(right)) {
  // Missing entries mean left-aligned. `print` indexes this by column without a check, so the
  // sizes must agree.
  right_.resize(header_.size(), false);
}

void Table::add(std::vector<std::string> row) {
  // Short rows get empty cells and surplus cells are dropped, so each row has one cell per header
  // column.
  row.resize(header_.size());
  rows_.push_back(std::move(row));
}

void Table::print(std::ostream& out, const std::string& indent) const {
  // Works on a copy, because escaping can lengthen a cell and the widths must be measured
  // afterwards.
  std::vector<std::vector<std::string>> rows = rows_;
  for (auto& row : rows)
    for (std::string& cell : row) cell = printable(out, cell);
  std::vector<std::size_t> widths(header_.size());
  for (std::size_t c = 0; c < header_.size(); ++c) {
    widths[c] = width(header_[c]);
    for (const auto& row : rows) widths[c] = std::max(widths[c], width(row[c]));
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text = indent;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      std::string pad(widths[c] - width(cells[c]), ' ');
      // A left-aligned last cell gets no padding, so lines do not end in spaces.
      text += right_[c] ? pad + cells[c] : cells[c] + (c + 1 < cells.size() ? pad : "");
      if (c + 1 < cells.size()) text += "  ";
    }
    out << text << '\n';
  };
  line(header_);
  std::vector<std::string> rule;
  for (std::size_t w : widths) rule.push_back(std::string(w, '-'));
  // A free-text last column may be very long; its rule stays a readable length.
  const std::size_t last = widths.size() - 1;
  // A last column 200 wide gets 40 dashes, or as many as its header if that is wider.
  if (!right_[last])
    rule[last].resize(std::min<std::size_t>(widths[last], std::max<std::size_t>(width(header_[last]), 40)));
  line(rule);
  for (const auto& row : rows) line(row);
}

}  // namespace tarvik::tool
