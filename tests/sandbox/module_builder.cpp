/*
 * Encodes a wasm module section by section. The declaring methods append entries that are already
 * in binary form, and bytes() wraps the collected lists with counts and sizes, in ascending
 * section id, behind the module header. Returned indices come from list sizes at the moment of the
 * call, so imports have to be declared before functions. bytes() changes no state, so a module can
 * be written, extended and written again.
 */
#include "tests/sandbox/module_builder.hpp"

#include <algorithm>

namespace tarvik::sandbox::testing {

// Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 gives 0xAC
// 0x02. The loop tests at its end, so zero still yields one byte.
Bytes leb(std::uint64_t value) {
  Bytes out;
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    out.push_back(value != 0 ? byte | 0x80 : byte);
  } while (value != 0);
  return out;
}

Bytes sleb(std::int64_t value) {
  Bytes out;
  for (;;) {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;  // arithmetic: the sign stays
    // The rest can be dropped once it is pure sign and bit 6 of this byte shows the same sign,
    // because a reader extends from that bit. So -64 is the single byte 0x40, but 64 needs 0xC0
    // 0x00.
    bool done = (value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0);
    out.push_back(done ? byte : byte | 0x80);
    if (done) return out;
  }
}

Bytes& operator+=(Bytes& to, const Bytes& more) {
  to.insert(to.end(), more.begin(), more.end());
  return to;
}

Bytes operator+(Bytes a, const Bytes& b) { return a += b; }

namespace {

Bytes name_bytes(const std::string& name) { return leb(name.size()) + Bytes(name.begin(), name.end()); }

Bytes vector_of(const std::vector<Bytes>& items) {
  Bytes out = leb(items.size());
  for (const Bytes& item : items) out += item;
  return out;
}

Bytes section(std::uint8_t id, const Bytes& body) { return Bytes{id} + leb(body.size()) + body; }

}  // namespace

std::uint32_t ModuleBuilder::type(const Bytes& params, const Bytes& results) {
  Bytes encoded = Bytes{0x60} + leb(params.size()) + params + leb(results.size()) + results;
  // The encoded forms are compared; the length before each list keeps (a, b) -> () apart from (a)
  // -> (b).
  auto found = std::find(types_.begin(), types_.end(), encoded);
  if (found != types_.end()) return static_cast<std::uint32_t>(found - types_.begin());
  types_.push_back(encoded);
  return static_cast<std::uint32_t>(types_.size() - 1);
}

std::uint32_t ModuleBuilder::import_service(const std::string& name) {
  // A name not listed here, "panic" among them, gets (i32) -> ().
  std::uint32_t signature = name == "caller" || name == "callstack" ? type({}, {kI32})
                            : name == "c"                           ? type({kI32, kI32, kI32, kI32, kI64}, {kI32})
                            : name == "emit"                        ? type({kI32, kI32, kI32}, {})
                                                                    : type({kI32}, {});
  imports_.push_back(name_bytes("env") + name_bytes(name) + Bytes{0x00} + leb(signature));
  return static_cast<std::uint32_t>(imports_.size() - 1);
}

std::uint32_t ModuleBuilder::function(std::uint32_t type, std::vector<std::pair<std::uint32_t, std::uint8_t>> locals,
                                      const Bytes& code) {
  Bytes body = leb(locals.size());
  for (const auto& [count, value_type] : locals) body += leb(count) + Bytes{value_type};
  body += code + Bytes{0x0B};
  function_types_.push_back(type);
  bodies_.push_back(leb(body.size()) + body);
  // Imported functions take the first indices, so an import added after this call would shift the
  // index returned here.
  return static_cast<std::uint32_t>(imports_.size() + function_types_.size() - 1);
}

std::uint32_t ModuleBuilder::callable(const std::string& name,
                                      std::vector<std::pair<std::uint32_t, std::uint8_t>> locals, const Bytes& code) {
  std::uint32_t index = function(type({kI32}, {kI32}), std::move(locals), code);
  export_function(name, index);
  return index;
}

void ModuleBuilder::export_function(const std::string& name, std::uint32_t function) {
  exports_.push_back(name_bytes(name) + Bytes{0x00} + leb(function));
}

std::uint32_t ModuleBuilder::global(std::uint8_t type) {
  // The integer zeros are one LEB128 byte, the float zeros raw bytes of full width. A type other
  // than the first three is encoded as f64.
  Bytes zero = type == kI32   ? Bytes{0x41, 0x00}
               : type == kI64 ? Bytes{0x42, 0x00}
               : type == kF32 ? Bytes{0x43, 0, 0, 0, 0}
                              : Bytes{0x44, 0, 0, 0, 0, 0, 0, 0, 0};
  globals_.push_back(Bytes{type, 0x01} + zero + Bytes{0x0B});
  return static_cast<std::uint32_t>(globals_.size());  // after the buffer's
}

void ModuleBuilder::data(std::uint32_t offset, const Bytes& bytes) {
  // The operand of i32.const is signed, hence the cast: offset 2^32 - 4 is written as -4, the
  // single byte 0x7C.
  data_.push_back(Bytes{0x00, 0x41} + sleb(static_cast<std::int32_t>(offset)) + Bytes{0x0B} + leb(bytes.size()) +
                  bytes);
}

void ModuleBuilder::elements(std::uint32_t offset, const std::vector<std::uint32_t>& functions) {
  Bytes entry = Bytes{0x00, 0x41} + sleb(static_cast<std::int32_t>(offset)) + Bytes{0x0B} + leb(functions.size());
  for (std::uint32_t function : functions) entry += leb(function);
  elements_.push_back(entry);
}

Bytes ModuleBuilder::bytes() const {
  Bytes out = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  out += section(1, vector_of(types_));
  if (!imports_.empty()) out += section(2, vector_of(imports_));
  std::vector<Bytes> declared;
  // Entry n here gives the type of entry n in bodies_; function() pushes to both lists together to
  // keep them paired.
  for (std::uint32_t type : function_types_) declared.push_back(leb(type));
  out += section(3, vector_of(declared));
  // The separate flag lets a table of 0 entries still be written.
  if (has_table_) out += section(4, Bytes{0x01, 0x70, 0x00} + leb(table_));
  out += section(5, Bytes{0x01, 0x00} + leb(memory_pages_));
  std::vector<Bytes> globals = {Bytes{kI32, 0x00, 0x41, 0x00, 0x0B}};  // `A`: the buffer at 0
  globals.insert(globals.end(), globals_.begin(), globals_.end());
  out += section(6, vector_of(globals));
  std::vector<Bytes> exports = {name_bytes("A") + Bytes{0x03, 0x00}, name_bytes("memory") + Bytes{0x02, 0x00}};
  exports.insert(exports.end(), exports_.begin(), exports_.end());
  out += section(7, vector_of(exports));
  if (!elements_.empty()) out += section(9, vector_of(elements_));
  out += section(10, vector_of(bodies_));
  if (!data_.empty()) out += section(11, vector_of(data_));
  return out;
}

}  // namespace tarvik::sandbox::testing
