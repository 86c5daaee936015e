/*
 * Sends HTTP requests with libcurl's multi interface on one thread per client and returns the
 * results to coroutines. send builds a Transfer and suspends; submit has its proxy looked up on
 * the blocking pool, looked_up queues it, and loop prepares it, runs it and gives the result to
 * complete, which posts it to the awaiting executor. The mutex guards the queues and flags shared
 * between threads, while the running map and the curl handles are worked by the transfer thread.
 * Other threads leave their request in a queue or flag and wake that thread.
 */
#include "core/src/network.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <gio/gio.h>

#include "base/src/log.hpp"
#include "base/src/runtime.hpp"
#include "base/src/thread_name.hpp"

namespace tesk::network {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tesk_lib::network";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_tchar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return is_tchar(c); });
}

// A line break in a value would end its header line and start another, and a NUL would cut the
// line short, since prepare passes it on as a C string.
bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Line ends are stripped at the back because on_header receives lines with their CR LF. The
  // blank line that closes a head thus becomes empty.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// A function-local static is initialised once, even when several threads construct clients at the
// same moment. Impl's constructor calls this before it creates its multi handle.
void curl_once() { static CurlGlobal global; }

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
      return HttpErrorKind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpErrorKind::InvalidRequest;
    // Codes without a case of their own count as Transport. finish also uses the kind to decide
    // whether a failure is logged as a connection that did not open.
    default:
      return HttpErrorKind::Transport;
  }
}

}  // namespace

// ---- small public helpers ----

std::string_view address_family_name(AddressFamily family) {
  switch (family) {
    case AddressFamily::Ipv4:
      return "ipv4";
    case AddressFamily::Ipv6:
      return "ipv6";
    case AddressFamily::Unknown:
      break;
  }
  return "unknown";
}

AddressFamily address_family_of(std::string_view address) {
  // inet_pton needs a terminated string, which a view does not promise. The 16-byte buffer fits an
  // IPv6 address, the longer of the two.
  std::string text(address);
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return AddressFamily::Ipv4;
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    // An IPv4 peer can appear in IPv6 form: ten zero bytes, two of 0xff, then its own four. It is
    // counted as Ipv4, the protocol really in use.
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(mapped, mapped + 12, buffer) ? AddressFamily::Ipv4 : AddressFamily::Ipv6;
  }
  return AddressFamily::Unknown;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  auto wanted = lower(name);
  for (const auto& [n, v] : headers) {
    // on_header stores names in lower case, so lowering the wanted one is enough. Of a repeated
    // field, the first value is returned.
    if (n == wanted) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view variant_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidRequest:
      return "InvalidRequest";
    case HttpErrorKind::Timeout:
      return "Timeout";
    case HttpErrorKind::Cancelled:
      return "Cancelled";
    case HttpErrorKind::Connect:
      return "Connect";
    case HttpErrorKind::Tls:
      return "Tls";
    case HttpErrorKind::Transport:
      break;
  }
  return "Transport";
}

std::string variant_name(const HttpError& error) { return std::string(variant_name(error.kind)); }

ProxyLookup direct_proxy_lookup() {
  return [](const std::string&) { return std::string(); };
}

ProxyLookup system_proxy_lookup() {
  return [](const std::string& url) {
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (resolver == nullptr) return std::string();
    GError* error = nullptr;
    gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
    std::string chosen;
    if (proxies != nullptr && proxies[0] != nullptr) {
      std::string_view first(proxies[0]);
      if (first.starts_with("socks://")) {
        chosen = "socks5h://" + std::string(first.substr(8));
      } else if (!first.starts_with("direct://")) {
        chosen = std::string(first);
      }
    }
    // Both calls accept null, so they can run whichever way the look-up ended.
    g_strfreev(proxies);
    g_clear_error(&error);
    return chosen;
  };
}

// ---- the connection layer ----

unsigned __int128 whole_milliseconds(std::chrono::nanoseconds elapsed) {
  // A negative span would turn into a huge number in the unsigned type, so it counts as 0.
  // Otherwise the fraction is cut off: 2,345,999,999 ns is 2 s and 345,999,999 ns, which gives
  // 2000 + 345 = 2345.
  if (elapsed.count() < 0) return 0;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto rest = elapsed - seconds;
  return static_cast<unsigned __int128>(seconds.count()) * 1000u + static_cast<unsigned __int128>(rest.count()) / 1000000u;
}

std::string decimal(unsigned __int128 value) {
  // The loop below would leave 0 as an empty text. Other values come out lowest digit first: 120
  // is built as "021" and then reversed.
  if (value == 0) return "0";
  std::string out;
  while (value > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void log_connection(bool opened, std::chrono::nanoseconds elapsed) {
  auto ms = decimal(whole_milliseconds(elapsed));
  if (opened) {
    tesk::log::info(kTarget, "network: a connection opened in " + ms + " ms");
  } else {
    tesk::log::warn(kTarget, "network: a connection did not open after " + ms + " ms");
  }
}

TimedAttempt::TimedAttempt(Clock::time_point start, bool upload_suppressed)
    : start_(start), suppressed_(upload_suppressed) {}

void TimedAttempt::complete(bool opened, Clock::time_point now) {
  // The first outcome stands, so one attempt gives at most one log line. The guard then applies
  // the setting the attempt was constructed with while that line is written.
  if (completed_) return;
  completed_ = true;
  tesk::log::SuppressUpload guard(suppressed_);
  log_connection(opened, now - start_);
}

// ---- the client ----

namespace {

// The awaiting side's completion handler, kept with a claim on its executor's
// work so that the executor does not run dry while the transfer is under way.
// Once the handler has run, the awaiting side may end and its io_context go
// at once; so the handler first waits until the transfer thread has let go of
// the claim and of every copy of the executor.
struct Completion {
  virtual ~Completion() = default;
  virtual void finish(HttpResult result, asio::cancellation_slot slot) = 0;
};

template <class Handler>
struct CompletionOf final : Completion {
  explicit CompletionOf(Handler h)
      : work(asio::make_work_guard(asio::get_associated_executor(h))), handler(std::move(h)) {}
  void finish(HttpResult result, asio::cancellation_slot slot) override {
    // The count-down comes after the inner block has destroyed the claim and the executor. The
    // handler has to be posted and not run in place: called inline, it would wait here for a
    // count-down that follows it on the same thread.
    auto released = std::make_shared<std::latch>(1);
    {
      auto claim = std::move(work);
      auto executor = claim.get_executor();
      auto run = [handler = std::move(handler), slot, result = std::move(result), released]() mutable {
        released->wait();
        // Removes the CancelTransfer from the slot on the awaiting side's executor, before the
        // coroutine goes on.
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(result));
      };
      asio::post(executor, std::move(run));
    }
    released->count_down();
  }
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  Handler handler;
};

// The curl handle holds pointers into this object: the error text, the request body, the header
// list and the callbacks' user data. The Transfer must therefore neither move nor go while the
// handle is in use, which is why it is passed around by shared_ptr.
struct Transfer {
  std::uint64_t id = 0;
  HttpRequest request;
  // The route the proxy look-up chose, set before the transfer thread sees it.
  std::string proxy;
  HttpResponse response;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  TimedAttempt::Clock::time_point start;
  bool suppressed = false;
  bool proxy_failed = false;
  bool head_done = false;
  bool opened_socket = false;
  bool prereq_seen = false;
  std::optional<TimedAttempt> attempt;
  std::unique_ptr<Completion> completion;
  asio::cancellation_slot slot;

  ~Transfer() {
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.response.body.append(data, size * count);
  // A count other than the one received would make libcurl abort the transfer.
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new head: an interim (1xx) answer's fields are forgotten.
    t.response.headers.clear();
    t.head_done = false;
    auto space = line.find(' ');
    unsigned status = 0;
    if (space != std::string_view::npos) {
      // For "HTTP/1.1 200 OK" the space is at 8, so the digits from 9 on build 2, 20 and 200, and
      // the next space ends the loop.
      for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        status = status * 10 + static_cast<unsigned>(line[i] - '0');
      }
    }
    t.response.status = status;
  } else if (trim(line).empty()) {
    // The blank line after an interim answer such as 103 does not complete the head. Once a final
    // one has, a later failure yields a broken-off response instead of an error.
    if (t.response.status >= 200) {
      t.head_done = true;
      t.response.time_to_head = TimedAttempt::Clock::now() - t.start;
    }
  } else {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      t.response.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
  }
  return size * count;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  // libcurl asks for a socket when it opens a new connection, so the flag stays false for a
  // transfer that reuses a kept one. A failed socket call returns -1, which libcurl takes as a bad
  // socket.
  t.opened_socket = true;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_prereq(void* user, char* primary_ip, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.prereq_seen = true;
  if (primary_ip != nullptr) t.response.family = address_family_of(primary_ip);
  // This runs when the connection is ready and the request has not gone out yet. A reused
  // connection has its family noted but gives no log line. The time is counted from send, so the
  // proxy look-up is part of it.
  if (t.opened_socket && !t.attempt) {
    TimedAttempt attempt(t.start, t.suppressed);
    attempt.complete(true, TimedAttempt::Clock::now());
    t.attempt = attempt;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  HttpClientSettings settings;
  CURLM* multi = nullptr;
  std::mutex mutex;
  bool stopping = false;
  // Once closed, every request ends as Cancelled: the running ones at once,
  // later ones as they come.
  bool closed = false;
  // Tickets for close: a caller waits until closes_done reaches its own number. With callers 1 and
  // 2 waiting, a pass that read 2 sets closes_done to 2 and releases both.
  std::uint64_t close_requests = 0, closes_done = 0;
  std::condition_variable closes;
  // Requests whose proxy is being looked up on the blocking pool; the
  // transfer thread never waits for a look-up.
  std::map<std::uint64_t, std::shared_ptr<Transfer>> looking_up;
  // An accepted transfer goes from looking_up to here and then into the running map, so cancelling
  // has to consider those places.
  std::deque<std::shared_ptr<Transfer>> to_add;
  std::vector<std::uint64_t> to_cancel;
  std::atomic<std::uint64_t> next_id{1};
  std::map<CURL*, std::shared_ptr<Transfer>> running;
  std::thread thread;

  explicit Impl(HttpClientSettings s) : settings(std::move(s)) {
    curl_once();
    if (!settings.proxy) settings.proxy = system_proxy_lookup();
    multi = curl_multi_init();
    // Started last, because loop uses the settings and the multi handle at once.
    thread = std::thread([this] { loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    // The flag is set before the wake-up so that the woken thread sees it. The join lets loop end
    // what is left and take its handles off the multi handle, which may be cleaned up after that.
    curl_multi_wakeup(multi);
    thread.join();
    curl_multi_cleanup(multi);
  }

  // The proxy look-up may block for seconds (a PAC script, auto-detection):
  // it runs on the blocking pool, and the request reaches the transfer
  // thread with its route once the look-up has answered.
  void submit(std::shared_ptr<Transfer> transfer) {
    bool refused = false;
    {
      std::lock_guard lock(mutex);
      refused = stopping || closed;
      // Entered before the pool gets the job. Otherwise a quick look-up could answer first, find
      // no entry in looked_up, and the request would never end.
      if (!refused) looking_up[transfer->id] = transfer;
    }
    if (refused) {
      complete(transfer, std::unexpected(HttpError{HttpErrorKind::Cancelled, "the client is shutting down"}));
      return;
    }
    // The weak pointer lets the client go while a slow look-up is still blocking. An exception
    // leaves proxy unset, which loop turns into a Connect error; the request is not sent without a
    // proxy instead.
    BlockingPool::shared().submit([weak = weak_from_this(), lookup = settings.proxy, transfer] {
      std::optional<std::string> proxy;
      try {
        proxy = lookup(transfer->request.url);
      } catch (...) {
      }
      if (auto impl = weak.lock()) impl->looked_up(transfer, std::move(proxy));
    });
  }

  // A look-up that answered after its request was cancelled or the client
  // closed finds nothing to hand over.
  void looked_up(const std::shared_ptr<Transfer>& transfer, std::optional<std::string> proxy) {
    {
      std::lock_guard lock(mutex);
      if (looking_up.erase(transfer->id) == 0) return;
      transfer->proxy = proxy.value_or(std::string());
      transfer->proxy_failed = !proxy;
      to_add.push_back(transfer);
    }
    curl_multi_wakeup(multi);
  }

  // Ends every running request as Cancelled and refuses later ones; returns
  // once each running request's result was handed to its awaiting executor.
  void close() {
    std::unique_lock lock(mutex);
    closed = true;
    // Not to be called on the transfer thread, which would then wait for its own next pass.
    const std::uint64_t mine = ++close_requests;
    lock.unlock();
    curl_multi_wakeup(multi);
    lock.lock();
    closes.wait(lock, [&] { return closes_done >= mine || stopping; });
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      // The id is merely noted here, and loop finds the transfer. An id whose request has already
      // ended matches nothing and is dropped.
      to_cancel.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  static void complete(const std::shared_ptr<Transfer>& t, HttpResult result) {
    if (!t->completion) return;
    // Taking the completion out means that a second call for the same transfer returns above, so
    // the handler is posted once.
    auto completion = std::move(t->completion);
    completion->finish(std::move(result), t->slot);
  }

  // Sets the easy handle up; an error when the request cannot be sent as given.
  std::optional<HttpError> prepare(Transfer& t) {
    auto& r = t.request;
    if (!is_token(r.method)) return HttpError{HttpErrorKind::InvalidRequest, "bad method"};
    for (const auto& [name, value] : r.headers) {
      if (!is_token(name) || !is_field_value(value)) return HttpError{HttpErrorKind::InvalidRequest, "bad header"};
    }
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return HttpError{HttpErrorKind::Transport, "no transfer handle"};
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text);
    // Keeps libcurl from using signals for its time-outs, which do not go well with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()) != CURLE_OK) {
      return HttpError{HttpErrorKind::InvalidRequest, "bad URL"};
    }
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is returned to the caller as an ordinary response.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (settings.trust.ca_pem) {
      // NOCOPY makes libcurl keep a pointer to the settings' text, which lives as long as this
      // Impl. The null CAPATH below takes the default certificate directory out, leaving the given
      // certificates.
      curl_blob blob{settings.trust.ca_pem->data(), settings.trust.ca_pem->size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    auto timeout = r.timeout.value_or(settings.timeout);
    // libcurl reads 0 as no time-out, so anything below 1 ms is raised to 1. The time starts with
    // the transfer and does not include the proxy look-up.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, timeout.count())));
    // An empty string switches proxies off, including those named in environment variables; with
    // null libcurl would consult these.
    curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());
    // When a kept connection dies before any answer, libcurl sends the
    // request again on a new one by itself, and the caller never learns that
    // the service may have seen it twice. Only GET and HEAD may be repeated
    // that way; every other request gets a connection of its own, so a
    // broken one ends as a transport error and the caller decides.
    if (r.method != "GET" && r.method != "HEAD") curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    // Otherwise a proxy's answer to CONNECT would reach on_header and be taken for the head of the
    // response.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // No Accept-Encoding is sent and the body is not decompressed, so the caller gets the bytes as
    // they came.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);

    if (r.body) {
      // The explicit size lets a body contain NUL bytes. POSTFIELDS does not copy, so the body has
      // to stay in the Transfer. It also implies POST, hence the custom name for other methods.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    bool has_content_type = false;
    for (const auto& [name, value] : r.headers) {
      if (lower(name) == "content-type") has_content_type = true;
      // "Name;" is how the transport sends a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no made-up content type.
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    if (!has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    return std::nullopt;
  }

  void finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
    // on_prereq did not supply an address that could be classified, so the handle is asked for the
    // last one it used.
    if (t->response.family == AddressFamily::Unknown) {
      char* ip = nullptr;
      if (curl_easy_getinfo(t->easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0') {
        t->response.family = address_family_of(ip);
      }
    }
    HttpErrorKind kind = kind_of(code);
    // A connection that could not be opened is the connection layer's to
    // report; one abandoned to the time-out is not an outcome.
    if (code != CURLE_OK && !t->prereq_seen && kind != HttpErrorKind::Timeout &&
        kind != HttpErrorKind::InvalidRequest && !t->attempt) {
      TimedAttempt attempt(t->start, t->suppressed);
      attempt.complete(false, TimedAttempt::Clock::now());
      t->attempt = attempt;
    }
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<unsigned>(status);
      if (!t->head_done) t->response.time_to_head = TimedAttempt::Clock::now() - t->start;
      complete(t, std::move(t->response));
    } else if (t->head_done) {
      // The head is already there, so the caller gets what came: a connection lost after 10 of 100
      // bytes gives a response with those 10 and broke_off set. A time-out after the head ends
      // this way too.
      t->response.broke_off = true;
      complete(t, std::move(t->response));
    } else {
      // The buffer is empty when libcurl had no details to add, and the general text for the code
      // is used.
      complete(t, std::unexpected(HttpError{kind, t->error_text[0] ? t->error_text : curl_easy_strerror(code)}));
    }
  }

  void remove(const std::shared_ptr<Transfer>& t) {
    // The caller must hold a shared_ptr of its own, because the erase drops the map's, and t must
    // not refer to the map's entry.
    curl_multi_remove_handle(multi, t->easy);
    running.erase(t->easy);
  }

  void loop() {
    set_thread_name("tesk-transfer");
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> adding;
      std::vector<std::uint64_t> cancelling;
      std::vector<std::shared_ptr<Transfer>> unrouted;  // cancelled while their proxy was looked up
      bool stop;
      bool closing;
      std::uint64_t closing_upto;
      {
        // The shared state is taken over in one step, and the curl calls and completions below run
        // without the lock, so that submit and cancel are not held up by them.
        std::lock_guard lock(mutex);
        stop = stopping;
        closing = closed;
        closing_upto = close_requests;
        adding.swap(to_add);
        cancelling.swap(to_cancel);
        if (closing || stop) {
          // Look-ups under way are not waited for. Their requests end now, and an answer that
          // comes later finds no entry.
          for (auto& [id, t] : looking_up) unrouted.push_back(t);
          looking_up.clear();
        } else {
          for (auto id : cancelling) {
            if (auto it = looking_up.find(id); it != looking_up.end()) {
              unrouted.push_back(it->second);
              looking_up.erase(it);
            }
          }
        }
      }
      for (auto& t : unrouted) {
        const char* why = stop ? "the client is shutting down" : closing ? "the client is closed" : "cancelled";
        complete(t, std::unexpected(HttpError{HttpErrorKind::Cancelled, why}));
      }
      for (auto& t : adding) {
        if (closing) {
          complete(t, std::unexpected(HttpError{HttpErrorKind::Cancelled, "the client is closed"}));
          continue;
        }
        if (t->proxy_failed) {
          complete(t, std::unexpected(HttpError{HttpErrorKind::Connect, "the proxy look-up failed"}));
          continue;
        }
        if (auto error = prepare(*t)) {
          complete(t, std::unexpected(std::move(*error)));
          continue;
        }
        running[t->easy] = t;
        curl_multi_add_handle(multi, t->easy);
      }
      // Comes after the additions, so that a request cancelled while it waited in to_add is found
      // among the running ones.
      for (auto id : cancelling) {
        auto it = std::find_if(running.begin(), running.end(), [&](const auto& entry) { return entry.second->id == id; });
        if (it != running.end()) {
          auto t = it->second;
          remove(t);
          complete(t, std::unexpected(HttpError{HttpErrorKind::Cancelled, "cancelled"}));
        }
      }
      if (closing && !running.empty()) {
        auto rest = std::move(running);
        // A moved-from map has no guaranteed content, so it is emptied explicitly.
        running.clear();
        for (auto& [easy, t] : rest) {
          curl_multi_remove_handle(multi, easy);
          complete(t, std::unexpected(HttpError{HttpErrorKind::Cancelled, "the client is closed"}));
        }
      }
      if (closing) {
        std::lock_guard lock(mutex);
        // Announced after the running requests were completed above. closing_upto was read
        // together with closed, so a close that arrived since then waits for the next pass.
        if (closes_done < closing_upto) {
          closes_done = closing_upto;
          closes.notify_all();
        }
      }
      if (stop) break;
      int still_running = 0;
      curl_multi_perform(multi, &still_running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto it = running.find(message->easy_handle);
        if (it == running.end()) continue;
        auto t = it->second;
        // Copied before remove, because libcurl's message is no longer valid once its handle has
        // been taken off.
        CURLcode code = message->data.result;
        remove(t);
        finish(t, code);
      }
      // Waits up to a second for socket activity or a wake-up. A wake-up sent while the loop was
      // busy makes the next poll return at once, so newly queued work does not have to wait.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Transfers still running at the stop are completed as well, so that their coroutines do not
    // stay suspended.
    auto rest = std::move(running);
    running.clear();
    for (auto& [easy, t] : rest) {
      curl_multi_remove_handle(multi, easy);
      complete(t, std::unexpected(HttpError{HttpErrorKind::Cancelled, "the client is shutting down"}));
    }
  }
};

namespace {

struct CancelTransfer {
  // Weak, so that a handler left in a cancellation slot does not keep the client and its thread
  // alive.
  std::weak_ptr<HttpClient::Impl> impl;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto strong = impl.lock()) strong->cancel(id);
  }
};

}  // namespace

// Copies share one Impl, and with it the thread and the kept connections, so close on one copy
// closes the others too. The Impl goes when the last copy and the last send under way have let go
// of it.
HttpClient::HttpClient(HttpClientSettings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {}
HttpClient::~HttpClient() = default;
void HttpClient::close() const { impl_->close(); }
HttpClient::HttpClient(const HttpClient&) = default;
HttpClient& HttpClient::operator=(const HttpClient&) = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

namespace {

// The initiation is a named object rather than a lambda in the co_await
// expression: GCC 12 destroys such a lambda's captures twice.
struct StartTransfer {
  std::shared_ptr<HttpClient::Impl> impl;
  std::shared_ptr<Transfer> transfer;

  template <class Handler>
  void operator()(Handler handler) const {
    // Read before the handler is moved into the completion below.
    auto slot = asio::get_associated_cancellation_slot(handler);
    transfer->slot = slot;
    transfer->completion = std::make_unique<CompletionOf<Handler>>(std::move(handler));
    // Installed before submit, since the request may complete right away and the handler then
    // clears the slot; installed later, the entry could be left behind.
    if (slot.is_connected()) slot.template emplace<CancelTransfer>(CancelTransfer{impl, transfer->id});
    impl->submit(transfer);
  }
};

}  // namespace

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) const {
  // The coroutine starts when it is awaited and reads impl_ at that point, so the HttpClient must
  // live until then. Afterwards start, kept in the coroutine's frame, holds the Impl.
  auto transfer = std::make_shared<Transfer>();
  transfer->id = impl_->next_id++;
  transfer->request = std::move(request);
  transfer->start = TimedAttempt::Clock::now();
  // Read here, in the sender's context, and carried along, because the connection is logged on the
  // transfer thread.
  transfer->suppressed = tesk::log::upload_suppressed();
  StartTransfer start{impl_, transfer};
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(start, asio::use_awaitable);
  co_return result;
}

}  // namespace tesk::network
