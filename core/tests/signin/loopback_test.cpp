// The loopback listener driven by a raw TCP client: which requests end the
// wait with their code, which get the wrong-request page while the listener
// keeps waiting, and which connections are closed without a word.
#include <future>
#include <regex>

#include "base/src/task.hpp"
#include "core/src/loopback.hpp"
#include "core/src/pkce.hpp"
#include "support.hpp"

namespace tesk::signin_test {
namespace {

// Holds characters that a query carries unescaped, so the tests can splice it into a target as it
// stands.
const std::string state = "Aa0-_Aa0-_Aa0-_Aa0-_Aa0-_Aa0-_Aa0-_Aa0-_abc";  // 43 characters

using WaitResult = std::expected<Callback, loopback::Error>;

// One running listener: its port, the task that runs it and the future of its outcome. `result` is
// taken from `promise` by a default initializer, so `promise` has to stay declared before it.
struct Listening {
  std::uint16_t port = 0;
  std::shared_ptr<std::promise<WaitResult>> promise = std::make_shared<std::promise<WaitResult>>();
  std::future<WaitResult> result = promise->get_future();
  Task<void> task;

  // With the default of 0 ms this is a poll that does not block. Call it before `result.get()`,
  // which leaves the future without a state to wait on.
  bool ended(std::chrono::milliseconds within = 0ms) { return result.wait_for(within) == std::future_status::ready; }
};

class LoopbackTest : public ::testing::Test {
 protected:
  // Runs before `runtime_` itself is destroyed, and after the locals of the test body, each
  // `Listening` among them, are gone.
  ~LoopbackTest() override { runtime_.stop(); }

  // Binds to completion first, so that the port is known before the wait is spawned and a test can
  // connect as soon as this returns.
  std::unique_ptr<Listening> listen(std::chrono::milliseconds head_timeout = 2s) {
    auto listening = std::make_unique<Listening>();
    auto bound = runtime_.block_on([]() -> Async<std::optional<Loopback>> {
      auto b = co_await Loopback::bind();
      if (!b) co_return std::nullopt;
      co_return std::move(*b);
    }());
    EXPECT_TRUE(bound.has_value());
    // Read here because the next statement moves the listener into the coroutine.
    listening->port = bound->port();
    // The lambda captures nothing and takes all it needs as parameters: those are kept in the
    // coroutine's frame, while captures would die with the temporary closure at the end of this
    // statement. The shared promise likewise stays alive for as long as the coroutine holds it.
    listening->task = spawn(runtime_.executor(),
                            [](Loopback l, std::string s, std::chrono::milliseconds t,
                               std::shared_ptr<std::promise<WaitResult>> p) -> Async<void> {
                              auto r = co_await l.wait_with(std::move(s), t);
                              p->set_value(std::move(r));
                            }(std::move(*bound), state, head_timeout, listening->promise));
    return listening;
  }

  // The code with which a listener accepts this request, or nothing when the
  // request was answered or dropped instead.
  std::optional<std::string> accepted(const std::string& request) {
    // A new listener for each request, since an accepted one ends the wait.
    auto l = listen();
    int fd = connect_to(l->port);
    send_all(fd, request);
    std::optional<std::string> code;
    // A request that does not end the wait costs the full 5 s here before the empty result is
    // returned.
    if (l->ended(5s)) {
      auto r = l->result.get();
      if (r) code = r->code();
    }
    ::close(fd);
    return code;
  }

  Runtime runtime_{2};
};

// The target and version go in verbatim, with no escaping, so a caller can pass malformed ones.
// The closing blank line completes the head.
std::string get(const std::string& target, const std::string& version = "HTTP/1.1") {
  return "GET " + target + " " + version + "\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
}
std::string callback(const std::string& query) { return get("/callback?" + query); }

// The listener still waits, and a valid callback on a new connection ends it.
void expect_still_waiting(Listening& l, const std::string& code) {
  // Catches a wait that an earlier connection has already ended; without it, the check after the
  // send would pass for the wrong reason. The valid callback then uses the listener up, so this
  // helper belongs at the end of a test.
  EXPECT_FALSE(l.ended());
  int fd = connect_to(l.port);
  send_all(fd, callback("code=" + code + "&state=" + state));
  EXPECT_TRUE(l.ended(5s));
  ::close(fd);
}

TEST_F(LoopbackTest, ValidCallbacksEndTheWaitWithTheirDecodedCode) {
  struct Case {
    const char* what;
    std::string request;
    std::string code;
  };
  // The longest code allowed; the next test sends 513 characters and expects a refusal.
  const std::string long_code(512, 'x');
  const Case cases[] = {
      {"HTTP/1.1", callback("code=ab-_9Z&state=" + state), "ab-_9Z"},
      {"HTTP/1.0", get("/callback?code=ab-_9Z&state=" + state, "HTTP/1.0"), "ab-_9Z"},
      {"state first, other pairs ignored", callback("x=1&state=" + state + "&scope=a+b&code=c0de"), "c0de"},
      {"a 512-character code", callback("code=" + long_code + "&state=" + state), long_code},
      {"a percent-encoded hyphen", callback("code=ab%2Dcd&state=" + state), "ab-cd"},
      {"a single-dot segment", get("/./callback?code=abc&state=" + state), "abc"},
      {"a body after the head", callback("code=abc&state=" + state) + "code=zzz&state=nope", "abc"},
  };
  // The comparison is with the decoded code: `ab%2Dcd` must come out as `ab-cd`. For the request
  // with a body, `abc` shows that the pairs after the blank line were not read as a second code
  // and state.
  for (const auto& c : cases) EXPECT_EQ(accepted(c.request), std::optional<std::string>(c.code)) << c.what;
}

TEST_F(LoopbackTest, WrongRequestsGetTheWrongRequestPageAndTheListenerKeepsWaiting) {
  auto other_state = state;
  // Same length and alphabet as the real state, differing in the last character alone (`abd` for
  // `abc`), so a comparison of a prefix or of the length would not pass.
  other_state.back() = 'd';
  const std::string requests[] = {
      get("/callback?code=abc&state=" + state, "HTTP/2"),
      "POST /callback?code=abc&state=" + state + " HTTP/1.1\r\n\r\n",
      get("/favicon.ico"),
      get("/callback/?code=abc&state=" + state),
      get("/callback.html?code=abc&state=" + state),
      callback("code=abc&code=abc&state=" + state),
      callback("code=abc&state=" + state + "&state=" + state),
      callback("code=abc&state=" + other_state),
      callback("code=abc"),
      callback("state=" + state),
      callback("code=" + std::string(513, 'x') + "&state=" + state),
      callback("code=ab.c&state=" + state),
      callback("code=abc%3D&state=" + state),
      callback("code=ab+c&state=" + state),
      "GET  /callback?code=abc&state=" + state + " HTTP/1.1\r\n\r\n",
      "GET /callback?code=abc&state=" + state + " HTTP/1.1 \r\n\r\n",
      "\r\n\r\n",
  };
  // One listener takes the whole table, so each row also shows that the rows before it left the
  // wait running. Repeated pairs are refused even when their values agree, and codes are judged
  // after decoding: `abc%3D` becomes `abc=` and `ab+c` becomes `ab c`, both outside the alphabet.
  auto l = listen();
  for (const auto& request : requests) {
    const std::string answer = round_trip(l->port, request);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << request;
    EXPECT_TRUE(answer.ends_with(loopback::wrong_request_page)) << request;
    EXPECT_FALSE(l->ended()) << request;
  }
  // Still waiting: a valid request on a new connection is accepted.
  int fd = connect_to(l->port);
  send_all(fd, callback("code=fine&state=" + state));
  // Fatal on failure, because `get()` below would block without limit on a wait that has not
  // ended.
  ASSERT_TRUE(l->ended(5s));
  auto r = l->result.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code(), "fine");
  ::close(fd);
}

TEST_F(LoopbackTest, BrokenConnectionsAreClosedWithoutAWordAndTheNextIsServed) {
  // A short head time-out, so that the silent connection is dropped long before the 10 s receive
  // time-out of the client socket.
  auto l = listen(300ms);
  {  // silent past the head time-out
    int fd = connect_to(l->port);
    // `read_all` gives an empty string for a close, a reset and its own time-out alike, so this
    // checks that nothing was written. `next_from` below tells these apart.
    EXPECT_EQ(read_all(fd), "");
    ::close(fd);
  }
  {  // 8193 bytes without a blank line, in pieces of 1024
    int fd = connect_to(l->port);
    std::string flood(8193, 'a');
    // Eight full pieces and a last one of a single byte, the one that goes past 8192.
    for (std::size_t i = 0; i < flood.size(); i += 1024) send_all(fd, std::string_view(flood).substr(i, 1024));
    EXPECT_EQ(read_all(fd), "");
    ::close(fd);
  }
  {  // a head that is not UTF-8
    // The byte 0xff occurs nowhere in valid UTF-8. The space after it also ends the hex escape,
    // which would otherwise take in any hex digits that followed.
    EXPECT_EQ(round_trip(l->port, "GET /callback?code=abc&state=\xff HTTP/1.1\r\n\r\n"), "");
  }
  {  // the peer stops sending before the head is complete
    int fd = connect_to(l->port);
    // The request line is complete and valid, but the blank line is missing, so its code must not
    // be accepted. Shutting down the sending side alone leaves the socket able to read what the
    // listener does.
    send_all(fd, "GET /callback?code=abc&state=" + state + " HTTP/1.1\r\n");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd), "");
    ::close(fd);
  }
  expect_still_waiting(*l, "next");
}

// What the peer does next: "closed" (an orderly close or a reset, with
// nothing written), "silent" when the socket's 10 s receive time-out passed
// first, else the bytes it wrote.
std::string next_from(int fd) {
  char buf[4096];
  const auto n = ::recv(fd, buf, sizeof buf, 0);
  // A reset counts as closed because TCP may send one when a socket is closed with received bytes
  // still unread, as can happen when a flood is cut off.
  if (n == 0 || (n < 0 && errno == ECONNRESET)) return "closed";
  if (n < 0) return "silent";
  return std::string(buf, static_cast<std::size_t>(n));
}

TEST_F(LoopbackTest, AHeadPastTheCapIsClosedAtOnceNotAtTheHeadTimeOut) {
  // The head time-out is far off: only the cap can close these.
  auto l = listen(60s);
  // The size is that of the filler alone, so even the smaller head is past the cap by the length
  // of its request line too.
  for (const std::size_t size : {8193, 20000}) {
    SCOPED_TRACE(size);
    int fd = connect_to(l->port);
    send_all(fd, "GET /callback?code=abc&state=" + state + " HTTP/1.1\r\nX-Filler: " + std::string(size, 'a'));
    // Were the cap not applied, the client's 10 s time-out would pass first and give "silent",
    // well before the 60 s of the listener.
    EXPECT_EQ(next_from(fd), "closed");
    ::close(fd);
  }
  // A head just under the cap is still being waited for.
  {
    int fd = connect_to(l->port);
    // 300000 microseconds, or 0.3 s, in place of the 10 s set by `connect_to`, to keep the
    // expected silence short.
    timeval short_wait{0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
    send_all(fd, std::string(8000, 'a'));
    EXPECT_EQ(next_from(fd), "silent");
    ::close(fd);
  }
  expect_still_waiting(*l, "after");
}

TEST_F(LoopbackTest, AHeadCompletedInTheReadThatCrossesTheCapIsStillJudged) {
  // 8 KiB of header lines, then the terminator in the read that passes the cap.
  std::string head = "GET /callback?code=big&state=" + state + " HTTP/1.1\r\n";
  while (head.size() < 8192 + 200) head += "X-Filler: " + std::string(60, 'f') + "\r\n";
  EXPECT_EQ(accepted(head + "\r\n"), std::optional<std::string>("big"));
}

TEST_F(LoopbackTest, TheAnswerCarriesTheSevenHeadersInOrderAndThePageAfterThem) {
  auto l = listen();
  int fd = connect_to(l->port);
  send_all(fd, callback("code=abc&state=" + state));
  ASSERT_TRUE(l->ended(5s));
  auto cb = l->result.get();
  ASSERT_TRUE(cb.has_value());
  // The callback still holds the browser's connection, which gets its page here and not when the
  // wait ends. `false` selects the failure page, yet the status stays 200.
  runtime_.block_on(cb->answer(false));
  const std::string answer = read_all(fd);
  ::close(fd);
  const auto split = answer.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // `split + 2` keeps the line break of the last header, and `split + 4` below skips the blank
  // line to reach the page.
  EXPECT_EQ(answer.substr(0, split + 2),
            "HTTP/1.1 200 OK\r\n"
            "content-type: text/html; charset=utf-8\r\n"
            "content-length: " + std::to_string(loopback::failure_page.size()) + "\r\n"
            "content-security-policy: " + loopback::content_security_policy() + "\r\n"
            "referrer-policy: no-referrer\r\n"
            "cache-control: no-store\r\n"
            "x-content-type-options: nosniff\r\n"
            "connection: close\r\n");
  EXPECT_EQ(answer.substr(split + 4), loopback::failure_page);
}

TEST(LoopbackPages, EachPageCarriesTheSharedStyleWhoseHashThePolicyAllows) {
  struct Page {
    std::string_view html;
    const char* heading;
    const char* paragraph;
  };
  const Page pages[] = {
      {loopback::wrong_request_page, "Este endereço não conclui a entrada no Tesk", "Volte ao Tesk e peça para entrar de novo."},
      {loopback::success_page, "Você entrou no Tesk", "Pode fechar esta aba e voltar ao Tesk."},
      {loopback::failure_page, "A entrada no Tesk não terminou", "Volte ao Tesk para ver o que houve e o que fazer."},
  };
  // Empty for the first page, which sets it; later pages are compared with the one before.
  std::optional<std::string> shared_style;
  for (const auto& page : pages) {
    const std::string html(page.html);
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"pt-BR\">")) << page.heading;
    EXPECT_NE(html.find(std::string("<h1>") + page.heading + "</h1>"), std::string::npos);
    EXPECT_NE(html.find(std::string("<p>") + page.paragraph + "</p>"), std::string::npos);
    EXPECT_NE(html.find("role=\"img\" aria-label=\"Tesk\""), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_TRUE(loopback::is_utf8(html));
    const auto open = html.find("<style>"), close = html.find("</style>");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(html.find("<style", open + 1), std::string::npos) << "one style sheet only";
    // 7 is the length of `<style>`. The hash covers the exact bytes between the tags, so a changed
    // space in one page's style would break the match with the policy.
    const std::string style = html.substr(open + 7, close - open - 7);
    if (shared_style) {
      EXPECT_EQ(style, *shared_style);
    }
    shared_style = style;
    EXPECT_EQ(loopback::content_security_policy(),
              "default-src 'none'; style-src 'sha256-" + sha256_base64(style) + "'");
  }
  // A SHA-256 digest is 32 bytes, which base64 writes as 43 characters and one `=`.
  const std::regex policy("default-src 'none'; style-src 'sha256-[A-Za-z0-9+/]{43}='");
  EXPECT_TRUE(std::regex_match(loopback::content_security_policy(), policy));
}

TEST(LoopbackCodes, TheCodeAlphabetAndLength) {
  EXPECT_TRUE(loopback::is_code("a"));
  EXPECT_TRUE(loopback::is_code("AZaz09-_"));
  EXPECT_TRUE(loopback::is_code(std::string(512, '-')));
  // Just outside the rule on each side: empty, one character too long, and characters beyond
  // letters, digits, `-` and `_`. The last is an accented letter in UTF-8, so letters outside
  // ASCII are refused.
  for (std::string bad : {std::string(), std::string(513, 'a'), std::string("a b"), std::string("a.b"),
                          std::string("a=b"), std::string("a+b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(loopback::is_code(bad)) << bad;
  }
}

}  // namespace
}  // namespace tesk::signin_test
