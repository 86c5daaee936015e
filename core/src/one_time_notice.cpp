#include "core/src/one_time_notice.hpp"

#include <algorithm>
#include <cmath>

#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/task.hpp"
#include "core/src/connect.hpp"

namespace tesk {

namespace {

constexpr std::string_view target = "tesk_lib::one_time_notice";
constexpr std::array<std::string_view, 4> notice_texts{"unverifiable_exclusion", "muted_speech", "small_screen",
                                                       "continue_without_documents"};

std::optional<OneTimeNotice> of_kind(contract::OneTimeNoticeKind kind) {
  switch (kind) {
    case contract::OneTimeNoticeKind::UnverifiableExclusion: return OneTimeNotice::UnverifiableExclusion;
    case contract::OneTimeNoticeKind::MutedSpeech: return OneTimeNotice::MutedSpeech;
    case contract::OneTimeNoticeKind::ContinueWithoutDocuments: return OneTimeNotice::ContinueWithoutDocuments;
  }
  return std::nullopt;
}

std::optional<contract::OneTimeNoticeKind> kind_of(OneTimeNotice notice) {
  switch (notice) {
    case OneTimeNotice::UnverifiableExclusion: return contract::OneTimeNoticeKind::UnverifiableExclusion;
    case OneTimeNotice::MutedSpeech: return contract::OneTimeNoticeKind::MutedSpeech;
    case OneTimeNotice::ContinueWithoutDocuments: return contract::OneTimeNoticeKind::ContinueWithoutDocuments;
    case OneTimeNotice::SmallScreen: return std::nullopt;
  }
  return std::nullopt;
}

NoticeServiceError from_request(const RequestError& e) {
  switch (e.kind) {
    case RequestError::Kind::Unreachable: return NoticeServiceError::Unreachable;
    case RequestError::Kind::Revoked: return NoticeServiceError::Revoked;
    case RequestError::Kind::Refused:
      return e.reason == contract::RefusalReason::ContractVersionOutsideWindow ? NoticeServiceError::OutsideWindow
                                                                               : NoticeServiceError::Failed;
    default: return NoticeServiceError::Failed;
  }
}

// {"one_time_notices": [kind...]}; keys not named are skipped.
std::optional<std::vector<contract::OneTimeNoticeKind>> read_pending_body(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("one_time_notices");
  if (it == parsed->end() || !it->is_array()) return std::nullopt;
  std::vector<contract::OneTimeNoticeKind> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::nullopt;
    auto kind = contract::from_text<contract::OneTimeNoticeKind>(item.get_ref<const std::string&>());
    if (!kind) return std::nullopt;
    out.push_back(*kind);
  }
  return out;
}

}  // namespace

std::string_view to_text(OneTimeNotice notice) { return notice_texts[static_cast<std::size_t>(notice)]; }

std::expected<OneTimeNotice, std::string> read_one_time_notice(std::string_view text) {
  for (std::size_t i = 0; i < notice_texts.size(); ++i) {
    if (notice_texts[i] == text) return static_cast<OneTimeNotice>(i);
  }
  return std::unexpected(contract::unknown_value("OneTimeNotice", text));
}

std::string_view variant_name(NoticeServiceError error) {
  switch (error) {
    case NoticeServiceError::Unreachable: return "Unreachable";
    case NoticeServiceError::OutsideWindow: return "OutsideWindow";
    case NoticeServiceError::Revoked: return "Revoked";
    case NoticeServiceError::Failed: return "Failed";
  }
  return "Failed";
}

bool small_screen(const ScreenSize& screen) {
  if (!std::isfinite(screen.scale) || !(screen.scale > 0)) return false;
  const double width = static_cast<double>(screen.width) / screen.scale;
  const double height = static_cast<double>(screen.height) / screen.scale;
  return width < 1366 || height < 768;
}

// ---------------------------------------------------------------------------

Async<std::expected<std::vector<contract::OneTimeNoticeKind>, NoticeServiceError>> ServiceOneTimeNotices::pending() {
  std::expected<std::vector<contract::OneTimeNoticeKind>, NoticeServiceError> out =
      std::unexpected(NoticeServiceError::Failed);
  nlohmann::json body = nlohmann::json::parse(connect::ConnectDeclaration{}.body());
  rest::Segments route{"one-time-notices"};
  auto sending = organization_.send(std::string("POST"), std::move(route), std::move(body));
  auto answer = co_await std::move(sending);
  if (!answer) {
    out = std::unexpected(from_request(answer.error()));
  } else if (answer->status == 200) {
    auto list = rest::read_json(*answer, read_pending_body);
    if (list) {
      out = std::move(*list);
    } else {
      out = std::unexpected(from_request(list.error()));
    }
  }
  co_return out;
}

Async<std::expected<void, NoticeServiceError>> ServiceOneTimeNotices::dismiss(contract::OneTimeNoticeKind kind) {
  std::expected<void, NoticeServiceError> out = std::unexpected(NoticeServiceError::Failed);
  nlohmann::json body;
  body["one_time_notice"] = std::string(contract::to_text(kind));
  rest::Segments route{"one-time-notices", "dismissals"};
  auto sending = organization_.send(std::string("POST"), std::move(route), std::move(body));
  auto answer = co_await std::move(sending);
  if (!answer) {
    out = std::unexpected(from_request(answer.error()));
  } else if (answer->status == 204) {
    out = {};
  }
  co_return out;
}

// ---------------------------------------------------------------------------

struct OneTimeNoticeController::Shared {
  OneTimeNoticePorts ports;
  std::mutex mutex;
  std::set<OneTimeNotice> dismissed;
};

OneTimeNoticeController::OneTimeNoticeController() : OneTimeNoticeController(OneTimeNoticePorts{}) {}

OneTimeNoticeController::OneTimeNoticeController(OneTimeNoticePorts ports) : shared_(std::make_shared<Shared>()) {
  shared_->ports = std::move(ports);
}

namespace {

using SharedPtr = std::shared_ptr<OneTimeNoticeController::Shared>;

Async<bool> small_screen_pending(SharedPtr s) {
  bool pending = false;
  std::optional<ScreenSize> screen;
  if (s->ports.screen) {
    auto reading = s->ports.screen->screen();
    screen = co_await std::move(reading);
  }
  if (screen && small_screen(*screen)) {
    pending = true;
    if (s->ports.mark) {
      std::optional<std::expected<bool, std::string>> mark;
      try {
        auto job = [mark = s->ports.mark] { return mark->read(); };
        auto op = blocking(std::move(job));
        mark = co_await std::move(op);
      } catch (const std::exception&) {
        mark.reset();
      }
      if (!mark) {
        log::warn(target, "one-time notices: the minimum screen's mark was not read");
      } else if (!*mark) {
        log::warn(target, "one-time notices: the minimum screen's mark was not read: " + mark->error());
      } else {
        pending = !**mark;
      }
    } else {
      log::warn(target, "one-time notices: the minimum screen's mark was not read: the app's local data folder is unknown");
    }
  }
  co_return pending;
}

Async<std::vector<OneTimeNotice>> pending_on(SharedPtr s) {
  const Executor here = co_await boost::asio::this_coro::executor;
  // The two reads run side by side.
  auto checking = spawn(here, small_screen_pending(s));
  std::expected<std::vector<contract::OneTimeNoticeKind>, NoticeServiceError> service =
      std::unexpected(NoticeServiceError::Failed);
  if (s->ports.service) {
    auto asking = s->ports.service->pending();
    service = co_await std::move(asking);
  }
  auto joining = checking.join();
  auto small = co_await std::move(joining);

  std::vector<OneTimeNotice> list;
  if (service) {
    for (auto kind : *service) {
      if (auto notice = of_kind(kind)) list.push_back(*notice);
    }
  } else {
    log::warn(target, "one-time notices: the service's were not read: " + std::string(variant_name(service.error())));
    list.push_back(OneTimeNotice::ContinueWithoutDocuments);
  }
  if (small && *small) list.push_back(OneTimeNotice::SmallScreen);
  {
    std::lock_guard lock(s->mutex);
    std::erase_if(list, [&](OneTimeNotice n) { return s->dismissed.contains(n); });
  }
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  co_return list;
}

Async<void> dismiss_on(SharedPtr s, OneTimeNotice notice) {
  {
    std::lock_guard lock(s->mutex);
    s->dismissed.insert(notice);
  }
  if (notice == OneTimeNotice::SmallScreen) {
    std::optional<std::expected<void, std::string>> written;
    if (s->ports.mark) {
      try {
        auto job = [mark = s->ports.mark] { return mark->write_done(); };
        auto op = blocking(std::move(job));
        written = co_await std::move(op);
      } catch (const std::exception&) {
        written.reset();
      }
    } else {
      written = std::unexpected(std::string("the app's local data folder is unknown"));
    }
    if (!written) {
      log::warn(target, "one-time notices: the minimum screen's mark was not written");
    } else if (!*written) {
      log::warn(target, "one-time notices: the minimum screen's mark was not written: " + written->error());
    }
  } else {
    std::expected<void, NoticeServiceError> kept = std::unexpected(NoticeServiceError::Failed);
    if (s->ports.service) {
      auto dismissing = s->ports.service->dismiss(*kind_of(notice));
      kept = co_await std::move(dismissing);
    }
    if (!kept) {
      log::warn(target, "one-time notices: a dismissal was not kept: " + std::string(variant_name(kept.error())));
    }
  }
}

}  // namespace

Async<std::vector<OneTimeNotice>> OneTimeNoticeController::pending() const { return pending_on(shared_); }

Async<void> OneTimeNoticeController::dismiss(OneTimeNotice notice) const { return dismiss_on(shared_, notice); }

void OneTimeNoticeController::forget_person() const {
  std::lock_guard lock(shared_->mutex);
  std::erase_if(shared_->dismissed, [](OneTimeNotice n) { return n != OneTimeNotice::SmallScreen; });
}

}  // namespace tesk
