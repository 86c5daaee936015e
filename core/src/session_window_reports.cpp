// The session window's reports to the controller: which monitor it is on,
// whether it is seen, which cards the panel shows whole (each turned into
// display receipts for the live session's turn task), its close button, and
// the opening of a past session in it.
#include "core/src/session_controller.hpp"
#include "core/src/session_state.hpp"

#include <mutex>

#include "base/src/log.hpp"
#include "core/src/app_windows.hpp"
#include "core/src/history.hpp"

namespace tesk {

namespace {

constexpr std::string_view target = session_log_target;

}  // namespace

void SessionController::session_window_monitor(std::optional<std::string> key) const {
  std::lock_guard lock(shared_->live_mutex);
  if (!shared_->live) return;
  auto receipts = shared_->live->card_display.monitor(key);
  if (shared_->live->turns) shared_->live->turns->receipts(std::move(receipts));
}

void SessionController::session_window_visible(bool visible) const {
  std::lock_guard lock(shared_->live_mutex);
  if (!shared_->live) return;
  shared_->live->card_display.visible = visible;
  auto receipts = shared_->live->card_display.settle();
  if (shared_->live->turns) shared_->live->turns->receipts(std::move(receipts));
}

void SessionController::panel_whole_cards(const std::vector<std::string>& ids) const {
  bool good = ids.size() <= 4096;
  for (const std::string& id : ids) good = good && history::is_session_id(id);
  if (!good) {
    log::warn(target, "session: a report of the panel ignored, with " + std::to_string(ids.size()) + " cards");
    return;
  }
  std::lock_guard lock(shared_->live_mutex);
  if (!shared_->live) return;
  auto receipts = shared_->live->card_display.whole_cards(ids);
  if (shared_->live->turns) shared_->live->turns->receipts(std::move(receipts));
}

std::optional<display::Display> SessionController::display() const {
  std::lock_guard lock(shared_->live_mutex);
  if (!shared_->live) return std::nullopt;
  return shared_->live->card_display;
}

void SessionController::close_requested() const {
  auto guard = shared_->operation.try_lock();
  if (!guard) return;
  bool was_live = false;
  {
    std::lock_guard lock(shared_->live_mutex);
    was_live = shared_->live.has_value();
    if (!was_live) {
      std::lock_guard ended_lock(shared_->ended_mutex);
      shared_->ended.reset();
    }
  }
  const auto& windows = shared_->ports.windows;
  if (!windows) return;
  if (was_live) {
    windows->ask_to_end();
  } else {
    windows->show_opening();
  }
}

void SessionController::open_history(const history::HistorySession& session) const {
  if (auto misfit = history::check_line(session)) {
    log::warn(target, "history: the line was not read: " + *misfit);
    return;
  }
  // Never waits: while a start, resume, end, switch or close runs, nothing opens.
  auto guard = shared_->operation.try_lock();
  if (!guard) return;
  {
    std::lock_guard lock(shared_->live_mutex);
    if (shared_->live) return;
  }
  if (!shared_->ports.organization.organization_id()) return;
  if (shared_->ports.windows) shared_->ports.windows->show_history(session.to_json());
}

}  // namespace tesk
