// The URL rules: the strict origin check, the WHATWG parse of special URLs and
// request targets, form encoding, path segments and the WebSocket scheme.
#include <gtest/gtest.h>

#include "core/src/url.hpp"

namespace {

using tesk::url::Url;

TEST(Origin, AcceptsOnlyTheExactHttpsSerialization) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"https://example.com", true},
      {"https://example.com/", false},  // trailing slash
      {"http://example.com", false},    // not https
      {"https://example.com:443", false},
      {"https://example.com:8443", true},
      {"https://example.com:08443", false},
      {"https://example.com:0", true},
      {"https://example.com:", false},
      {"https://example.com:65536", false},
      {"https://Example.com", false},
      {"HTTPS://example.com", false},
      {"https://example.com/path", false},
      {"https://example.com?q=1", false},
      {"https://example.com#top", false},
      {"https://user@example.com", false},
      {"https://user:pw@example.com", false},
      {"https://127.0.0.1", true},
      {"https://127.0.0.1:8443", true},
      {"https://[::1]", true},
      {"https://[::1]:8443", true},
      {"https://[2001:db8::1]", true},
      {"https://[2001:DB8::1]", false},
      {"https://[0:0:0:0:0:0:0:1]", false},
      {"https://[::ffff:1.2.3.4]", false},  // serialized as hex pieces
      {"https://123", false},               // the IPv4 address 0.0.0.123
      {"https://0x7f.0.0.1", false},
      {"https://127.0.0.01", false},
      {"https://1.2.3.4.", false},
      {"https://256.0.0.1", false},
      {"https://ex%61mple.com", false},
      {"https://exa mple.com", false},
      {" https://example.com", false},
      {"https://example.com\n", false},
      {"https:example.com", false},
      {"https:///example.com", false},
      {"https://", false},
      {"https://sub.example-site.co_x", true},
      {"https://bücher.example", false},
      // Labels in Punycode must decode to a label that needs it.
      {"https://xn--bcher-kva.example", true},
      {"https://www.xn--ls8h.example", true},
      {"https://xn--.example", false},         // nothing to decode
      {"https://xn--abc-.example", false},     // decodes to ASCII only
      {"https://xn---abc.example", false},     // a delimiter with nothing before it
      {"https://xn--ab_c.example", false},     // not a Punycode digit
      {"https://xn--bcher-kv.example", false}, // cut in the middle of a number
      {"https://xn--99999999999.example", false},
      {"https://sub.xn--zz.example", false},
      {"https://axn--zz.example", true},       // only a label that begins with it
      {"", false},
      {"example.com", false},
      {"wss://example.com", false},
  };
  // The checks in this loop are non-fatal, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) {
    auto url = tesk::url::parse_origin(c.text);
    EXPECT_EQ(url.has_value(), c.accepted) << '"' << c.text << '"';
    if (url) {
      // An origin has no path of its own, yet the parsed URL holds "/". That is why href() is one
      // slash longer than the accepted text while origin() equals it.
      EXPECT_EQ(url->path, "/") << c.text;
      EXPECT_EQ(url->origin(), c.text);
      EXPECT_EQ(url->href(), std::string(c.text) + "/");
    }
  }
}

// Unlike the origin check, this parse repairs its input, and href() shows the repaired form. In
// the second row the scheme and host become lowercase, port 443 is dropped as the default, and
// "/a/../b/./c" loses "a" to ".." and then the single dot, which leaves "/b/c".
TEST(Parse, FollowsTheWhatwgRulesForSpecialSchemes) {
  struct Case {
    const char* text;
    const char* href;  // nullptr: does not parse
  } cases[] = {
      {"https://example.com", "https://example.com/"},
      {"HTTPS://EXAMPLE.com:443/a/../b/./c?x=1#f", "https://example.com/b/c?x=1#f"},
      {"http://example.com:80/", "http://example.com/"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"https://ex%61mple.com/", "https://example.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://123/", "http://0.0.0.123/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://a\\b\\c", "http://a/b/c"},
      {"  http://a/ b\t?c d#e f ", "http://a/%20b?c%20d#e%20f"},
      {"http://a/%2e%2E/x/%2e/y", "http://a/x/y"},
      {"http://a/x/..", "http://a/"},
      {"http://a/x/.", "http://a/x/"},
      {"http://a/é", "http://a/%C3%A9"},
      {"http://a/?q='", "http://a/?q=%27"},
      {"wss://h:443/live", "wss://h/live"},
      {"http://u:p@h/", "http://u:p@h/"},
      {"http://h:99999/", nullptr},
      {"http://h:12a/", nullptr},
      {"http:///", nullptr},
      {"http://a b/", nullptr},
      {"http://a%2fb/", nullptr},
      {"http://[::1/", nullptr},
      {"http://1.2.3.256/", nullptr},
      {"http://0x100000000/", nullptr},
      {"http://0xffffffffffffffffffff/", nullptr},
      {"file:///etc/passwd", nullptr},
      {"mailto:a@b", nullptr},
      {"1http://a/", nullptr},
  };
  for (const auto& c : cases) {
    auto url = tesk::url::parse(c.text);
    if (c.href == nullptr) {
      // The message is built only when a text parsed against expectation, and it then shows what
      // the text was taken for.
      EXPECT_FALSE(url) << c.text << " -> " << (url ? url->href() : "");
    } else {
      // Fatal, because the next line dereferences the result.
      ASSERT_TRUE(url) << c.text;
      EXPECT_EQ(url->href(), c.href) << c.text;
    }
  }
}

// A request target is only a path and an optional query, so a leading "//" does not start a host:
// "//evil.example/callback" stays a path. Since escapes are kept, "/%63allback" does not compare
// equal to "/callback", although "/./callback" does once its dot segment is resolved.
TEST(RequestTarget, ResolvesDotSegmentsAndKeepsEscapes) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;  // nullptr: none
  } cases[] = {
      {"/callback?code=a&state=b", "/callback", "code=a&state=b"},
      {"/./callback", "/callback", nullptr},
      {"/x/../callback", "/callback", nullptr},
      {"/callback/", "/callback/", nullptr},
      {"/callback.html", "/callback.html", nullptr},
      {"/%63allback", "/%63allback", nullptr},  // escapes are not decoded
      {"/callback#frag", "/callback", nullptr},
      {"/callback?", "/callback", ""},
      {"//evil.example/callback", "//evil.example/callback", nullptr},
      {"/call back", "/call%20back", nullptr},
  };
  for (const auto& c : cases) {
    auto url = tesk::url::parse_request_target(c.target);
    ASSERT_TRUE(url) << c.target;
    // The host is the same for every row, whatever the target holds.
    EXPECT_EQ(url->host, "127.0.0.1");
    EXPECT_EQ(url->path, c.path) << c.target;
    // A bare "?" gives a query that is present and empty, which differs from no query at all.
    // Presence is therefore checked apart from the text.
    EXPECT_EQ(url->query.has_value(), c.query != nullptr) << c.target;
    // Both sides are tested, so a row that failed the presence check above dereferences neither a
    // null pointer nor an empty optional.
    if (c.query && url->query) {
      EXPECT_EQ(*url->query, c.query) << c.target;
    }
  }
}

TEST(Form, EncodesAsTheSignInPageAddressNeeds) {
  // Colons and slashes are escaped too, so a whole address fits into one query value.
  EXPECT_EQ(tesk::url::form_encode("http://127.0.0.1:49152/callback"), "http%3A%2F%2F127.0.0.1%3A49152%2Fcallback");
  // A space becomes "+", and of the punctuation here only "*", "-", "." and "_" stay as they are.
  // Path segments differ: there a space becomes "%20".
  EXPECT_EQ(tesk::url::form_encode("a b*-._~!'()"), "a+b*-._%7E%21%27%28%29");
  // Escaping works on UTF-8 bytes, so the one letter "é" gives two escapes, C3 and A9.
  EXPECT_EQ(tesk::url::form_encode("é&="), "%C3%A9%26%3D");
  auto origin = tesk::url::parse_origin("https://entrar.example").value();
  // The pairs keep the order given, and each value is encoded as form_encode does it, so the
  // address comes out exactly as on the first line of this test.
  auto page = tesk::url::with_query(origin, {{"redirect_uri", "http://127.0.0.1:49152/callback"},
                                             {"state", "abc-_"},
                                             {"code_challenge_method", "S256"}});
  EXPECT_EQ(page.href(),
            "https://entrar.example/?redirect_uri=http%3A%2F%2F127.0.0.1%3A49152%2Fcallback&state=abc-_&"
            "code_challenge_method=S256");
}

TEST(Form, ParsesPairsInOrder) {
  using P = tesk::url::Pairs;
  // "+" has to become a space before the escapes are decoded: "a%2Bb+c" then gives "a+b c",
  // whereas the other order would lose the real plus. The empty piece between "&&" gives no pair,
  // a repeated name is kept as a second pair, and "code=" and "flag" both end with an empty value.
  EXPECT_EQ(tesk::url::form_parse("code=a%2Bb+c&state=x&&code=&flag"),
            (P{{"code", "a+b c"}, {"state", "x"}, {"code", ""}, {"flag", ""}}));
  // "%zz" and the cut "%4" are not whole escapes and stay as written instead of failing the parse.
  EXPECT_EQ(tesk::url::form_parse("a=%zz%4&b=%41"), (P{{"a", "%zz%4"}, {"b", "A"}}));
  EXPECT_EQ(tesk::url::form_parse(""), P{});
  // Only the first "=" separates name from value.
  EXPECT_EQ(tesk::url::form_parse("k=v=w"), (P{{"k", "v=w"}}));
}

TEST(PathSegments, EachSegmentStaysOneAndDotFormsAreRefused) {
  auto origin = tesk::url::parse("https://api.example:8443/old/path").value();
  // The segments replace the old path instead of extending it. Each is escaped on its own, so
  // "a/b" becomes "a%2Fb" and cannot turn into two segments, and the "%" of "50%" becomes "%25".
  auto url = tesk::url::with_path_segments(origin, {"organizations", "a/b", "50%", "x y", "ç", "q?#"});
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://api.example:8443/organizations/a%2Fb/50%25/x%20y/%C3%A7/q%3F%23");
  // An empty list gives the root path, not the old one.
  EXPECT_EQ(tesk::url::with_path_segments(origin, {})->href(), "https://api.example:8443/");
  // The parser takes "%2e" in either case for a dot, so the escaped spellings are refused along
  // with the plain ones.
  for (const char* bad : {"", ".", "..", "%2e", "%2E", ".%2e", "%2e.", "%2E%2e"}) {
    EXPECT_FALSE(tesk::url::encode_path_segment(bad)) << bad;
    // One bad segment refuses the whole URL, even after a good one.
    EXPECT_FALSE(tesk::url::with_path_segments(origin, {"sessions", bad})) << bad;
  }
  // Three dots have no special meaning in a path and pass unchanged.
  EXPECT_EQ(tesk::url::encode_path_segment("...").value(), "...");
  // The parser reads a backslash as a slash in these schemes, so it must be escaped to stay inside
  // its segment.
  EXPECT_EQ(tesk::url::encode_path_segment("a\\b").value(), "a%5Cb");
}

TEST(WebSocketScheme, HttpsBecomesWssAndNothingElseChanges) {
  auto https = tesk::url::parse("https://api.example:8443/organizations/o/sessions/live?x=1").value();
  EXPECT_EQ(tesk::url::websocket_url(https)->href(), "wss://api.example:8443/organizations/o/sessions/live?x=1");
  auto http = tesk::url::parse("http://127.0.0.1:9000/live").value();
  EXPECT_EQ(tesk::url::websocket_url(http)->href(), "ws://127.0.0.1:9000/live");
  auto plain = tesk::url::parse("https://api.example/live").value();
  auto wss = tesk::url::websocket_url(plain).value();
  EXPECT_EQ(wss.href(), "wss://api.example/live");
  // No port is written in the address, so this is the default for wss, the same as for https.
  EXPECT_EQ(wss.port_or_default(), 443);
  // "ftp" does parse, so it is the change of scheme that refuses it.
  EXPECT_FALSE(tesk::url::websocket_url(tesk::url::parse("ftp://files.example/").value()));
  // The change cannot be applied twice: a wss address is refused as well.
  EXPECT_FALSE(tesk::url::websocket_url(wss));
}

}  // namespace
