/*
 * Checks strict JSON parsing and writing, Base64 in its standard and URL forms, and random tokens.
 * Tables of literal inputs drive most of it, holding the accepted spellings next to near misses
 * that must be refused. The token test leans on the URL decoder to show that a token carries 32
 * bytes.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/src/base64.hpp"
#include "base/src/json.hpp"
#include "base/src/random.hpp"

namespace tesk {
namespace {

TEST(StrictJson, RefusesRepeatedKeysTrailingContentAndBadText) {
  struct Case {
    std::string_view text;
    // A "?" means that the text must be refused but the message is not compared; other non-empty
    // values must match the error exactly.
    std::string_view why;  // empty: accepted
  };
  for (auto c : {
           Case{R"({"a":1,"b":2})", ""},
           Case{R"({"a":1,"a":2})", "repeated key \"a\""},
           Case{R"({"a":1,"\u0061":2})", "repeated key \"a\""},
           Case{R"({"x":{"k":1,"k":1}})", "repeated key \"k\""},
           Case{R"([{"k":1},{"k":1}])", ""},  // same key in sibling objects is fine
           Case{R"({"k":{"k":1}})", ""},       // nor in a nested one
           Case{R"({"a":[{"b":{"c":1,"c":2}}]})", "repeated key \"c\""},
           Case{R"({"a":1} )", ""},
           Case{R"({"a":1} x)", "trailing content"},
           Case{R"({"a":1}{})", "trailing content"},
           Case{R"(1 2)", "trailing content"},
           Case{"", "?"},
           Case{"{\"a\":1,}", "?"},
           Case{"// c\n{}", "?"},
           Case{"\"\xff\"", "?"},
           Case{"{'a':1}", "?"},
           // A byte-order mark is text before the value, like any other.
           Case{"\xEF\xBB\xBF{\"a\":1}", "text before the value"},
           Case{"\xEF\xBB\xBF", "text before the value"},
           Case{" \xEF\xBB\xBF{}", "?"},
           Case{"\"\xEF\xBB\xBF\"", ""},  // inside a string it is a character
       }) {
    auto r = json::parse_strict(c.text);
    if (c.why.empty()) {
      // The streamed part runs only when the expectation fails, so error() is not read from a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.text << " -> " << r.error();
    } else {
      // ASSERT leaves the test here if the text was accepted, since the comparison below needs an
      // error to read.
      ASSERT_FALSE(r.has_value()) << c.text;
      if (c.why != "?") {
        EXPECT_EQ(r.error(), c.why) << c.text;
      }
    }
    // Both parsers must agree on what is acceptable; only the order in which they keep keys may
    // differ.
    auto o = json::parse_strict_ordered(c.text);
    EXPECT_EQ(o.has_value(), r.has_value()) << c.text;
  }
}

TEST(StrictJson, RefusesNestingDeeperThan512) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::parse_strict(nested(512)));
  EXPECT_EQ(json::parse_strict(nested(513)).error(), "nested too deeply");
  EXPECT_EQ(json::parse_strict(nested(100000)).error(), "nested too deeply");
  // Objects count towards the limit like arrays. The text is otherwise valid, so depth is the one
  // reason to refuse it.
  std::string objects;
  for (int i = 0; i < 600; ++i) objects += "{\"a\":";
  objects += "1" + std::string(600, '}');
  EXPECT_EQ(json::parse_strict(objects).error(), "nested too deeply");
}

TEST(StrictJson, NumbersKeepTheirKind) {
  // The first two values sit at the very ends of the unsigned and signed 64-bit ranges, where a
  // detour through a double would lose digits.
  auto v = json::parse_strict(R"({"u":18446744073709551615,"i":-9223372036854775808,"f":1.0,"e":1e2,"z":0,"n":-0})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_EQ((*v)["u"].get<std::uint64_t>(), UINT64_MAX);
  // The library's is_number_integer() is also true for unsigned values, so the second half is
  // needed to show a signed one.
  EXPECT_TRUE((*v)["i"].is_number_integer() && !(*v)["i"].is_number_unsigned());
  EXPECT_EQ((*v)["i"].get<std::int64_t>(), INT64_MIN);
  // The spelling decides the kind: 1.0 and 1e2 are whole numbers but stay floating point.
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["e"].is_number_float());
  EXPECT_TRUE((*v)["z"].is_number_unsigned());
  EXPECT_EQ(json::kind_name((*v)["u"]), "unsigned integer");
  // The minus sign alone makes -0 signed, while plain 0 above is unsigned.
  EXPECT_EQ(json::kind_name((*v)["n"]), "integer");
  EXPECT_EQ(json::kind_name((*v)["f"]), "number");
}

TEST(StrictJson, WritesDeclaredOrderOrSortedKeys) {
  // ordered_json keeps the order of insertion, while the plain json type below sorts its keys.
  nlohmann::ordered_json o;
  o["zeta"] = 1;
  o["alpha"] = "é";
  EXPECT_EQ(json::dump_compact(o), "{\"zeta\":1,\"alpha\":\"é\"}");
  nlohmann::json s;
  s["zeta"] = 1;
  s["alpha"] = true;
  EXPECT_EQ(json::dump_compact(s), R"({"alpha":true,"zeta":1})");
  auto back = json::parse_strict_ordered(R"({"b":1,"a":2})");
  ASSERT_TRUE(back);
  EXPECT_EQ(json::dump_compact(*back), R"({"b":1,"a":2})");
  // Invalid UTF-8 handed to the writer does not throw.
  EXPECT_EQ(json::dump_compact(nlohmann::json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view plain, b64, url;
  };
  // One left-over byte gives two characters and "==", two give three characters and "=", and a
  // full group of three needs no padding.
  for (auto c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"}, Case{"foo", "Zm9v", "Zm9v"},
                 Case{"foob", "Zm9vYg==", "Zm9vYg"}, Case{"fooba", "Zm9vYmE=", "Zm9vYmE"},
                 Case{"foobar", "Zm9vYmFy", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64::encode(c.plain), c.b64);
    EXPECT_EQ(base64::decode_to_string(c.b64), std::string(c.plain));
    EXPECT_EQ(base64::encode_url(c.plain), c.url);
    EXPECT_EQ(base64::decode_url_to_string(c.url), std::string(c.plain));
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.plain.data()), c.plain.size());
    // None of these vectors produces '+' or '/', so the padded URL form equals the standard one.
    EXPECT_EQ(base64::encode_url_padded(bytes), c.b64);
    EXPECT_TRUE(base64::decode_url_padded(c.b64));
  }
  // The bits fall into the six-bit groups 62, 63, 62, 63, the two values on which the alphabets
  // differ.
  const std::uint8_t high[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64::encode(high), "+/+/");
  EXPECT_EQ(base64::encode_url(high), "-_-_");
  EXPECT_EQ(base64::decode("+/+/"), base64::Bytes(std::begin(high), std::end(high)));
  EXPECT_EQ(base64::decode_url("-_-_"), base64::Bytes(std::begin(high), std::end(high)));
}

TEST(Base64, RefusesAnythingTheEncoderWouldNotWrite) {
  // "Zh==" and "Zm9=" have the right shape but set bits that the last byte does not use: 'h' is 33
  // where 'g' is 32. Accepting them would give one value several spellings.
  for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm8", "Z===", "====", "Zg==Zg==", "Zm9v\n", " Zm9v",
                               "Zm-v", "Zm_v", "Zm9vY===", "Z=g=", "=Zg=", "Zg=A", "A"}) {
    EXPECT_FALSE(base64::decode(bad)) << bad;
  }
  // Here padding itself is refused, and so is a lone last character, whose six bits cannot fill a
  // byte.
  for (std::string_view bad : {"Zg==", "Zg=", "Zh", "Zm9", "Zm+v", "Zm/v", "A", "Zm9vY", "Zm9v ", "Zm9%"}) {
    EXPECT_FALSE(base64::decode_url(bad)) << bad;
  }
  for (std::string_view bad : {"Zg", "Zm+v", "Zh==", "Zm8"}) {
    EXPECT_FALSE(base64::decode_url_padded(bad)) << bad;
  }
  // 32 bytes: 44 characters with padding; without it the key does not read.
  std::vector<std::uint8_t> key(32, 0x5a);
  auto text = base64::encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(base64::decode(text), key);
  // 32 bytes are ten groups of three and two bytes over, so the 44th character is the single '='
  // that this cut removes.
  EXPECT_FALSE(base64::decode(text.substr(0, 43)));
}

// 32 bytes are 256 bits, which at six bits a character take 43 characters without padding.
TEST(Random, TokenIs43UrlSafeCharactersAndFailsWithTheSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = random_token();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 43u);
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(base64::decode_url(*t)->size(), 32u);
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 50u);
  auto big = random_bytes(1000);  // more than one request's worth
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 1000u);
  // Both functions must report the failure while the switch is on, and the last call shows that it
  // does not outlast the switch.
  testing::fail_entropy(true);
  EXPECT_FALSE(random_token());
  EXPECT_FALSE(random_bytes(1));
  testing::fail_entropy(false);
  EXPECT_TRUE(random_token());
}

}  // namespace
}  // namespace tesk
