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
struct SupportController : Handle {};  // a plain record of handles

// The session controller as the start-up and the life-cycle rules see it: the
// live session (none until sessions exist) and the reaction to system sleep.
class SessionController {
 public:
  std::optional<std::pair<std::string, std::string>> live() const {
    std::lock_guard lock(state_->mutex);
    return state_->live;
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

 private:
  struct State {
    std::mutex mutex;
    std::optional<std::pair<std::string, std::string>> live;
    std::atomic<int> suspensions{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Hides and shows the windows; the real one also keeps the Dock and the
// presented window's state.
class HidingController {
 public:
  HidingController() : state_(std::make_shared<State>()) {}
  explicit HidingController(framework::App* app) : state_(std::make_shared<State>()) { state_->app = app; }
  // Hides both windows at once; any thread.
  void collapse() const {
    post([](framework::App& app) {
      for (const char* label : {"opening", "session"}) {
        if (auto* w = app.window(label)) w->hide();
      }
    });
    ++state_->collapses;
  }
  // Shows the presented window ("opening") again; any thread.
  void reopen() const {
    post([](framework::App& app) {
      if (auto* w = app.window("opening")) w->show();
    });
    ++state_->reopens;
  }
  // Brings the "opening" window to the front (a sign-in arrived); any thread.
  void raise() const {
    post([](framework::App& app) {
      if (auto* w = app.window("opening")) {
        w->unminimize();
        w->show();
        w->set_focus();
      }
    });
  }
  int collapses() const { return state_->collapses; }
  int reopens() const { return state_->reopens; }

 private:
  struct State {
    framework::App* app = nullptr;
    std::atomic<int> collapses{0}, reopens{0};
  };
  void post(void (*action)(framework::App&)) const {
    if (!state_->app) return;
    framework::App* app = state_->app;
    app->main_thread().post([app, action] { action(*app); });
  }
  std::shared_ptr<State> state_;
};

class TaskbarButtonController {
 public:
  bool option() const { return false; }  // created off, with no store
};

struct ShortcutStatus {
  std::string kind;
  bool registered = false;
};

class ShortcutsController {
 public:
  // Registers both global shortcuts and answers their statuses.
  std::vector<ShortcutStatus> check() const { return {}; }
};

// The tray's port, as the quit rule needs it.
class TrayPort {
 public:
  virtual ~TrayPort() = default;
  virtual void quit() = 0;
};

class TrayController {
 public:
  TrayController() = default;
  TrayController(std::shared_ptr<TrayPort> port, std::function<bool()> session_alive)
      : port_(std::move(port)), session_alive_(std::move(session_alive)) {}
  const std::shared_ptr<TrayPort>& port() const { return port_; }
  bool session_alive() const { return session_alive_ && session_alive_(); }

 private:
  std::shared_ptr<TrayPort> port_;
  std::function<bool()> session_alive_;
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
