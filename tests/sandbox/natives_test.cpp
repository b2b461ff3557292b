// The hub contract: archived string arguments in both forms, and its archived answers, also
// as a wasm caller receives them.
#include <gtest/gtest.h>

#include "sandbox/src/natives.hpp"
#include "tests/sandbox/test_support.hpp"

namespace tarvik::sandbox::testing {
namespace {

const ContractId kHub = contract_id(0xC1);
const ContractId kPool = contract_id(0xC2);
const ContractId kProbe = contract_id(0xC3);

// Inline form: up to 7 bytes of text, zero padded, the length in byte 7.
Bytes inline_string(std::string_view text) {
  Bytes root(8, 0);
  std::copy(text.begin(), text.end(), root.begin());
  root[7] = static_cast<std::uint8_t>(text.size());
  return root;
}

// Out-of-line form: the text first, then the root (u32 length, i32 offset back to the text).
Bytes out_of_line_string(std::string_view text, std::size_t padding = 0) {
  Bytes image = text_bytes(text);
  image.resize(image.size() + padding, 0);
  auto offset = -static_cast<std::int32_t>(image.size());
  return concat(
      {image, u32_bytes(static_cast<std::uint32_t>(text.size())), u32_bytes(static_cast<std::uint32_t>(offset))});
}

struct DecodeCase {
  const char* name;
  Bytes argument;
  std::optional<std::string> text;
};

TEST(ArchivedString, BothFormsDecode) {
  const DecodeCase cases[] = {
      {"empty inline", inline_string(""), ""},
      {"inline", inline_string("pool"), "pool"},
      {"seven bytes inline", inline_string("seventy"), "seventy"},
      {"out of line", out_of_line_string("a longer name"), "a longer name"},
      {"out of line with padding", out_of_line_string("treasury", 8), "treasury"},
      {"the root is the last 8 bytes", concat({Bytes(5, 0xFF), inline_string("pool")}), "pool"},
      {"too short", Bytes(7, 0), std::nullopt},
      {"offset before the start", concat({u32_bytes(4), u32_bytes(static_cast<std::uint32_t>(-4))}), std::nullopt},
      {"length past the end", concat({text_bytes("abcd"), u32_bytes(100), u32_bytes(static_cast<std::uint32_t>(-4))}),
       std::nullopt},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(decode_archived_string(c.argument), c.text) << c.name;
}

class Hub : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_->register_name("pool", kPool);
    ASSERT_EQ(sandbox_.deploy_native(kHub, hub_), "");
  }
  std::shared_ptr<HubContract> hub_ = std::make_shared<HubContract>();
  Sandbox sandbox_;
};

TEST_F(Hub, AnswersRegisteredAndUnknownNames) {
  CallResult found = sandbox_.call(Origin::none(), kHub, "contract", inline_string("pool"));
  ASSERT_EQ(found.outcome, Outcome::Ok);
  EXPECT_EQ(found.data, concat({Bytes{1}, Bytes(kPool.begin(), kPool.end())}));

  CallResult missing = sandbox_.call(Origin::none(), kHub, "contract", out_of_line_string("nobody here"));
  ASSERT_EQ(missing.outcome, Outcome::Ok);
  EXPECT_EQ(missing.data, Bytes(33, 0));
}

TEST_F(Hub, RegisteringAgainReplacesTheId) {
  EXPECT_EQ(sandbox_.call(Origin::none(), kHub, "contract", inline_string("pool")).data,
            concat({Bytes{1}, Bytes(kPool.begin(), kPool.end())}));
  hub_->register_name("pool", kProbe);
  CallResult found = sandbox_.call(Origin::none(), kHub, "contract", inline_string("pool"));
  EXPECT_EQ(found.data, concat({Bytes{1}, Bytes(kProbe.begin(), kProbe.end())}));
}

TEST_F(Hub, RefusesOtherFunctionsAndBadArguments) {
  // After a good argument too (the hub remembers the argument asked last).
  ASSERT_EQ(sandbox_.call(Origin::none(), kHub, "contract", inline_string("pool")).outcome, Outcome::Ok);
  EXPECT_EQ(sandbox_.call(Origin::none(), kHub, "register", inline_string("pool")).outcome, Outcome::DoesNotExist);
  CallResult bad = sandbox_.call(Origin::none(), kHub, "contract", Bytes(3, 0));
  EXPECT_EQ(bad.outcome, Outcome::Panic);
  EXPECT_EQ(as_text(bad.data), "[hub] the argument should be an archived string");
}

TEST_F(Hub, AWasmCallerGetsTheThirtyThreeBytes) {
  deploy_probe(sandbox_, kProbe);
  CallResult result =
      sandbox_.call(Origin::none(), kProbe, "call", call_argument(kHub, "contract", inline_string("pool")));
  ASSERT_EQ(result.outcome, Outcome::Ok);
  Forwarded answer = forwarded(result.data);
  EXPECT_EQ(answer.code, 33);
  EXPECT_EQ(answer.data, concat({Bytes{1}, Bytes(kPool.begin(), kPool.end())}));
}

// The hub answers with bytes it holds (no copy handed over): a native caller gets them as its
// own, and they stay right when the hub answers another name in between.
TEST_F(Hub, ANativeCallerKeepsTheHeldAnswer) {
  class Asker : public NativeContract {
   public:
    NativeAnswer call(NativeHost& host, std::string_view, const Bytes&) override {
      CallResult first = host.call(kHub, "contract", inline_string("pool"), 0);
      CallResult second = host.call(kHub, "contract", inline_string("nobody"), 0);
      NativeAnswer answer;
      answer.data = concat({first.data, second.data});
      return answer;
    }
  };
  ASSERT_EQ(sandbox_.deploy_native(kProbe, std::make_shared<Asker>()), "");
  CallResult result = sandbox_.call(Origin::none(), kProbe, "ask", {});
  ASSERT_EQ(result.outcome, Outcome::Ok);
  EXPECT_EQ(result.data, concat({Bytes{1}, Bytes(kPool.begin(), kPool.end()), Bytes(33, 0)}));
}

}  // namespace
}  // namespace tarvik::sandbox::testing
