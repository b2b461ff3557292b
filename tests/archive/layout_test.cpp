// The layout descriptions themselves: every type of the export table and every payload has a
// complete layout (at compile time), and a description names what a reader of the bytes needs:
// fields with their offsets and types, variants with their tags and payloads.
#include <gtest/gtest.h>

#include <tuple>

#include "archive/src/describe.hpp"
#include "core/src/catalogue.hpp"

namespace tarvik::testing {
namespace {

using archive::Option;
using archive::Pair;

#define TARVIK_TYPES(name, Arg, Result, Kind) TARVIK_TYPE(Arg), TARVIK_TYPE(Result),
using ExportTypes = std::tuple<TARVIK_EXPORTS(TARVIK_TYPES) Unit>;
#undef TARVIK_TYPES

template <class T>
constexpr bool complete = std::is_same_v<T, Unit> || (archive::Readable<T> && archive::Writable<T>);
template <class... T>
constexpr bool all_complete(std::tuple<T...>*) {
  return (complete<T> && ...);
}
static_assert(all_complete(static_cast<ExportTypes*>(nullptr)), "every argument and result is read and written");
static_assert(complete<RuntimeUpdate<std::uint64_t>> && complete<RuntimeUpdate<FeeRate>> &&
              complete<RuntimeUpdate<bool>> && complete<RuntimeUpdate<Account>> &&
              complete<OperatorUpdate<std::uint64_t>> && complete<OperatorUpdate<std::uint8_t>> &&
              complete<OperatorUpdate<FeeRate>> && complete<OperatorUpdate<SyncData>> &&
              complete<OperatorUpdate<Provisioner>> && complete<ProvisionerUpdate<Option<std::uint64_t>>> &&
              complete<OperatorLifecycle>);
// The views the module announces through, and its answers by reference, are written only.
static_assert(archive::Writable<RuntimeUpdate<Account, Change<const Account*>>> &&
              archive::Writable<OperatorUpdate<std::uint64_t, const Change<std::uint64_t>*, const Account*>> &&
              archive::Writable<archive::OptionRef<Capacity>>);

// Which layouts write every byte of their image (the writer then skips zeroing it): derived from
// the members, so a gap anywhere (padding, an option's value area, a short variant) rules it out.
static_assert(archive::Layout<Change<std::uint8_t>>::fills_root && archive::Layout<Change<Account>>::fills_root &&
              archive::Layout<Pair<Account, Provisioner>>::fills_root && archive::Layout<Account>::fills_root);
static_assert(!archive::Layout<Change<std::uint64_t>>::fills_root &&
              !archive::Layout<Pair<Account, std::uint64_t>>::fills_root &&
              !archive::Layout<OperatorInfo>::fills_root && !archive::Layout<Option<std::uint8_t>>::fills_root &&
              !archive::Layout<archive::Str>::fills_root);

TEST(Descriptions, NameEveryFieldVariantAndOffset) {
  const std::string u64 = "u64 8/8";
  const std::string fee = "record 16/8 {numerator@0: " + u64 + ", denominator@8: " + u64 + "}";
  const std::string account = "enum 194/1 {Contract=0 {value@1: bytes 32/1}, External=1 {value@1: bytes 193/1}}";
  const std::string small = "u8 1/1";
  struct Case {
    std::string described, expected;
  } cases[] = {
      {render(archive::describe<Account>()), account},
      {render(archive::describe<Feature>()), "enum 1/1 {Maintenance=0, Synchronization=1}"},
      {render(archive::describe<StakeFeeRate>()),
       "enum 24/8 {Deposit=0 {value@8: " + fee + "}, Reward=1 {value@8: " + fee + "}}"},
      {render(archive::describe<OperatorInfo>()),
       "record 64/8 {capacity@0: record 16/8 {current@0: " + u64 + ", maximum@8: " + u64 +
           "}, performance_fee_rate@16: " + fee + ", sync_data@32: record 16/8 {first@0: " + u64 + ", second@8: " +
           u64 + "}, provisioners@48: list 8/4 {element@0: bytes 193/1}, constraint@56: " + small + "}"},
      {render(archive::describe<Pair<Account, std::uint64_t>>()),
       "pair 208/8 {first@0: " + account + ", second@200: " + u64 + "}"},
      {render(archive::describe<Option<std::uint64_t>>()), "option 16/8 {value@8: " + u64 + "}"},
      {render(archive::describe<std::vector<Account>>()), "list 8/4 {element@0: " + account + "}"},
      {render(archive::describe<OperatorUpdate<std::uint8_t>>()),
       "record 220/4 {change@214: enum 3/1 {Inserted=0 {value@1: " + small + "}, Deleted=1 {value@1: " + small +
           "}, Updated=2 {old@1: " + small + ", new@2: " + small +
           "}}, attribute@12: string 8/4, subattribute@0: option 12/4 {value@4: string 8/4}, operator@20: " + account +
           "}"},
      {render(archive::describe<OperatorLifecycle>()).substr(0, 40), "record 264/8 {info@0: record 64/8 {capac"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.described, c.expected);
  // A view describes itself as the payload of values it stands for.
  EXPECT_EQ(render(archive::describe<RuntimeUpdate<Account, Change<const Account*>>>()),
            render(archive::describe<RuntimeUpdate<Account>>()));
}

}  // namespace
}  // namespace tarvik::testing
