/*
 * Turns the arguments of a step into the bytes an export receives. rows() builds the table once
 * from TARVIK_EXPORTS, pairing each name and kind with encode instantiated for its argument type.
 * encode picks a fill overload by that type, archives the value, and then applies the step's noise
 * and prefix. A position in rows() is the index that steps carry, and export_names() keeps the
 * same order.
 */
#include "tests/model/export_rows.hpp"

#include <type_traits>

namespace tarvik::model {
namespace {

using archive::Layout;
using archive::Pair;

// A step's arguments as the decoded form of the export's type, then archived.
void fill(std::uint64_t& v, const Arguments& a) { v = a.value; }
void fill(std::uint8_t& v, const Arguments& a) { v = a.byte; }
void fill(ContractId& v, const Arguments& a) { v = a.id; }
void fill(Account& v, const Arguments& a) { v = a.account; }
void fill(Provisioner& v, const Arguments& a) { v = a.provisioner; }
void fill(SyncData& v, const Arguments& a) { v = a.sync; }
void fill(OperatorInfo& v, const Arguments& a) { v = a.info; }
void fill(StakeFeeRateKind& v, const Arguments& a) { v.tag = a.byte; }
void fill(Feature& v, const Arguments& a) { v.tag = a.byte; }
void fill(OperatorFeeRateKind& v, const Arguments&) { v.tag = OperatorFeeRateKind::Performance; }
void fill(StakeFeeRate& v, const Arguments& a) {
  v.tag = a.byte;
  v.rate = a.rate;
}
void fill(OperatorFeeRate& v, const Arguments& a) {
  v.tag = OperatorFeeRate::Performance;
  v.rate = a.rate;
}
// Both halves read the same step, so a pair of an account and a number takes args.account and
// args.value.
template <class A, class B>
void fill(Pair<A, B>& v, const Arguments& a) {
  fill(v.first, a);
  fill(v.second, a);
}

template <class T>
constexpr bool starts_with_account = std::is_same_v<T, Account>;
template <class B>
constexpr bool starts_with_account<Pair<Account, B>> = true;

template <class T>
Bytes encode(const Step& step) {
  Bytes bytes;
  // An export without an argument gets empty bytes, apart from the prefix added below.
  if constexpr (!std::is_same_v<T, Unit>) {
    T value{};
    fill(value, step.args);
    bytes = archive_value(value).bytes;
    if constexpr (starts_with_account<T>) {
      // A contract's id is 32 bytes; whatever follows it in the argument must be ignored.
      if (step.noise && step.args.account.tag == Account::Contract) {
        // The root is the last part of the archive, so it is found from the end. Its account has
        // the tag at offset 0 and the id at 1 to 32, which leaves 33 to 193 to overwrite.
        std::size_t root = bytes.size() - Layout<T>::size;
        for (std::size_t i = 33; i < 194; ++i) bytes[root + i] = static_cast<std::uint8_t>(0xA5 ^ i);
      }
    }
  }
  // Bytes in front of the root are ignored (the root stays aligned: the prefix is 8-aligned).
  bytes.insert(bytes.begin(), step.prefix, 0xEE);
  return bytes;
}

}  // namespace

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
#define TARVIK_ROW(name, Arg, Result, Kind) {#name, ExportKind::Kind, &encode<TARVIK_TYPE(Arg)>},
      TARVIK_EXPORTS(TARVIK_ROW)
#undef TARVIK_ROW
  };
  return table;
}

// An unknown name yields 0, which is also the index of the first row, so a name must be spelled as
// in the table.
std::uint16_t index_of(const std::string& name) {
  const auto& table = rows();
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].name == name) return static_cast<std::uint16_t>(i);
  return 0;
}
const std::vector<std::string>& export_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Row& row : rows()) out.push_back(row.name);
    return out;
  }();
  return names;
}

}  // namespace tarvik::model
