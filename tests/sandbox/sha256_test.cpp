// SHA-256 against the standard's test vectors, and the processor's instructions (where there are
// any) against the portable rounds on every length around the block boundaries.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sandbox/src/sandbox.hpp"
#include "sandbox/src/sha256.hpp"

namespace tarvik::sandbox {
namespace {

// Turns a digest into hex text, so that it compares directly with the literals in the table and a
// mismatch prints readably.
std::string hex_of(const std::array<std::uint8_t, 32>& digest) { return to_hex(digest.data(), digest.size()); }

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    std::size_t repeat;
    const char* digest;
  };
  // The third input is 56 bytes long: with the 0x80 byte and the 8-byte length it needs 65 bytes,
  // one more than a block holds, so the padding spills into a second block.
  const Case cases[] = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    std::string all;
    for (std::size_t i = 0; i < c.repeat; ++i) all += c.input;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(all.data());
    EXPECT_EQ(hex_of(sha256(bytes, all.size())), c.digest) << c.input.substr(0, 8) << " x" << c.repeat;
    EXPECT_EQ(hex_of(sha256_portable(bytes, all.size())), c.digest) << c.input.substr(0, 8) << " x" << c.repeat;
  }
}

// The fixed seed gives the same bytes on each run, so a failing length can be repeated. Lengths go
// from 0 to 1200 inclusive, past 18 whole blocks, and the first disagreement ends the test.
TEST(Sha256, EveryLengthAgreesWithThePortableRounds) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(1200);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  for (std::size_t length = 0; length <= data.size(); ++length) {
    ASSERT_EQ(hex_of(sha256(data.data(), length)), hex_of(sha256_portable(data.data(), length))) << length;
  }
}

}  // namespace
}  // namespace tarvik::sandbox
