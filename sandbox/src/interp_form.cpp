// Compiled as C++17, like everything that includes wabt.
#include "sandbox/src/interp_form.hpp"

#include <wabt/binary-reader.h>
#include <wabt/config.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <string_view>

#include "sandbox/src/aot_cache.hpp"
#include "sandbox/src/sha256.hpp"
#include "sandbox/src/wabt_memory_access.hpp"

namespace tarvik::sandbox {

namespace {

namespace interp = wabt::interp;

// What the form depends on besides the module: this encoding, wabt's version (its reader makes
// the form) and the features the module is read with.
constexpr char kHeader[] = "tarvik interp form 1 wabt " WABT_VERSION_STRING " without simd\n";

// Only `read_with_wabt` raises this count, so a module served from the cache leaves it unchanged;
// comparing it before and after a load tells the two ways apart.
std::atomic<std::size_t> wabt_reads{0};  // sandboxes may deploy on several threads

// Both the loader and the round-trip check read modules here, so they see the same features. These
// features shape the form: whoever changes them must change `kHeader` too, or entries made under
// the old ones would still be accepted.
wabt::Result read_with_wabt(const Bytes& wasm, interp::ModuleDesc* out) {
  ++wabt_reads;
  wabt::Features features;
  features.disable_simd();
  wabt::Errors errors;
  // In order: no log stream, no debug names, stop at the first error, and do not fail over a bad
  // custom section.
  wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
  return interp::ReadBinaryInterp("contract.wasm", wasm.data(), wasm.size(), options, &errors, out);
}

// ---- the encoding: little-endian integers, lengths before contents ----

// An unsigned integer stored little-endian at `at`: one load where the machine is little-endian
// (reading byte by byte was a tenth of loading the registry's form).
template <typename T>
T little_endian(const char* at) {
  T value = 0;
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    // A copy rather than a cast pointer, because fields follow one another without padding and
    // `at` may have any alignment.
    std::memcpy(&value, at, sizeof value);
  } else {
    // The bytes 34 12 00 00 (hex) give 0x34 | 0x12 << 8 = 0x1234. `value` has to start at zero for
    // this.
    for (std::size_t i = 0; i < sizeof value; ++i) value |= T{static_cast<std::uint8_t>(at[i])} << (8 * i);
  }
  return value;
}

// Appends each field to `bytes` with no tags or padding, so the order of the calls is the format
// itself. Reader must read the same fields in the same order and widths; a change to either side
// needs the other changed too, and a new number in `kHeader` so that stored entries of the old
// layout are refused.
class Writer {
 public:
  std::string bytes;

  void u8(std::uint8_t value) { bytes.push_back(static_cast<char>(value)); }
  void u32(std::uint32_t value) {
    // Lowest byte first: 0x0102 is written as 02 01 00 00.
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void raw(const void* data, std::size_t size) {
    u64(size);
    bytes.append(static_cast<const char*>(data), size);
  }
  void text(const std::string& value) { raw(value.data(), value.size()); }

  void type(interp::ValueType type) {
    // wabt's type codes are negative numbers. The cast through a signed 32-bit integer keeps the
    // bit pattern: I32, which is -1, is stored as 0xFFFFFFFF, and Reader::type casts it back.
    u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<wabt::Type::Enum>(type))));
    // Only an indexed reference has this second word; the reader knows from the code just read
    // whether to expect it.
    if (type.IsReferenceWithIndex()) u32(type.GetReferenceIndex());
  }
  void types(const interp::ValueTypes& types) {
    u64(types.size());
    for (interp::ValueType each : types) type(each);
  }
  void limits(const wabt::Limits& limits) {
    u64(limits.initial);
    u64(limits.max);
    // Shifts bind tighter than `|`: bit 0 is has_max, bit 1 is_shared, bit 2 is_64. Limits with a
    // maximum and 64-bit addresses give 1 | 4 = 5. The maximum itself is written even when has_max
    // is false, so the layout does not depend on the flags.
    u8(static_cast<std::uint8_t>(limits.has_max | limits.is_shared << 1 | limits.is_64 << 2));
  }
  void func_type(const interp::FuncType& type) {
    types(type.params);
    types(type.results);
  }
  void extern_type(const interp::ExternType& type) {
    // The kind goes first because the reader chooses from it which fields follow.
    u8(static_cast<std::uint8_t>(type.kind));
    switch (type.kind) {
      case interp::ExternKind::Func:
        func_type(*wabt::cast<interp::FuncType>(&type));
        break;
      case interp::ExternKind::Table: {
        const auto& table = *wabt::cast<interp::TableType>(&type);
        // The parameter `type` hides the method of that name, hence `this->`.
        this->type(table.element);
        limits(table.limits);
        break;
      }
      case interp::ExternKind::Memory:
        limits(wabt::cast<interp::MemoryType>(&type)->limits);
        break;
      case interp::ExternKind::Global: {
        const auto& global = *wabt::cast<interp::GlobalType>(&type);
        this->type(global.type);
        u8(static_cast<std::uint8_t>(global.mut));
        break;
      }
      case interp::ExternKind::Tag: {
        const auto& tag = *wabt::cast<interp::TagType>(&type);
        u8(static_cast<std::uint8_t>(tag.attr));
        types(tag.signature);
        break;
      }
    }
  }
  void func(const interp::FuncDesc& func) {
    func_type(func.type);
    u64(func.locals.size());
    for (const interp::LocalDesc& local : func.locals) {
      type(local.type);
      u32(local.count);
      u32(local.end);
    }
    // Only an offset: the instructions of all functions lie in the one stream that `module` writes
    // at the end. The handlers' offsets point into that stream as well, so it has to be stored
    // unchanged.
    u32(func.code_offset);
    u64(func.handlers.size());
    for (const interp::HandlerDesc& handler : func.handlers) {
      u8(static_cast<std::uint8_t>(handler.kind));
      u32(handler.try_start_offset);
      u32(handler.try_end_offset);
      u64(handler.catches.size());
      for (const interp::CatchDesc& each : handler.catches) {
        u32(each.tag_index);
        u32(each.offset);
      }
      u32(handler.catch_all_offset);  // or delegate_handler_index: the same word
      u32(handler.values);
      u32(handler.exceptions);
    }
  }

  // Each list is a 64-bit count and then its items, and an empty list is just a zero count. The
  // order of the lists is fixed and Reader::module repeats it.
  void module(const interp::ModuleDesc& desc) {
    u64(desc.func_types.size());
    for (const interp::FuncType& type : desc.func_types) func_type(type);
    u64(desc.imports.size());
    for (const interp::ImportDesc& import : desc.imports) {
      text(import.type.module);
      text(import.type.name);
      extern_type(*import.type.type);
    }
    u64(desc.funcs.size());
    for (const interp::FuncDesc& each : desc.funcs) func(each);
    u64(desc.tables.size());
    for (const interp::TableDesc& table : desc.tables) extern_type(table.type);
    u64(desc.memories.size());
    for (const interp::MemoryDesc& memory : desc.memories) extern_type(memory.type);
    u64(desc.globals.size());
    for (const interp::GlobalDesc& global : desc.globals) {
      extern_type(global.type);
      // The initial value is a small function of its own, with its code in the shared stream;
      // element and data segments keep their offsets in the same way.
      func(global.init_func);
    }
    u64(desc.tags.size());
    for (const interp::TagDesc& tag : desc.tags) extern_type(tag.type);
    u64(desc.exports.size());
    for (const interp::ExportDesc& each : desc.exports) {
      text(each.type.name);
      extern_type(*each.type.type);
      u32(each.index);
    }
    u64(desc.starts.size());
    for (const interp::StartDesc& start : desc.starts) u32(start.func_index);
    u64(desc.elems.size());
    for (const interp::ElemDesc& elem : desc.elems) {
      u64(elem.elements.size());
      for (const interp::ElemExpr& each : elem.elements) {
        u8(static_cast<std::uint8_t>(each.kind));
        u32(each.index);
      }
      type(elem.type);
      u8(static_cast<std::uint8_t>(elem.mode));
      u32(elem.table_index);
      func(elem.init_func);
    }
    u64(desc.datas.size());
    for (const interp::DataDesc& data : desc.datas) {
      raw(data.data.data(), data.data.size());
      u8(static_cast<std::uint8_t>(data.mode));
      u32(data.memory_index);
      func(data.init_func);
    }
    // The module's whole code, once, after every description that holds offsets into it.
    const interp::Buffer& code = wabt_access::istream_bytes(desc.istream);
    raw(code.data(), code.size());
  }
};

// Reads what Writer wrote. Every length is checked against what is left, every enumeration
// against its range: a reader never reads past the end nor makes a value wabt has no name for.
class Reader {
 public:
  // Keeps a view, not a copy: the bytes must outlive the reader. Failure is sticky: once `ok_` is
  // false, each read yields zero or an empty value and consumes nothing, so callers may read on
  // and test `ok` at the end.
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  // Bytes left over count as a failure too, so an entry with anything after its code is refused.
  bool done() const { return ok_ && bytes_.empty(); }

  std::uint8_t u8() {
    if (!take(1)) return 0;
    return static_cast<std::uint8_t>(last_[0]);
  }
  std::uint32_t u32() { return take(4) ? little_endian<std::uint32_t>(last_) : 0; }
  std::uint64_t u64() { return take(8) ? little_endian<std::uint64_t>(last_) : 0; }
  // A count of items each taking at least one byte: never more than what is left.
  std::size_t count() {
    std::uint64_t value = u64();
    // Callers size vectors by this count before reading the items. With 100 bytes left, a count of
    // 2^40 fails here instead of asking for that much memory; the zero returned then makes the
    // loops over the items do nothing.
    if (value > bytes_.size()) ok_ = false;
    return ok_ ? static_cast<std::size_t>(value) : 0;
  }
  // The view points into the entry itself and is valid only as long as those bytes are.
  std::string_view raw() {
    std::size_t size = count();
    if (!take(size)) return {};
    return std::string_view(last_, size);
  }
  std::string text() { return std::string(raw()); }
  // Bytes into a buffer, copied whole (an assignment from chars would convert them one by one:
  // a million instructions for the registry's code).
  void raw_into(interp::Buffer& out) {
    std::string_view bytes = raw();
    const auto* from = reinterpret_cast<const std::uint8_t*>(bytes.data());
    out.assign(from, from + bytes.size());  // copied once, not zeroed first
  }
  // An enumeration's value, at most `last`.
  std::uint8_t choice(std::uint8_t last) {
    std::uint8_t value = u8();
    // The value is returned even when it is too large; `ok_` is what makes `decode` throw the
    // whole description away.
    if (value > last) ok_ = false;
    return value;
  }

  interp::ValueType type() {
    auto code = static_cast<std::int32_t>(u32());
    switch (code) {
      case wabt::Type::I32:
      case wabt::Type::I64:
      case wabt::Type::F32:
      case wabt::Type::F64:
      case wabt::Type::V128:
      case wabt::Type::FuncRef:
      case wabt::Type::ExternRef:
        return interp::ValueType(code);
      case wabt::Type::Reference:
        return interp::ValueType(wabt::Type::Reference, u32());
      default:
        // I32 only fills the place of an unknown code, so that there is something to return.
        ok_ = false;
        return interp::ValueType(wabt::Type::I32);
    }
  }
  interp::ValueTypes types() {
    // The count is bounded by the bytes left although a type takes at least four, so the vector
    // may be made longer than the input can fill; the reads then fail one by one without passing
    // the end.
    interp::ValueTypes out(count());
    for (interp::ValueType& each : out) each = type();
    return out;
  }
  wabt::Limits limits() {
    wabt::Limits out;
    out.initial = u64();
    out.max = u64();
    std::uint8_t flags = u8();
    // Only three bits have a meaning. Refusing the others means that an accepted flags byte is
    // written back as the same byte.
    if (flags > 7) ok_ = false;
    out.has_max = (flags & 1) != 0;
    out.is_shared = (flags & 2) != 0;
    out.is_64 = (flags & 4) != 0;
    return out;
  }
  interp::FuncType func_type() {
    // Two statements, because the order in which function arguments are evaluated is not
    // specified: read inside the constructor call, parameters and results could change places. The
    // table and global types below read their first field into a variable for the same reason.
    interp::ValueTypes params = types();
    interp::ValueTypes results = types();
    return interp::FuncType(std::move(params), std::move(results));
  }
  std::unique_ptr<interp::ExternType> extern_type() {
    switch (static_cast<interp::ExternKind>(choice(static_cast<std::uint8_t>(interp::ExternKind::Last)))) {
      case interp::ExternKind::Func:
        return std::make_unique<interp::FuncType>(func_type());
      case interp::ExternKind::Table: {
        interp::ValueType element = type();
        return std::make_unique<interp::TableType>(element, limits());
      }
      case interp::ExternKind::Memory:
        return std::make_unique<interp::MemoryType>(limits());
      case interp::ExternKind::Global: {
        interp::ValueType value = type();
        auto mut = static_cast<interp::Mutability>(choice(static_cast<std::uint8_t>(interp::Mutability::Var)));
        return std::make_unique<interp::GlobalType>(value, mut);
      }
      case interp::ExternKind::Tag: {
        auto attr = static_cast<interp::TagAttr>(choice(static_cast<std::uint8_t>(interp::TagAttr::Exception)));
        return std::make_unique<interp::TagType>(attr, types());
      }
    }
    // Reached when the kind is out of range. Input that has run out reads as kind 0 and gives an
    // empty function type instead, so a result that is not null does not prove success: `ok_`
    // does.
    return nullptr;
  }
  // An extern type of kind T, or a default T (and a failure) when the entry holds another kind.
  template <typename T>
  T typed(T fallback) {
    std::unique_ptr<interp::ExternType> any = extern_type();
    // The kind must be compared before the cast below: a table entry that holds a memory type is a
    // failure, not something to convert.
    if (!ok_ || !any || any->kind != T::skind) {
      ok_ = false;
      return fallback;
    }
    return *wabt::cast<T>(any.get());
  }
  // Fills `out` in place, in the field order of Writer::func; each vector is resized first and its
  // items are then read into it.
  void func(interp::FuncDesc& out) {
    out.type = func_type();
    out.locals.resize(count());
    for (interp::LocalDesc& local : out.locals) {
      local.type = type();
      local.count = u32();
      local.end = u32();
    }
    out.code_offset = u32();
    out.handlers.resize(count());
    for (interp::HandlerDesc& handler : out.handlers) {
      handler.kind = static_cast<interp::HandlerKind>(choice(static_cast<std::uint8_t>(interp::HandlerKind::Delegate)));
      handler.try_start_offset = u32();
      handler.try_end_offset = u32();
      handler.catches.resize(count());
      for (interp::CatchDesc& each : handler.catches) {
        each.tag_index = u32();
        each.offset = u32();
      }
      handler.catch_all_offset = u32();
      handler.values = u32();
      handler.exceptions = u32();
    }
  }

  void module(interp::ModuleDesc& desc) {
    const interp::FuncType no_func({}, {});
    // A blank to append, which the reads then fill in where it lies in the list.
    const interp::FuncDesc empty_func{no_func, {}, 0, {}};
    // `count` runs once, in the loop's first clause, and `ok_` is tested before each item, so a
    // damaged entry stops the loop instead of appending up to `n` blanks.
    for (std::size_t i = 0, n = count(); ok_ && i < n; ++i) desc.func_types.push_back(func_type());
    for (std::size_t i = 0, n = count(); ok_ && i < n; ++i) {
      std::string module = text();
      std::string name = text();
      std::unique_ptr<interp::ExternType> type = extern_type();
      if (!type) {
        ok_ = false;
        break;
      }
      desc.imports.push_back(interp::ImportDesc{interp::ImportType(module, name, std::move(type))});
    }
    for (std::size_t i = 0, n = count(); ok_ && i < n; ++i) {
      desc.funcs.push_back(empty_func);
      // The reference is used before the next append, which may move the list.
      func(desc.funcs.back());
    }
    for (std::size_t i = 0, n = count(); ok_ && i < n; ++i) {
      desc.tables.push_back(interp::TableDesc{typed(interp::TableType(wabt::Type::FuncRef, wabt::Limits{}))});
    }
    for (std::size_t i = 0, n = count(); ok_ && i < n; ++i) {
      desc.memories.push_back(interp::MemoryDesc{typed(interp::MemoryType(wabt::Limits{}))});
    }
    for (std::size_t i = 0, n = count(); ok_ && i < n; ++i) {
      // The type comes before the initial value's function, as Writer put them; the I32 constant
      // is merely what `typed` returns on failure.
      interp::GlobalType type = typed(interp::GlobalType(wabt::Type::I32, interp::Mutability::Const));
      desc.globals.push_back(interp::GlobalDesc{type, empty_func});
      func(desc.globals.back().init_func);
    }
    for (std::size_t i = 0, n = count(); ok_ && i < n; ++i) {
      desc.tags.push_back(interp::TagDesc{typed(interp::TagType(interp::TagAttr::Exception, {}))});
    }
    for (std::size_t i = 0, n = count(); ok_ && i < n; ++i) {
      std::string name = text();
      std::unique_ptr<interp::ExternType> type = extern_type();
      if (!type) {
        ok_ = false;
        break;
      }
      interp::Index index = u32();
      desc.exports.push_back(interp::ExportDesc{interp::ExportType(name, std::move(type)), index});
    }
    for (std::size_t i = 0, n = count(); ok_ && i < n; ++i) desc.starts.push_back(interp::StartDesc{u32()});
    for (std::size_t i = 0, n = count(); ok_ && i < n; ++i) {
      desc.elems.push_back(interp::ElemDesc{{}, wabt::Type::FuncRef, interp::SegmentMode::Active, 0, empty_func});
      interp::ElemDesc& elem = desc.elems.back();
      elem.elements.resize(count());
      for (interp::ElemExpr& each : elem.elements) {
        each.kind = static_cast<interp::ElemKind>(choice(static_cast<std::uint8_t>(interp::ElemKind::RefFunc)));
        each.index = u32();
      }
      elem.type = type();
      elem.mode = static_cast<interp::SegmentMode>(choice(static_cast<std::uint8_t>(interp::SegmentMode::Declared)));
      elem.table_index = u32();
      func(elem.init_func);
    }
    for (std::size_t i = 0, n = count(); ok_ && i < n; ++i) {
      desc.datas.push_back(interp::DataDesc{{}, interp::SegmentMode::Active, 0, empty_func});
      interp::DataDesc& data = desc.datas.back();
      raw_into(data.data);
      data.mode = static_cast<interp::SegmentMode>(choice(static_cast<std::uint8_t>(interp::SegmentMode::Declared)));
      data.memory_index = u32();
      func(data.init_func);
    }
    // Last, as in Writer::module. Nothing may remain after it, or `done` is false.
    raw_into(wabt_access::istream_bytes(desc.istream));
  }

 private:
  bool take(std::size_t size) {
    // Compares sizes before moving, so `last_` points at `size` readable bytes whenever this
    // returns true. The next successful take moves it, so callers use it at once.
    if (!ok_ || size > bytes_.size()) {
      ok_ = false;
      return false;
    }
    last_ = bytes_.data();
    bytes_.remove_prefix(size);
    return true;
  }

  std::string_view bytes_;
  const char* last_ = nullptr;
  bool ok_ = true;
};

// The entry of `wasm` without its digest: the header, the module's bytes, then the form.
std::string encode(const Bytes& wasm, const interp::ModuleDesc& desc) {
  Writer writer;
  writer.bytes = kHeader;
  // The module is stored in full so that `decode` can compare it byte for byte, whatever the
  // entry's name says.
  writer.raw(wasm.data(), wasm.size());
  writer.module(desc);
  // A member is not moved by a plain `return`; without std::move the whole entry would be copied.
  return std::move(writer.bytes);
}

// The form out of an entry body that `encode` made for these very bytes.
bool decode(std::string_view body, const Bytes& wasm, interp::ModuleDesc* out) {
  // Leaves out the terminating zero, which `encode` does not write either. A body shorter than the
  // header gives a shorter substring and compares unequal.
  constexpr std::size_t kHeaderLength = sizeof kHeader - 1;
  if (body.substr(0, kHeaderLength) != std::string_view(kHeader, kHeaderLength)) return false;
  Reader reader(body.substr(kHeaderLength));
  std::string_view module = reader.raw();
  // `ok` is asked first: a failed read gives an empty view, which by size alone would match an
  // empty module.
  if (!reader.ok() || module.size() != wasm.size() || std::memcmp(module.data(), wasm.data(), wasm.size()) != 0) {
    return false;
  }
  // Decoded into a local, so `*out` keeps its old value unless the entire entry was read.
  interp::ModuleDesc desc;
  reader.module(desc);
  if (!reader.done()) return false;
  *out = std::move(desc);
  return true;
}

// The entry's name: not a proof of anything (the entry holds the module's bytes for that).
std::string entry_name(const Bytes& wasm) {
  return spread_name({kHeader, {reinterpret_cast<const char*>(wasm.data()), wasm.size()}}) + ".interp";
}

}  // namespace

// Returns an empty string on success and an error text otherwise. A stored entry is used if its
// digest, header and module bytes all agree; whatever fails on that way falls through to wabt,
// whose result is then written as the entry. A damaged entry thus costs time but does not make the
// load fail.
std::string loaded_module(const Bytes& wasm, interp::ModuleDesc* out) {
  std::string unused;
  // An empty directory means no cache: the lookup and the write are both skipped, and the reason
  // is not reported.
  std::string directory = cache_directory(&unused);
  std::string name, path;
  FileIdentity identity;
  if (!directory.empty()) {
    name = entry_name(wasm);
    path = directory + "/" + name;
    MappedCacheFile mapped;
    // The last 32 bytes are the SHA-256 digest; a shorter file would make `size() - 32` below wrap
    // around.
    if (mapped.open(path, &identity) && mapped.bytes().size() >= 32) {
      const std::string_view entry = mapped.bytes();
      // The SHA-256 once per entry; after that the entry is known by its identity.
      const bool checked = checked_before(path, identity);
      // In an entry of 1000 bytes the body is the first 968, and the digest starts at offset 968.
      std::string_view body(entry.data(), entry.size() - 32);
      bool sound = checked;
      if (!sound) {
        auto digest = sha256(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        sound = std::memcmp(digest.data(), entry.data() + body.size(), digest.size()) == 0;
      }
      // Entries checked before are still decoded in full: the remembered identity replaces only
      // the digest, not the comparison with `wasm`. An entry is remembered only after both have
      // passed.
      if (sound && decode(body, wasm, out)) {
        if (!checked) remember_checked(path, identity);
        return {};
      }
    }
  }
  *out = interp::ModuleDesc{};
  if (wabt::Failed(read_with_wabt(wasm, out))) return "cannot load the metered module";
  if (!directory.empty()) {
    std::string entry = encode(wasm, *out);
    // Taken before the digest is appended, so that it covers exactly the bytes the lookup hashes.
    auto digest = sha256(reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size());
    entry.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    write_cache_file(directory, name, entry);  // a cache that cannot be written only costs time
  }
  return {};
}

std::size_t modules_read_by_wabt() { return wabt_reads; }

// Goes past the cache: encodes wabt's reading, decodes that and encodes it again. Equal bytes show
// that Writer and Reader agree on the fields Writer knows; a field new to the description has to
// be added to both.
bool loaded_form_round_trips(const Bytes& wasm) {
  interp::ModuleDesc read;
  if (wabt::Failed(read_with_wabt(wasm, &read))) return false;
  std::string first = encode(wasm, read);
  interp::ModuleDesc decoded;
  return decode(first, wasm, &decoded) && encode(wasm, decoded) == first;
}

}  // namespace tarvik::sandbox
