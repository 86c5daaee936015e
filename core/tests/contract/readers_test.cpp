// The one UTF-8 check of bytes from outside, and the member readers that the
// service bodies are read with.
#include <gtest/gtest.h>

#include "base/src/json.hpp"
#include "core/src/contract.hpp"
#include "core/src/text_scan.hpp"

namespace tesk {
namespace {

using namespace std::string_literals;

// The overlong, surrogate and past-the-end rows are made of a lead byte followed by continuation
// bytes in the usual 80 to BF range. A check that looked only at that range would pass several of
// them, so the second byte needs narrower limits after E0, ED, F0 and F4.
TEST(Utf8, WellFormedTextPassesAndEveryKindOfMalformedSequenceIsRefused) {
  struct Case {
    std::string bytes;
    bool utf8;
  };
  // The s suffix on the NUL row keeps all three bytes; built from a plain literal, the string
  // would end after "a".
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"a\0b"s, true},                        // NUL is a character
      {"s\xC3\xA3o", true},                   // two bytes
      {"\xE2\x82\xAC", true},                 // three bytes
      {"\xF0\x9F\x8E\xA7", true},             // four bytes
      {"\xEF\xBF\xBF", true},                 // a noncharacter is still UTF-8
      {"\xF4\x8F\xBF\xBF", true},             // U+10FFFF
      {"\x80", false},                        // a stray continuation byte
      {"a\xC3", false},                       // cut short at the end
      {"\xE2\x82", false},
      {"\xC3(", false},                       // the continuation is missing
      {"\xC0\xAF", false},                    // overlong two bytes
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},                // overlong three bytes
      {"\xF0\x8F\xBF\xBF", false},            // overlong four bytes
      {"\xED\xA0\x80", false},                // a surrogate
      {"\xED\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},            // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE2\x82\xAC\xE2\x28\xA1", false},    // good, then a broken second byte
  };
  for (const auto& c : cases) {
    // PrintToString escapes the bytes, so a failing malformed row still prints readably.
    EXPECT_EQ(text_scan::is_utf8(c.bytes), c.utf8) << testing::PrintToString(c.bytes);
  }
}

// A failed required read returns false and leaves the output as it was, so callers can preset a
// default. The optional readers differ: null or an absent key is a success that clears the output.
TEST(MemberReaders, EachReaderTakesOnlyItsKindAndLeavesTheOutputAloneOtherwise) {
  const auto body = nlohmann::json::parse(
      R"({"t":"text","b":true,"u":7,"i":-7,"f":1.5,"n":null,"o":{"t":"in"},"role":"viewer","bad":"ruler"})");
  EXPECT_EQ(*json::member(body, "o"), nlohmann::json::parse(R"({"t":"in"})"));
  EXPECT_EQ(json::member(body, "absent"), nullptr);
  // A body that is not an object has no members, so the lookup gives null and does not throw, even
  // when the string or array element resembles the key.
  EXPECT_EQ(json::member(nlohmann::json::array({1}), "t"), nullptr);
  EXPECT_EQ(json::member(nlohmann::json("t"), "t"), nullptr);
  ASSERT_NE(json::text_member(body, "t"), nullptr);
  EXPECT_EQ(*json::text_member(body, "t"), "text");
  EXPECT_EQ(json::text_member(body, "b"), nullptr);

  // The starting value matters: if a failed read cleared or overwrote the output, "kept" would be
  // lost.
  std::string text = "kept";
  EXPECT_FALSE(json::read_text(body, "b", text));
  EXPECT_FALSE(json::read_text(body, "absent", text));
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(json::read_text(body, "t", text));
  EXPECT_EQ(text, "text");

  bool flag = false;
  EXPECT_FALSE(json::read_bool(body, "u", flag));
  EXPECT_TRUE(json::read_bool(body, "b", flag));
  EXPECT_TRUE(flag);

  std::uint64_t count = 1;
  // A negative number and a fraction are refused, not converted, so -7 cannot wrap to a huge count
  // and 1.5 cannot be cut to 1.
  for (const char* key : {"i", "f", "t", "absent"}) EXPECT_FALSE(json::read_unsigned(body, key, count)) << key;
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(json::read_unsigned(body, "u", count));
  EXPECT_EQ(count, 7u);

  std::optional<std::string> maybe = "kept";
  EXPECT_TRUE(json::read_optional_text(body, "n", maybe));
  EXPECT_EQ(maybe, std::nullopt);
  // Filled again because the null read above emptied it; otherwise the absent key would prove
  // nothing.
  maybe = "kept";
  EXPECT_TRUE(json::read_optional_text(body, "absent", maybe));
  EXPECT_EQ(maybe, std::nullopt);
  EXPECT_TRUE(json::read_optional_text(body, "t", maybe));
  EXPECT_EQ(maybe, "text");
  EXPECT_FALSE(json::read_optional_text(body, "u", maybe));

  // Seller differs from the "viewer" in the body, so an untouched value and a successful read can
  // be told apart.
  contract::Role role = contract::Role::Seller;
  EXPECT_FALSE(contract::read_enum(body, "bad", role));
  EXPECT_FALSE(contract::read_enum(body, "b", role));
  EXPECT_FALSE(contract::read_enum(body, "absent", role));
  EXPECT_EQ(role, contract::Role::Seller);
  EXPECT_TRUE(contract::read_enum(body, "role", role));
  EXPECT_EQ(role, contract::Role::Viewer);
  std::optional<contract::Role> maybe_role = contract::Role::Seller;
  EXPECT_TRUE(contract::read_optional_enum(body, "n", maybe_role));
  EXPECT_EQ(maybe_role, std::nullopt);
  // A present but unknown text is still a failure: optional covers null and absence, not bad
  // values.
  EXPECT_FALSE(contract::read_optional_enum(body, "bad", maybe_role));
  // enum_of drops the reason for a failure and gives an empty optional.
  EXPECT_EQ(contract::enum_of<contract::Role>(nlohmann::json("viewer")), contract::Role::Viewer);
  EXPECT_EQ(contract::enum_of<contract::Role>(nlohmann::json(1)), std::nullopt);

  // ordered_json reads the same way.
  const auto ordered = nlohmann::ordered_json::parse(R"({"t":"text","role":"viewer"})");
  EXPECT_TRUE(json::read_text(ordered, "t", text));
  EXPECT_TRUE(contract::read_enum(ordered, "role", role));
}

// Only key names count: "b" is present although its value is null, and the order of the wanted
// keys does not matter.
TEST(MemberReaders, HasExactlyWantsTheSameKeysNoMoreNoFewer) {
  const auto body = nlohmann::json::parse(R"({"a":1,"b":null})");
  EXPECT_TRUE(json::has_exactly(body, {"a", "b"}));
  EXPECT_TRUE(json::has_exactly(body, {"b", "a"}));
  EXPECT_FALSE(json::has_exactly(body, {"a"}));
  EXPECT_FALSE(json::has_exactly(body, {"a", "b", "c"}));
  // The counts are equal here, so comparing sizes alone would wrongly accept it.
  EXPECT_FALSE(json::has_exactly(body, {"a", "c"}));
  // An array holding the strings "a" and "b" has elements, not keys.
  EXPECT_FALSE(json::has_exactly(nlohmann::json::array({"a", "b"}), {"a", "b"}));
  EXPECT_TRUE(json::has_exactly(nlohmann::json::object(), {}));
}

}  // namespace
}  // namespace tesk
