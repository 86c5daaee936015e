// Which of the two windows is shown. Every operation changes a small state
// under one lock and yields a batch of window actions, which the window port
// runs in order on the main thread. An observer, installed once, hears whether
// the "session" window is visible. The close button of both windows is ruled
// here too.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.hpp"

namespace tesk {

enum class WindowOp : std::uint8_t { Hide = 0, Show = 1, Reopen = 2, ShowMinimized = 3 };
enum class AppWindow : std::uint8_t { Opening = 0, Session = 1 };

// "opening" or "session".
std::string_view label_of(AppWindow window);

struct WindowAction {
  WindowOp op;
  AppWindow window;
  bool operator==(const WindowAction&) const = default;
};
using WindowBatch = std::vector<WindowAction>;

// Runs batches of window actions on the main thread, in the order given.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  virtual void apply(WindowBatch batch) = 0;
};

struct Hiding {
  AppWindow presented = AppWindow::Opening;
  bool hidden_all = false;
  bool taskbar = false;         // the taskbar option, mirrored
  bool keep_minimized = false;  // a minimised presented window stays minimised
  std::optional<AppWindow> dock_kept;
  bool operator==(const Hiding&) const = default;
};

class HidingController {
 public:
  // No port: the batches go nowhere (a Core built by a test).
  HidingController();
  HidingController(std::shared_ptr<WindowPort> port, bool taskbar, bool keep_minimized);

  void bring() const;     // tray click, "open"
  void panic() const;     // the panic shortcut
  void collapse() const;  // quit, the opening window's close button
  void reopen() const;    // second launch, the reopen shortcut
  void present(AppWindow window) const;
  void raise(AppWindow window) const;  // a sign-in arrived
  void window_minimized(AppWindow window) const;
  void session_window_reported(bool visible, bool minimized) const;
  // The window is reported back from the taskbar: it is no longer kept there.
  void window_back(AppWindow window) const;
  // Installs the observer of the session window's visibility, once.
  void tell_session(std::function<void(bool visible)> observer) const;
  // The taskbar field, overwritten with every answer of set_taskbar_button.
  void set_taskbar(bool on) const;

  Hiding state() const;

 private:
  struct Shared;
  void run(const std::function<WindowBatch(Hiding&)>& change) const;
  std::shared_ptr<Shared> shared_;
};

// The window port over the application: one FIFO queue of batches, drained
// by closures on the main thread.
class AppWindowPort final : public WindowPort {
 public:
  explicit AppWindowPort(framework::App& app) : app_(&app), queue_(std::make_shared<Queue>()) {}
  void apply(WindowBatch batch) override;

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<WindowBatch> batches;
  };
  framework::App* app_;
  std::shared_ptr<Queue> queue_;
};

// One window action, on the main thread; a window the label does not find is
// skipped.
void run_window_action(framework::App& app, WindowAction action);
// Unminimize, Show, SetFocus, in that order; failures are ignored.
void show_with_focus(framework::Window& window);

// The close button of both windows (every close request).
void on_close_requested(framework::App& app, const std::string& window, framework::CloseRequest& request);

}  // namespace tesk
