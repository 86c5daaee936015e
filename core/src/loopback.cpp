/*
 * Turns one browser redirect into a code, over a TCP listener on the IPv4 loopback address. After
 * the port is bound, a loop accepts a connection, reads its request head under a time-out and
 * checks the request line against the expected state. A connection that fails is closed, with or
 * without an error page, and the loop goes on; the one that passes is handed out still open inside
 * a Callback, through which the caller later sends the final page. Network errors are returned or
 * dropped, while cancellation of a socket operation is thrown so that the waiting coroutines
 * unwind.
 */
#include "core/src/loopback.hpp"

#include <array>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/src/task.hpp"
#include "core/src/pkce.hpp"
#include "core/src/url.hpp"

// The pages the browser receives from the loopback listener. Constant data:
// the style sheet is one literal shared by all three pages, and the content
// security policy is the hash of exactly that text.

#define TESK_LOOPBACK_STYLE \
":root{color-scheme:light dark;--bg-top:#F5F2E8;--bg-bottom:#ECE5D6;--ink:#1A1208;--ink-soft:#5E5446;" \
"--sheet-fill:rgba(255,255,255,.46);--sheet-edge:rgba(26,18,8,.10);--sheet-rim:rgba(255,255,255,.70);" \
"--sheet-sheen:linear-gradient(135deg,rgba(255,255,255,.55) 0%,rgba(255,255,255,0) 46%);--opaque:#FBF9F4}" \
"@media (prefers-color-scheme:dark){:root{--bg-top:#050506;--bg-bottom:#1C1D21;--ink:#EDF2F6;--ink-soft:#B8BCC0;" \
"--sheet-fill:rgba(28,29,33,.52);--sheet-edge:rgba(237,242,246,.10);--sheet-rim:rgba(237,242,246,.06);" \
"--sheet-sheen:linear-gradient(135deg,rgba(237,242,246,.10) 0%,rgba(237,242,246,0) 46%);--opaque:#111214}" \
".logo .light{display:none}.logo .dark{display:block}}" \
"*{box-sizing:border-box;margin:0}" \
"html{min-height:100%;background:linear-gradient(180deg,var(--bg-top) 0%,var(--bg-bottom) 100%) fixed}" \
"body{min-height:100vh;display:flex;align-items:center;justify-content:center;padding:32px;" \
"font-family:-apple-system,BlinkMacSystemFont,\"SF Pro Text\",\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif;" \
"color:var(--ink);-webkit-font-smoothing:antialiased;text-rendering:optimizeLegibility}" \
"main{width:100%;max-width:432px;display:flex;flex-direction:column;align-items:center;gap:32px;padding:32px}" \
".logo{display:block;width:220px;line-height:0}" \
".logo span{display:block}.logo svg{display:block;width:100%;height:auto}" \
".logo .dark{display:none}" \
".sheet{position:relative;width:100%;padding:32px;border-radius:24px;background:var(--sheet-fill);" \
"-webkit-backdrop-filter:blur(24px) saturate(1.4);backdrop-filter:blur(24px) saturate(1.4);" \
"box-shadow:inset 0 0 0 1px var(--sheet-edge),inset 0 1px 0 0 var(--sheet-rim),0 24px 48px -32px rgba(0,0,0,.35);" \
"overflow:hidden;text-align:center}" \
".sheet::before{content:\"\";position:absolute;inset:0;border-radius:inherit;background:var(--sheet-sheen);" \
"pointer-events:none}" \
".sheet>*{position:relative}" \
"h1{font-size:26px;font-weight:600;line-height:1.25;letter-spacing:-.01em;margin-bottom:12px}" \
"p{font-size:15px;line-height:1.55;color:var(--ink-soft)}" \
"@media (max-width:760px){body{padding:20px 16px}main{padding:0;gap:24px}.logo{width:150px}.sheet{padding:20px}}" \
"@media (prefers-reduced-transparency:reduce){.sheet{background:var(--opaque);-webkit-backdrop-filter:none;" \
"backdrop-filter:none}.sheet::before{display:none}}"

// One drawing of the word mark; GLYPH is the ink of the four letters and ID
// keeps the gradient names of the two drawings apart within one page.
#define TESK_LOOPBACK_MARK(GLYPH, ID) \
"<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 400.50 175.14\" focusable=\"false\">" \
"<defs>" \
"<linearGradient id=\"" ID "-wave-a\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"0\">" \
"<stop offset=\"0\" stop-color=\"#C4880A\" stop-opacity=\"0\"/><stop offset=\".45\" stop-color=\"#C4880A\"/>" \
"<stop offset=\"1\" stop-color=\"#C4880A\" stop-opacity=\"0\"/></linearGradient>" \
"<linearGradient id=\"" ID "-wave-b\" x1=\"1\" y1=\"0\" x2=\"0\" y2=\"0\">" \
"<stop offset=\"0\" stop-color=\"#C4880A\" stop-opacity=\"0\"/><stop offset=\".55\" stop-color=\"#C4880A\" stop-opacity=\".7\"/>" \
"<stop offset=\"1\" stop-color=\"#C4880A\" stop-opacity=\"0\"/></linearGradient>" \
"</defs>" \
"<path fill=\"url(#" ID "-wave-a)\" d=\"M0 150.20C40.10 138.40 80.30 131.90 120.40 134.60C160.60 137.30 200.70 149.10 240.90 151.20" \
"C281.00 153.30 321.20 145.70 361.30 137.10C374.40 134.30 387.50 131.60 400.50 129.50L400.50 136.80C387.50 138.90 374.40 141.60 361.30 144.40" \
"C321.20 153.00 281.00 160.60 240.90 158.50C200.70 156.40 160.60 144.60 120.40 141.90C80.30 139.20 40.10 145.70 0 157.50Z\"/>" \
"<path fill=\"url(#" ID "-wave-b)\" d=\"M12.40 165.30C52.60 156.10 92.70 151.40 132.90 153.80C173.00 156.20 213.20 165.70 253.30 167.10" \
"C293.50 168.50 333.60 161.90 373.80 154.40L388.10 151.80L388.10 156.90L373.80 159.50C333.60 167.00 293.50 173.60 253.30 172.20" \
"C213.20 170.80 173.00 161.30 132.90 158.90C92.70 156.50 52.60 161.20 12.40 170.40Z\"/>" \
"<path fill=\"" GLYPH "\" d=\"M38.20 20.60L60.40 20.60L60.40 44.90L86.10 44.90L86.10 64.30L60.40 64.30L60.40 96.80" \
"C60.40 104.90 64.10 108.70 71.80 108.70C76.20 108.70 80.90 107.60 86.10 105.30L86.10 125.10C79.60 127.90 72.60 129.30 65.20 129.30" \
"C47.10 129.30 38.20 119.90 38.20 101.20L38.20 64.30L22.90 64.30L22.90 44.90L38.20 44.90Z\"/>" \
"<path fill=\"" GLYPH "\" d=\"M140.30 42.70C165.10 42.70 181.80 60.10 181.80 86.20C181.80 88.60 181.70 90.90 181.40 93.10" \
"L120.90 93.10C123.00 103.60 130.80 109.90 142.10 109.90C150.30 109.90 156.80 106.70 161.20 100.60L178.40 111.70" \
"C170.40 123.30 157.60 129.30 141.60 129.30C115.00 129.30 97.60 111.80 97.60 86.10C97.60 60.40 115.40 42.70 140.30 42.70Z" \
"M121.20 77.40L159.50 77.40C158.10 67.40 150.80 61.30 140.50 61.30C130.40 61.30 123.20 67.30 121.20 77.40Z\"/>" \
"<path fill=\"" GLYPH "\" d=\"M230.60 42.70C246.90 42.70 259.10 48.40 266.60 59.40L250.70 70.60C246.30 64.30 239.40 61.00 230.90 61.00" \
"C223.60 61.00 219.30 63.80 219.30 67.90C219.30 72.40 223.90 74.20 235.40 76.50C256.80 80.70 268.90 87.30 268.90 103.50" \
"C268.90 119.30 254.90 129.30 232.80 129.30C214.60 129.30 200.70 122.70 192.90 110.50L209.40 99.50C214.30 107.10 222.40 111.10 232.60 111.10" \
"C241.20 111.10 246.10 108.30 246.10 103.90C246.10 99.10 241.10 97.20 228.60 94.70C208.90 90.80 196.90 84.20 196.90 68.40" \
"C196.90 53.20 210.00 42.70 230.60 42.70Z\"/>" \
"<path fill=\"" GLYPH "\" d=\"M284.10 8.40L306.30 8.40L306.30 80.10L340.20 44.90L367.80 44.90L332.70 80.60L370.90 127.10L343.60 127.10" \
"L317.00 93.90L306.30 104.80L306.30 127.10L284.10 127.10Z\"/>" \
"</svg>"

// HEADING and PARAGRAPH must be string literals, because the page is joined at compile time, and
// they go in as raw HTML without escaping. The style text must touch both style tags: even one
// added newline would change the hashed content, and the browser would refuse the sheet. The
// policy also blocks scripts, external images and style attributes, so the drawings use SVG
// presentation attributes such as fill. Both drawings are in each page, and the sheet hides one
// according to the colour scheme.
#define TESK_LOOPBACK_PAGE(HEADING, PARAGRAPH) \
"<!DOCTYPE html>\n" \
"<html lang=\"pt-BR\">\n" \
"<head>\n" \
"<meta charset=\"utf-8\">\n" \
"<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n" \
"<title>Tesk</title>\n" \
"<style>" TESK_LOOPBACK_STYLE "</style>\n" \
"</head>\n" \
"<body>\n" \
"<main>\n" \
"<span class=\"logo\" role=\"img\" aria-label=\"Tesk\">" \
"<span class=\"light\" aria-hidden=\"true\">" TESK_LOOPBACK_MARK("#1A1208", "light") "</span>" \
"<span class=\"dark\" aria-hidden=\"true\">" TESK_LOOPBACK_MARK("#F5F2E8", "dark") "</span>" \
"</span>\n" \
"<section class=\"sheet\">\n" \
"<h1>" HEADING "</h1>\n" \
"<p>" PARAGRAPH "</p>\n" \
"</section>\n" \
"</main>\n" \
"</body>\n" \
"</html>\n"

namespace tesk {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace loopback {

// Expands the same macro as the pages do, so an edit to the style sheet changes the pages and the
// policy hash together.
const std::string_view page_style = TESK_LOOPBACK_STYLE;
const std::string_view wrong_request_page = TESK_LOOPBACK_PAGE(
    "Este endereço não conclui a entrada no Tesk", "Volte ao Tesk e peça para entrar de novo.");
const std::string_view success_page =
    TESK_LOOPBACK_PAGE("Você entrou no Tesk", "Pode fechar esta aba e voltar ao Tesk.");
const std::string_view failure_page = TESK_LOOPBACK_PAGE(
    "A entrada no Tesk não terminou", "Volte ao Tesk para ver o que houve e o que fazer.");

const std::string& content_security_policy() {
  // A function-local static is initialised on the first call, once even when threads race, and the
  // returned reference stays valid until the program ends.
  static const std::string policy = "default-src 'none'; style-src 'sha256-" + sha256_base64(page_style) + "'";
  return policy;
}

bool is_code(std::string_view text) {
  if (text.empty() || text.size() > 512) return false;
  for (unsigned char c : text) {
    // Explicit ranges keep the locale out of the test, unlike std::isalnum. Bytes of 0x80 and
    // above match no range, so a percent-decoded accent, space or slash makes the whole code
    // invalid.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> callback_code(std::string_view head, std::string_view state) {
  std::string_view line = head;
  // A request without header lines reaches this point with no line feed, since read_head cuts the
  // terminator off; the whole head is then the request line.
  if (auto lf = head.find('\n'); lf != std::string_view::npos) {
    line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splits at each single space and keeps empty pieces, so irregular spacing changes the count.
  // "GET  /callback HTTP/1.1" with two spaces gives four parts, "GET", "", "/callback" and
  // "HTTP/1.1", and is turned down below.
  for (;;) {
    auto space = line.find(' ', start);
    if (space == std::string_view::npos) {
      parts.push_back(line.substr(start));
      break;
    }
    parts.push_back(line.substr(start, space - start));
    start = space + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  const auto method = parts[0], target = parts[1], version = parts[2];
  if (method != "GET") return std::nullopt;
  // The minor version is not looked at: HTTP/1.0 and HTTP/1.1 both pass, HTTP/2 does not.
  if (version.size() < 7 || !version.starts_with("HTTP/1.")) return std::nullopt;
  if (target.empty() || target.front() != '/') return std::nullopt;

  auto parsed = url::parse_request_target(target);
  if (!parsed || parsed->path != "/callback") return std::nullopt;

  // Collects every occurrence instead of keeping the first or last, so that repeats can be
  // detected. Other keys are ignored.
  std::vector<std::string> codes, states;
  for (auto& [key, value] : url::form_parse(parsed->query.value_or(""))) {
    if (key == "code") codes.push_back(std::move(value));
    else if (key == "state") states.push_back(std::move(value));
  }
  // Exactly one of each is required: "code=a&code=b&state=s" is refused rather than resolved by
  // picking a code, and so is a query that lacks either key.
  if (codes.size() != 1 || states.size() != 1) return std::nullopt;
  if (states.front() != state) return std::nullopt;
  if (!is_code(codes.front())) return std::nullopt;
  return std::move(codes.front());
}

// The coroutine keeps a reference to the socket, so the connection must outlive it. Bytes pile up
// in one string across reads, and the outcome has two layers: an error for a failed read, and an
// empty optional for a head that can't be used.
Async<std::expected<std::optional<std::string>, Error>> read_head(Socket& connection) {
  std::string head;
  head.reserve(read_chunk);
  std::array<char, read_chunk> chunk{};
  for (;;) {
    Error error;
    std::size_t n = co_await connection.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    // A cancelled read (a stopped task, an expired time-out) unwinds.
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    // The peer closed before the terminator arrived, so a partly received head is discarded.
    if (error == asio::error::eof) co_return std::optional<std::string>{};
    if (error) co_return std::unexpected(error);
    // Ends the loop when a read brings nothing, so it never turns without progress.
    if (n == 0) co_return std::optional<std::string>{};
    head.append(chunk.data(), n);
    if (head.size() >= 4) {
      // Searches the whole head, not just the new chunk, because the four terminator bytes may be
      // split between two reads.
      if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
        // Drops the terminator and whatever followed it in the same read, such as the start of a
        // body.
        head.resize(end);
        if (!is_utf8(head)) co_return std::optional<std::string>{};
        co_return std::optional<std::string>(std::move(head));
      }
    }
    // Exactly 8192 bytes still allow another read, 8193 do not. As one read adds at most 1024
    // bytes, the string never holds more than 9216.
    if (head.size() > head_cap) co_return std::optional<std::string>{};
  }
}

std::string answer_bytes(std::string_view status, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 512);
  out += "HTTP/1.1 ";
  out += status;
  out += "\r\ncontent-type: text/html; charset=utf-8\r\n";
  // The length counts bytes, not characters: an "ê" in the UTF-8 page counts as two. A wrong
  // figure would make the browser cut the page short or wait for more.
  out += "content-length: " + std::to_string(body.size()) + "\r\n";
  out += "content-security-policy: " + content_security_policy() + "\r\n";
  // The address of the answered page carries the code and state, so the browser is told not to
  // pass it on as a referrer, and the next header tells it not to store the response.
  out += "referrer-policy: no-referrer\r\n";
  out += "cache-control: no-store\r\n";
  out += "x-content-type-options: nosniff\r\n";
  out += "connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

Async<std::expected<void, Error>> respond(Socket& connection, std::string_view status, std::string_view body) {
  // Lives in the coroutine frame until the write completes; the Asio buffer only points at these
  // bytes and does not own them.
  const std::string bytes = answer_bytes(status, body);
  Error error;
  co_await asio::async_write(connection, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error) co_return std::unexpected(error);
  // Closing only the sending side marks the end of the answer for the browser. A failure here is
  // reported as an error even though all the bytes were already written.
  connection.shutdown(tcp::socket::shutdown_send, error);
  if (error) co_return std::unexpected(error);
  co_return std::expected<void, Error>{};
}

}  // namespace loopback

// ---- Callback ----

Callback::Callback(loopback::Socket connection, std::string code)
    : connection_(std::move(connection)), code_(std::move(code)) {}
// Declaring the move operations removes the copy operations, so an accepted connection has a
// single owner.
Callback::Callback(Callback&&) noexcept = default;
Callback& Callback::operator=(Callback&&) noexcept = default;
Callback::~Callback() = default;

// Uses the member socket across the write, so this object must stay alive and in place until the
// coroutine ends. The connection can't be answered again afterwards, as it is closed whether or
// not the write succeeded.
Async<void> Callback::answer(bool success) {
  (void)co_await loopback::respond(connection_, "200 OK", success ? loopback::success_page : loopback::failure_page);
  loopback::Error ignored;
  connection_.close(ignored);
}

// ---- Loopback ----

Loopback::Loopback(tcp::acceptor acceptor, std::uint16_t port) : acceptor_(std::move(acceptor)), port_(port) {}
// A move takes the listening socket along but only copies the port number, so a moved-from object
// still reports its old port while listening to nothing.
Loopback::Loopback(Loopback&&) noexcept = default;
Loopback& Loopback::operator=(Loopback&&) noexcept = default;
Loopback::~Loopback() = default;

Async<std::expected<Loopback, loopback::Error>> Loopback::bind() {
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  loopback::Error error;
  // Port 0 lets the system choose a free port, and the loopback address keeps the listener
  // unreachable from other machines.
  const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  acceptor.open(where.protocol(), error);
  // Each call overwrites the error, so the next step runs only after a success; the first failure
  // is the one returned.
  if (!error) acceptor.bind(where, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return std::unexpected(error);
  // The chosen port is known only after binding; the endpoint requested above still says 0.
  auto bound = acceptor.local_endpoint(error);
  if (error) co_return std::unexpected(error);
  co_return Loopback(std::move(acceptor), bound.port());
}

// Closing cancels a pending accept, which makes a running wait_with throw operation_aborted rather
// than return an error.
void Loopback::close() {
  loopback::Error ignored;
  acceptor_.close(ignored);
}

Async<std::expected<Callback, loopback::Error>> Loopback::wait(std::string state) {
  // Not a coroutine itself: the state is moved into the parameter of wait_with, so nothing refers
  // to this call once it returns.
  return wait_with(std::move(state), loopback::head_timeout);
}

Async<std::expected<Callback, loopback::Error>> Loopback::wait_with(std::string state,
                                                                   std::chrono::steady_clock::duration head_timeout) {
  for (;;) {
    // Each turn needs a fresh, unopened socket for the accept to fill.
    loopback::Socket connection(co_await asio::this_coro::executor);
    loopback::Error error;
    co_await acceptor_.async_accept(connection, asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    // The peer gave up before its connection was accepted, which says nothing about the listener,
    // so the loop carries on.
    if (error == asio::error::connection_reset || error == asio::error::connection_aborted) continue;
    if (error) co_return std::unexpected(error);

    auto reading = with_timeout(loopback::read_head(connection), head_timeout);
    auto head = co_await std::move(reading);
    // The three layers are checked from the outside in: the result of with_timeout, then the read
    // error, then the missing head. The order matters, as each dereference relies on the check
    // before it.
    if (!head || !*head || !**head) {
      loopback::Error ignored;
      connection.close(ignored);
      continue;
    }
    auto code = loopback::callback_code(***head, state);
    if (!code) {
      (void)co_await loopback::respond(connection, "400 Bad Request", loopback::wrong_request_page);
      loopback::Error ignored;
      connection.close(ignored);
      continue;
    }
    // The connection leaves without an answer, so the browser keeps loading until Callback::answer
    // runs. The acceptor stays open; closing it is up to the caller.
    co_return Callback(std::move(connection), std::move(*code));
  }
}

}  // namespace tesk
