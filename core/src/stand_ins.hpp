// Members of the Core, and desktop-shell operations of the start-up, whose real
// code is not built yet. Each is the least the program needs to start, run and
// quit: a cheap-to-copy handle over shared state that does nothing yet, or a
// plain behaviour (the hiding controller only hides and shows). The issue that
// builds a controller removes its stand-in here and changes the member's type
// in core_slot.hpp.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/log.hpp"
#include "base/src/runtime.hpp"
#include "framework/framework.hpp"

namespace tesk::stand_in {

// A handle: copies share one state, like the real controllers.
struct Handle {
  std::shared_ptr<int> state = std::make_shared<int>(0);
};

struct DocumentsController : Handle {};
struct OneTimeNoticeController : Handle {};
struct DesktopSignOut : Handle {};
struct DiagnosticFlush : Handle {};
struct LogUpload : Handle {};
struct SupportController : Handle {};  // a plain record of handles

// The session controller as the start-up and the life-cycle rules see it: the
// live session (none until sessions exist) and the reaction to system sleep.
class SessionController {
 public:
  std::optional<std::pair<std::string, std::string>> live() const {
    std::lock_guard lock(state_->mutex);
    return state_->live;
  }
  bool holds_session() const { return live().has_value(); }
  // The session window's close button: without a session it shows the
  // "opening" window again (the real controller asks to end a live one).
  void close_requested() const {
    std::function<void()> hook;
    {
      std::lock_guard lock(state_->mutex);
      hook = state_->on_close;
      ++state_->close_requests;
    }
    if (hook) hook();
  }
  // The hiding controller's observer and the window reports; without a live
  // session they change nothing.
  void session_window_visible(bool visible) const {
    std::lock_guard lock(state_->mutex);
    state_->visibility.push_back(visible);
  }
  void session_window_monitor(std::optional<std::string> key) const {
    std::lock_guard lock(state_->mutex);
    state_->monitors.push_back(std::move(key));
  }
  // The panel's report: a malformed one is ignored with a warning; without a
  // live session the ids are dropped.
  void panel_whole_cards(const std::vector<std::string>& ids) const {
    bool good = ids.size() <= 4096;
    for (const std::string& id : ids) {
      if (!good) break;
      good = id.size() == 22;
      for (char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        good = good && ok;
      }
    }
    if (!good) {
      log::warn("tesk_lib::session", "session: a report of the panel ignored, with " + std::to_string(ids.size()) + " cards");
    }
  }
  Async<void> suspended() const {
    log::info("tesk_lib::session", "session: the machine suspends");
    ++state_->suspensions;
    co_return;
  }
  // Test controls.
  void set_live(std::optional<std::pair<std::string, std::string>> live) {
    std::lock_guard lock(state_->mutex);
    state_->live = std::move(live);
  }
  int suspensions() const { return state_->suspensions; }
  void on_close_requested(std::function<void()> hook) {
    std::lock_guard lock(state_->mutex);
    state_->on_close = std::move(hook);
  }
  int close_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->close_requests;
  }
  std::vector<bool> visibility() const {
    std::lock_guard lock(state_->mutex);
    return state_->visibility;
  }
  std::vector<std::optional<std::string>> monitors() const {
    std::lock_guard lock(state_->mutex);
    return state_->monitors;
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<std::pair<std::string, std::string>> live;
    std::atomic<int> suspensions{0};
    std::function<void()> on_close;
    int close_requests = 0;
    std::vector<bool> visibility;
    std::vector<std::optional<std::string>> monitors;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class UpdateController {
 public:
  // Whether an update is downloaded and waits to be installed.
  bool pending() const { return state_->pending; }
  // Asks the gate, installs when clear, then ends the program with status 0.
  Async<void> install_on_close(framework::App* app) const {
    log::info("tesk_lib", "update: the app closes, the update waits");
    app->exit(0);
    co_return;
  }
  void set_pending(bool p) { state_->pending = p; }

 private:
  struct State {
    std::atomic<bool> pending{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tesk::stand_in
