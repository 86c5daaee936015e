/*
 * Serves the help page's operations as coroutines over one shared set of ports. Each controller
 * method passes a copy of its shared pointer to a free coroutine, so a call under way keeps the
 * ports alive even when its controller is gone. What cannot be done ends as an empty value,
 * NotOpened or Unavailable, not as an error text. Sending joins the parts: it reads the log's tail
 * first if asked to, then posts the request through the organization controller and turns the
 * answer into an outcome.
 */
#include "core/src/support.hpp"

#include "base/src/log.hpp"
#include "core/src/app_log.hpp"
#include "core/src/url.hpp"

namespace tesk {

namespace {
constexpr std::string_view target = "tesk_lib::support";
}

std::string_view to_text(SupportOutcome outcome) {
  switch (outcome) {
    case SupportOutcome::Sent: return "sent";
    case SupportOutcome::Limited: return "limited";
    case SupportOutcome::Unavailable: return "unavailable";
  }
  // Reached only by a value outside the enumeration, which then reads as the outcome that promises
  // nothing.
  return "unavailable";
}

// The capitalised names go into the log line of `send_on`.
std::string_view variant_name(SupportOutcome outcome) {
  switch (outcome) {
    case SupportOutcome::Sent: return "Sent";
    case SupportOutcome::Limited: return "Limited";
    case SupportOutcome::Unavailable: return "Unavailable";
  }
  return "Unavailable";
}

// Filled once by the constructor and only used after that, so the coroutines share it without a
// lock of their own.
struct SupportController::Shared {
  SupportPorts ports;
};

SupportController::SupportController() : SupportController(SupportPorts{}) {}

SupportController::SupportController(SupportPorts ports) : shared_(std::make_shared<Shared>()) {
  shared_->ports = std::move(ports);
}

namespace {

using SharedPtr = std::shared_ptr<SupportController::Shared>;

Async<std::optional<environment::PageConfig>> page_config_of(SharedPtr s) {
  std::optional<environment::PageConfig> out;
  if (s->ports.sign_in) {
    auto reading = s->ports.sign_in->page_config();
    auto config = co_await std::move(reading);
    if (config) out = std::move(*config);
  }
  co_return out;
}

Async<std::optional<std::string>> contact_on(SharedPtr s) {
  auto reading = page_config_of(s);
  auto config = co_await std::move(reading);
  std::optional<std::string> out;
  if (config) out = config->commercial_contact;
  co_return out;
}

Async<PageOpening> open_help_on(SharedPtr s) {
  auto reading = page_config_of(s);
  auto config = co_await std::move(reading);
  PageOpening out = PageOpening::NotOpened;
  // Three things must be there: the configuration, a site origin in it, and an opener. Without any
  // one of them the answer stays NotOpened.
  if (config && config->site_origin && s->ports.opener) {
    // Changes a copy of the origin. Its own path is replaced and its query and fragment dropped,
    // so an origin with path "/a" and query "x=1" still opens plain "/ajuda".
    url::Url page = *config->site_origin;
    page.path = "/ajuda";
    page.query.reset();
    page.fragment.reset();
    if (s->ports.opener->open(page.href())) out = PageOpening::Opened;
  }
  co_return out;
}

Async<std::optional<std::string>> log_tail_on(SharedPtr s) {
  std::optional<std::string> out;
  if (s->ports.log_folder) {
    try {
      // The job owns a copy of the folder path, as it runs on another thread.
      auto job = [folder = *s->ports.log_folder] { return app_log::support_tail(folder, support_log_limit); };
      auto op = blocking(std::move(job));
      out = co_await std::move(op);
    } catch (const std::exception&) {
      // A failed read costs the log and not the request: `send_on` goes on without a tail.
      out.reset();
    }
  }
  co_return out;
}

Async<SupportOutcome> send_on(SharedPtr s, std::string text, bool include_log, contract::SupportRequestKind kind) {
  const std::string kind_text(contract::to_text(kind));
  SupportOutcome outcome = SupportOutcome::Unavailable;
  const auto organization_id = s->ports.organization.organization_id();
  if (!organization_id) {
    log::info(target, "support request: unavailable outside ready, kind " + kind_text);
  } else {
    std::optional<std::string> tail;
    // A suggestion never carries the log, even when `include_log` is true.
    if (include_log && kind == contract::SupportRequestKind::Problem) {
      auto reading = log_tail_on(s);
      tail = co_await std::move(reading);
    }
    nlohmann::json body;  // keys go out sorted
    // The key is present in every request: null when there is no tail, "" when the log's end was
    // read but is empty.
    body["app_log"] = tail ? nlohmann::json(*tail) : nlohmann::json(nullptr);
    body["app_version"] = s->ports.version;
    body["kind"] = kind_text;
    body["platform"] = std::string(contract::to_text(contract::Platform::Macos));
    body["text"] = std::move(text);
    rest::Segments route{"organizations", *organization_id, "support-requests"};
    auto sending = s->ports.organization.send_with_timeout(std::string("POST"), std::move(route), std::move(body),
                                                           std::chrono::seconds(60));
    auto answer = co_await std::move(sending);
    // Only 204 counts as sent. A failed request or another status, say 200 or 500, leaves the
    // outcome at Unavailable.
    if (answer && answer->status == 204) outcome = SupportOutcome::Sent;
    if (answer && answer->status == 429) outcome = SupportOutcome::Limited;
    const bool included = tail && !tail->empty();
    log::info(target, "support request: " + std::string(variant_name(outcome)) + ", kind " + kind_text +
                          ", log included " + (included ? "true" : "false") + ", " +
                          std::to_string(tail ? tail->size() : 0) + " bytes");
  }
  co_return outcome;
}

}  // namespace

Async<std::optional<std::string>> SupportController::contact() const { return contact_on(shared_); }
Async<PageOpening> SupportController::open_help() const { return open_help_on(shared_); }
Async<std::optional<std::string>> SupportController::log_tail() const { return log_tail_on(shared_); }
Async<SupportOutcome> SupportController::send(std::string text, bool include_log,
                                              contract::SupportRequestKind kind) const {
  return send_on(shared_, std::move(text), include_log, kind);
}

}  // namespace tesk
