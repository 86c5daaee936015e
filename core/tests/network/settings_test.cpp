// The settings document and the small wire records of the service.
#include <gtest/gtest.h>

#include "core/src/connect.hpp"
#include "core/src/environment.hpp"
#include "core/src/service.hpp"

namespace {

using tesk::environment::read_page_config;

// Feeds JSON texts to the readers of the page settings, the token body and the refusal body, and
// checks what they accept. In the settings a bad required member refuses the whole document, while
// a bad optional one is dropped and the rest stands. Unknown members are tolerated by all three
// readers, but repeated keys and trailing content are not where they are tried. The connect
// declaration is tested the other way round, as text that is written.
const char* kGood =
    R"({"serviceOrigin":"https://api.example","organizationPageOrigin":"https://org.example:8443",)"
    R"("apiKey":"AIza-Key_09","siteOrigin":"https://www.example","commercialContact":"5511987654321","extra":[1]})";

TEST(PageConfig, AcceptedDocumentGivesTheRecord) {
  auto config = read_page_config(kGood);
  ASSERT_TRUE(config);
  // href() is the full URL and ends in a slash, although the document has none and is refused if
  // it does. origin() has no slash and keeps the port 8443.
  EXPECT_EQ(config->service_origin.href(), "https://api.example/");
  EXPECT_EQ(config->organization_page_origin.origin(), "https://org.example:8443");
  EXPECT_EQ(config->api_key, "AIza-Key_09");
  ASSERT_TRUE(config->site_origin);
  EXPECT_EQ(config->site_origin->origin(), "https://www.example");
  EXPECT_EQ(config->commercial_contact, "5511987654321");
}

TEST(PageConfig, RefusedDocuments) {
  // Begins with a comma and ends with the closing brace, so a case supplies only the start of the
  // object. The other two required members are then valid, and the fault under test is the only
  // one.
  const char* base_tail = R"(,"organizationPageOrigin":"https://org.example","apiKey":"k"})";
  struct Case {
    const char* name;
    std::string document;
  } cases[] = {
      {"not JSON", "config"},
      {"not an object", R"(["https://api.example"])"},
      {"repeated key",
       R"({"serviceOrigin":"https://api.example","serviceOrigin":"https://b.example")" + std::string(base_tail)},
      {"repeated key deeper", R"({"serviceOrigin":"https://api.example","x":{"a":1,"a":2})" + std::string(base_tail)},
      {"trailing content", std::string(R"({"serviceOrigin":"https://api.example")") + base_tail + " {}"},
      {"missing serviceOrigin", R"({"organizationPageOrigin":"https://org.example","apiKey":"k"})"},
      {"missing organizationPageOrigin", R"({"serviceOrigin":"https://api.example","apiKey":"k"})"},
      {"missing apiKey", R"({"serviceOrigin":"https://api.example","organizationPageOrigin":"https://o.example"})"},
      {"serviceOrigin not a string", R"({"serviceOrigin":null)" + std::string(base_tail)},
      {"apiKey not a string",
       R"({"serviceOrigin":"https://a.example","organizationPageOrigin":"https://o.example","apiKey":7})"},
      {"serviceOrigin with slash", R"({"serviceOrigin":"https://api.example/")" + std::string(base_tail)},
      {"serviceOrigin http", R"({"serviceOrigin":"http://api.example")" + std::string(base_tail)},
      {"organization origin with path",
       R"({"serviceOrigin":"https://a.example","organizationPageOrigin":"https://o.example/x","apiKey":"k"})"},
      {"empty apiKey",
       R"({"serviceOrigin":"https://a.example","organizationPageOrigin":"https://o.example","apiKey":""})"},
      {"apiKey with a dot",
       R"({"serviceOrigin":"https://a.example","organizationPageOrigin":"https://o.example","apiKey":"a.b"})"},
      {"apiKey with a blank",
       R"({"serviceOrigin":"https://a.example","organizationPageOrigin":"https://o.example","apiKey":"a b"})"},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_page_config(c.document)) << c.name;
  // The counterpart to the trailing content case: white space before and after the object is
  // allowed, a second value is not.
  EXPECT_TRUE(read_page_config(std::string(R"( {"serviceOrigin":"https://api.example")") + base_tail + "\n\t "));
}

// A contact is kept when it is a string of 8 to 15 ASCII digits that does not start with 0. So
// 12345678 stays, while 7 or 16 digits, 01234567, a plus sign, a blank, a bare number and
// full-width digits are dropped. A site is kept as a bare origin only; a path such as /help drops
// it.
TEST(PageConfig, UnacceptableOptionalValuesAreDroppedSilently) {
  // The two inputs are raw JSON text, so a case can also supply a number, an array or an object. A
  // null pointer leaves the member out, whereas the text null writes it with that value.
  struct Case {
    const char* site;     // JSON text of "siteOrigin", nullptr: absent
    const char* contact;  // JSON text of "commercialContact", nullptr: absent
    bool site_kept;
    const char* contact_kept;  // nullptr: absent
  } cases[] = {
      {nullptr, nullptr, false, nullptr},
      {"null", "null", false, nullptr},
      {"42", R"("5511987654321")", false, "5511987654321"},
      {R"("https://www.example/help")", R"("12345678")", false, "12345678"},
      {R"("https://www.example")", R"("123456789012345")", true, "123456789012345"},
      {R"("https://www.example")", R"("1234567")", true, nullptr},
      {nullptr, R"("1234567890123456")", false, nullptr},
      {nullptr, R"("01234567")", false, nullptr},
      {nullptr, R"("+5511987654321")", false, nullptr},
      {nullptr, R"("5511 98765432")", false, nullptr},
      {nullptr, "5511987654321", false, nullptr},
      {nullptr, R"(["5511987654321"])", false, nullptr},
      {R"({"a":1})", R"("１２３４５６７８")", false, nullptr},
  };
  for (const auto& c : cases) {
    std::string doc = R"({"serviceOrigin":"https://api.example","organizationPageOrigin":"https://o.example","apiKey":"k")";
    if (c.site) doc += std::string(R"(,"siteOrigin":)") + c.site;
    if (c.contact) doc += std::string(R"(,"commercialContact":)") + c.contact;
    doc += "}";
    auto config = read_page_config(doc);
    // Whatever the optional members hold, the document itself must be accepted.
    ASSERT_TRUE(config) << doc;
    EXPECT_EQ(config->site_origin.has_value(), c.site_kept) << doc;
    EXPECT_EQ(config->commercial_contact.has_value(), c.contact_kept != nullptr) << doc;
    // The check above does not stop the test when it fails, so the value is tested again before it
    // is read.
    if (c.contact_kept && config->commercial_contact) {
      EXPECT_EQ(*config->commercial_contact, c.contact_kept);
    }
  }
}

TEST(ConnectDeclaration, IsWrittenExactly) {
  // The comparison is of exact text, so the order of the members and the absence of blanks count
  // too. Both ways of writing must agree.
  EXPECT_EQ(tesk::connect::ConnectDeclaration{}.body(), R"({"contract_version":6,"platform":"macos"})");
  EXPECT_EQ(tesk::connect::ConnectDeclaration{}.to_json().dump(), R"({"contract_version":6,"platform":"macos"})");
}

TEST(CodeExchangeBodies, TokenAndRefusal) {
  auto token = tesk::service::read_token_body(R"({"token":"custom.jwt.value","other":true})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, "custom.jwt.value");
  EXPECT_FALSE(tesk::service::read_token_body(R"({"token":1})"));
  EXPECT_FALSE(tesk::service::read_token_body(R"({})"));
  // A repeated key refuses the body even though either value alone would do, and so does text
  // after the closing brace.
  EXPECT_FALSE(tesk::service::read_token_body(R"({"token":"a","token":"b"})"));
  EXPECT_FALSE(tesk::service::read_token_body(R"({"token":"a"} x)"));

  auto refusal = tesk::service::read_refusal_body(R"({"reason":"sign_in_revoked","detail":"x"})");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->reason, tesk::contract::RefusalReason::SignInRevoked);
  auto unknown = tesk::service::read_refusal_body(R"({"reason":"no_such_reason"})");
  ASSERT_FALSE(unknown);
  // The error message has to name the unknown reason, so that a log or a caller can show what the
  // service sent.
  EXPECT_NE(unknown.error().message.find("no_such_reason"), std::string::npos);
  EXPECT_FALSE(tesk::service::read_refusal_body(R"({"reason":null})"));
  // Reasons are matched with their exact letter case.
  EXPECT_FALSE(tesk::service::read_refusal_body(R"({"reason":"Sign_In_Revoked"})"));
  EXPECT_FALSE(tesk::service::read_refusal_body(R"("sign_in_revoked")"));
}

}  // namespace
