// Archives made at compile time: the image of a runtime update with only its change filled in
// at run time must be the bytes the writer makes of the whole payload, for every attribute the
// catalogue gives each value type (inline and out-of-line names alike).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>

#include "core/src/catalogue.hpp"
#include "tests/archive/archive_test_support.hpp"

namespace tarvik::testing {
namespace {

template <class T, const auto& Attribute>
constexpr RuntimeUpdate<T> kTemplate{{}, Attribute};

// The catalogue's attributes of T that the cases below cover, so that a new one is not missed.
template <class T>
std::set<std::string> catalogued() {
  std::set<std::string> names;
  for (const char* name : Catalogue<RuntimeUpdate<T>>::attributes) names.insert(name);
  return names;
}

template <class T, const auto& Attribute>
void expect_image_matches(const T& before, const T& after, std::set<std::string>& covered) {
  covered.insert(Attribute);
  RuntimeUpdate<T> payload{Change<T>::updated(before, after), Attribute};
  Bytes expected;
  ASSERT_EQ(write_of(payload, expected), "ok") << Attribute;
  Bytes out(archive::kArchiveLength, 0xAA);  // garbage, so bytes the image leaves alone would show
  std::uint32_t length = archive::write_over_image<RuntimeUpdate<T>, kTemplate<T, Attribute>>(out.data(), payload);
  out.resize(length);
  EXPECT_EQ(out, expected) << Attribute;
}

Account account(std::uint8_t tag, std::uint8_t fill) {
  Account a{};
  a.tag = tag;
  std::memset(a.payload, fill, tag == Account::Contract ? sizeof(ContractId) : sizeof(PublicKey));
  return a;
}

TEST(ConstantImage, RuntimeUpdatesMatchTheWriter) {
  std::set<std::string> u64, fee, flag, accounts;
  expect_image_matches<std::uint64_t, attribute::active_stake>(0, ~std::uint64_t{0}, u64);
  expect_image_matches<std::uint64_t, attribute::sync_block_height>(0x0102030405060708, 9, u64);
  expect_image_matches<FeeRate, attribute::stake_deposit_fee_rate>({1, 400}, {~std::uint64_t{0}, 3}, fee);
  expect_image_matches<FeeRate, attribute::stake_reward_fee_rate>({1, 10}, {0, 0}, fee);
  expect_image_matches<bool, attribute::is_maintenance_feature_enabled>(false, true, flag);
  expect_image_matches<bool, attribute::is_synchronization_feature_enabled>(true, false, flag);
  expect_image_matches<Account, attribute::manager>(account(Account::Contract, 0xFF), account(Account::External, 0x5A),
                                                    accounts);
  expect_image_matches<Account, attribute::treasury>(account(Account::External, 0x01), account(Account::Contract, 0xEE),
                                                     accounts);
  EXPECT_EQ(u64, catalogued<std::uint64_t>());
  EXPECT_EQ(fee, catalogued<FeeRate>());
  EXPECT_EQ(flag, catalogued<bool>());
  EXPECT_EQ(accounts, catalogued<Account>());
}

// The module announces through views (values by pointer) filled in over the image of the
// payload of values: the bytes must be the writer's archive of that payload, the image's bytes
// under the values left uncopied included.
template <const auto& Template, class Values, class View>
void expect_view_matches(const Values& payload, const View& view) {
  using ValuesOf = std::remove_cvref_t<decltype(Template)>;
  Bytes expected;
  ASSERT_EQ(write_of(payload, expected), "ok");
  Bytes out(archive::kArchiveLength, 0xAA);
  archive::Layout<View>::emplace_inline_members(archive::copy_image<ValuesOf, Template>(out.data()), view);
  out.resize(archive::ConstantImage<ValuesOf, Template>::length);
  EXPECT_EQ(out, expected);
}

constexpr archive::Option<archive::Str> kNoSubattribute{};
constexpr archive::Option<archive::Str> kCurrent{true, subattribute::current};
template <class T, const auto& Name, const auto& Subattribute>
constexpr OperatorUpdate<T> kOperatorTemplate{{}, Name, Subattribute, {}};
constexpr ProvisionerUpdate<Option<std::uint64_t>> kLiquidationTemplate{{}, attribute::liquidation_block_height, {}};

Provisioner provisioner(std::uint8_t fill) {
  Provisioner p{};
  std::memset(p.key.bytes, fill, sizeof p.key.bytes);
  return p;
}

TEST(ConstantImage, ViewsMatchThePayloadsOfValues) {
  const Account contract = account(Account::Contract, 0x11), external = account(Account::External, 0x7E);
  expect_view_matches<kTemplate<Account, attribute::manager>>(
      RuntimeUpdate<Account>{Change<Account>::updated(contract, external), attribute::manager},
      RuntimeUpdate<Account, Change<const Account*>>{Change<const Account*>::updated(&contract, &external),
                                                     attribute::manager});
  expect_view_matches<kTemplate<Account, attribute::treasury>>(
      RuntimeUpdate<Account>{Change<Account>::updated(external, contract), attribute::treasury},
      RuntimeUpdate<Account, Change<const Account*>>{Change<const Account*>::updated(&external, &contract),
                                                     attribute::treasury});

  const auto capacity = Change<std::uint64_t>::updated(5, ~std::uint64_t{0});
  expect_view_matches<kOperatorTemplate<std::uint64_t, attribute::capacity, kCurrent>>(
      OperatorUpdate<std::uint64_t>{capacity, attribute::capacity, kCurrent, external},
      OperatorUpdate<std::uint64_t, const Change<std::uint64_t>*, const Account*>{&capacity, attribute::capacity,
                                                                                  kCurrent, &external});
  const auto constraint = Change<std::uint8_t>::updated(0xFF, 1);
  expect_view_matches<kOperatorTemplate<std::uint8_t, attribute::constraint, kNoSubattribute>>(
      OperatorUpdate<std::uint8_t>{constraint, attribute::constraint, kNoSubattribute, contract},
      OperatorUpdate<std::uint8_t, const Change<std::uint8_t>*, const Account*>{&constraint, attribute::constraint,
                                                                                kNoSubattribute, &contract});
  const auto fee = Change<FeeRate>::updated({1, 2}, {~std::uint64_t{0}, 7});
  expect_view_matches<kOperatorTemplate<FeeRate, attribute::performance_fee_rate, kNoSubattribute>>(
      OperatorUpdate<FeeRate>{fee, attribute::performance_fee_rate, kNoSubattribute, external},
      OperatorUpdate<FeeRate, const Change<FeeRate>*, const Account*>{&fee, attribute::performance_fee_rate,
                                                                      kNoSubattribute, &external});
  // An assignment's values by pointer, the second a zero provisioner.
  const Provisioner assigned = provisioner(0xC3), none{};
  for (auto tag : {Change<Provisioner>::Inserted, Change<Provisioner>::Deleted}) {
    expect_view_matches<kOperatorTemplate<Provisioner, attribute::provisioners, kNoSubattribute>>(
        OperatorUpdate<Provisioner>{{tag, assigned, {}}, attribute::provisioners, kNoSubattribute, external},
        OperatorUpdate<Provisioner, Change<const Provisioner*>, const Account*>{
            {tag, &assigned, &none}, attribute::provisioners, kNoSubattribute, &external});
  }

  const Provisioner liquidated = provisioner(0x3C);
  const auto height = Change<Option<std::uint64_t>>::updated({true, 9}, {});
  expect_view_matches<kLiquidationTemplate>(
      ProvisionerUpdate<Option<std::uint64_t>>{height, attribute::liquidation_block_height, liquidated},
      ProvisionerUpdate<Option<std::uint64_t>, const Provisioner*>{height, attribute::liquidation_block_height,
                                                                   &liquidated});
}

// The image itself is the writer's archive of the template: made at compile time.
TEST(ConstantImage, IsTheArchiveOfTheTemplate) {
  using Image = archive::ConstantImage<RuntimeUpdate<std::uint64_t>, kTemplate<std::uint64_t, attribute::active_stake>>;
  static_assert(Image::length == 48);  // 12 bytes of name, padding to 16, the 32-byte root
  Bytes expected;
  ASSERT_EQ(write_of(kTemplate<std::uint64_t, attribute::active_stake>, expected), "ok");
  EXPECT_EQ(Bytes(Image::bytes.begin(), Image::bytes.end()), expected);
}

}  // namespace
}  // namespace tarvik::testing
