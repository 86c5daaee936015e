#include "core/src/app_windows.hpp"

#include "core/src/diagnostics.hpp"

#include <limits>
#include <mutex>

#include "base/src/log.hpp"
#include "core/src/app_log.hpp"
#include "core/src/session_place.hpp"
#include "core/src/shell_commands.hpp"
#include "core/src/framework_error.hpp"

namespace tesk {

namespace {

constexpr std::string_view target = "tesk_lib";

void set_mode(framework::App& app, PlacementMode mode) {
  auto place = app.managed().state<SessionWindowPlace>();
  if (!place) return;
  std::lock_guard lock(place->mutex);
  place->mode = mode;
}

std::mutex report_mutex;
WindowErrorReport& report_hook() {
  static WindowErrorReport hook;
  return hook;
}

}  // namespace

std::uint64_t whole_millis(SessionDuration d) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t extra = d.nanos / 1'000'000;
  if (d.seconds > (max - extra) / 1000) return max;
  return d.seconds * 1000 + extra;
}

Json CardShown::to_json() const {
  return Json{{"cardId", card_id},
              {"column", Json(column)},
              {"suggestionState", Json(suggestion_state)},
              {"suggestion", suggestion ? Json(*suggestion) : Json(nullptr)},
              {"provenance", provenance ? *provenance : Json(nullptr)}};
}

void AppWindows::to_session(std::string_view event, const Json& payload, std::string_view warning) {
  if (auto sent = app_->emit_to("session", event, payload); !sent && !warning.empty()) {
    log::warn(target, std::string(warning) + framework_variant(sent.error()));
  }
}

void AppWindows::show_session(SessionDuration session_time, contract::ColumnTemplate column_template) {
  to_session("core:session-time",
             Json{{"sessionTimeMs", whole_millis(session_time)}, {"columnTemplate", Json(column_template)}},
             "session: the session time did not reach the session window: ");
  set_mode(*app_, PlacementMode::BackToPanel);
  hiding_.present(AppWindow::Session);
}

void AppWindows::show_opening() { hiding_.present(AppWindow::Opening); }

void AppWindows::show_capture_paused() {
  to_session("core:capture-paused", Json(nullptr), "session: the capture paused did not reach the session window: ");
}

void AppWindows::show_session_end(std::optional<contract::SessionCloseReason> close_reason, bool admin) {
  to_session("core:session-end",
             Json{{"close_reason", close_reason ? Json(std::string(contract::to_text(*close_reason))) : Json(nullptr)},
                  {"admin", admin}},
             "session: the end of the session did not reach the session window: ");
  set_mode(*app_, PlacementMode::BackToPanel);
  hiding_.present(AppWindow::Session);
}

void AppWindows::show_history(const Json& session) {
  to_session("core:history", session, "session: the history did not reach the session window: ");
  set_mode(*app_, PlacementMode::TakeOpeningPlace);
  hiding_.present(AppWindow::Session);
}

void AppWindows::ask_to_end() { to_session("core:session-close-requested", Json(nullptr), {}); }

void AppWindows::show_card(const CardShown& card) {
  to_session("core:card", card.to_json(), "session: a card did not reach the session window: ");
}

void AppWindows::show_notices(const Json& notices) {
  to_session("core:notices", notices, "session: the notices did not reach the session window: ");
}

void AppWindows::show_call_end(std::optional<SessionDuration> grace) {
  Json payload = grace ? Json{{"state", "asked"}, {"graceMs", whole_millis(*grace)}} : Json{{"state", "withdrawn"}};
  to_session("core:call-end", payload,
             "session: the question of the end of the call did not reach the session window: ");
}

void AppWindows::show_connection(bool offline) {
  to_session("core:connection", Json{{"offline", offline}},
             "session: the state of the connection did not reach the session window: ");
}

void AppWindows::show_capture_health(contract::TargetHealth t, contract::MicrophoneHealth m) {
  to_session("core:capture-health",
             Json{{"target", std::string(contract::to_text(t))}, {"microphone", std::string(contract::to_text(m))}},
             "session: the health of the capture did not reach the session window: ");
}

void AppWindows::show_device_change(const std::string& headset) {
  to_session("core:device-change", Json{{"headset", headset}},
             "session: the device changed did not reach the session window: ");
}

namespace {
Async<std::optional<std::string>> monitor_on_main(framework::App* app) {
  auto read = [app] { return session_monitor_key(*app); };
  auto reading = on_main(app->main_thread(), std::move(read));
  std::optional<std::string> key = co_await std::move(reading);
  co_return key;
}
}  // namespace

Async<std::optional<std::string>> AppWindows::session_monitor() { return monitor_on_main(app_); }

std::optional<std::string> session_monitor_key(framework::App& app) {
  framework::Window* w = app.window("session");
  if (!w) return std::nullopt;
  if (auto r = w->readable(); !r) {
    log::warn(target, "session: the session window's screen was not read: " + framework_variant(r.error()));
    return std::nullopt;
  }
  auto m = w->current_monitor();
  if (!m) return std::nullopt;
  if (!m->name.empty()) return m->name;
  return std::to_string(physical(m->position.x, m->scale)) + "," + std::to_string(physical(m->position.y, m->scale));
}

void SessionWindowPerson::forget_person() {
  if (auto sent = app_->emit_to("session", "core:desktop-signed-out", Json(nullptr)); !sent) {
    log::warn(target, "desktop sign-out: the session window was not told: " + framework_variant(sent.error()));
  }
}

void set_window_error_report(WindowErrorReport report) {
  std::lock_guard lock(report_mutex);
  report_hook() = std::move(report);
}

Answer log_window_error_command(CallContext& call) {
  log::error("tesk_window", app_log::window_error_line(call.window, call.args["message"].get<std::string>()));
  return Json(nullptr);
}

Async<Answer> report_window_error_command(CallContext call) {
  const std::string code = call.args["code"].get<std::string>();
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
  if (call.args["file"].is_string()) file = call.args["file"].get<std::string>();
  if (const Json& l = call.args["line"]; l.is_number_integer() && (l.is_number_unsigned() || l.get<std::int64_t>() >= 0) &&
                                        l.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    line = l.get<std::uint32_t>();
  }
  WindowErrorReport report;
  {
    std::lock_guard lock(report_mutex);
    report = report_hook();
  }
  if (report) {
    report(code, file, line);
  } else {
    // The diagnostics queue, whose file work runs on the blocking pool.
    auto queue = [code, file, line] {
      std::optional<std::string_view> place;
      if (file) place = *file;
      diagnostics::report_window_error(code, place, line);
    };
    co_await blocking(std::move(queue));
  }
  co_return Json(nullptr);
}

}  // namespace tesk

namespace tesk {

Answer panel_whole_cards_command(const Core& core, CallContext& call) {
  // From another window the ids are dropped without a word.
  if (call.window != "session") return Json(nullptr);
  core.session.panel_whole_cards(call.args["cardIds"].get<std::vector<std::string>>());
  return Json(nullptr);
}

}  // namespace tesk
