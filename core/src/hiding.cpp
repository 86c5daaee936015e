#include "core/src/hiding.hpp"

#include "base/src/log.hpp"
#include "core/src/capture_exclusion.hpp"
#include "core/src/core_slot.hpp"
#include "core/src/quit.hpp"
#include "core/src/session_place.hpp"
#include "core/src/start.hpp"
#include "core/src/taskbar.hpp"
#include "core/src/window_frame.hpp"

namespace tesk {

namespace {

constexpr std::string_view target = "tesk_lib";

AppWindow other(AppWindow w) { return w == AppWindow::Opening ? AppWindow::Session : AppWindow::Opening; }

struct WindowError {
  std::string text;
};
std::string variant_name(const WindowError& e) { return e.text; }

}  // namespace

std::string_view label_of(AppWindow window) { return window == AppWindow::Opening ? "opening" : "session"; }

struct HidingController::Shared {
  std::shared_ptr<WindowPort> port;
  mutable std::mutex mutex;
  Hiding hiding;
  std::function<void(bool)> observer;  // set once, under the mutex
};

HidingController::HidingController() : HidingController(nullptr, false, true) {}

HidingController::HidingController(std::shared_ptr<WindowPort> port, bool taskbar, bool keep_minimized)
    : shared_(std::make_shared<Shared>()) {
  shared_->port = std::move(port);
  shared_->hiding.taskbar = taskbar;
  shared_->hiding.keep_minimized = keep_minimized;
}

void HidingController::run(const std::function<WindowBatch(Hiding&)>& change) const {
  std::lock_guard lock(shared_->mutex);
  WindowBatch batch = change(shared_->hiding);
  if (batch.empty()) return;
  // The observer hears of the session window in the batch's order, after the
  // batch was handed over, still under the lock.
  std::vector<bool> session_visible;
  for (const WindowAction& a : batch) {
    if (a.window == AppWindow::Session) session_visible.push_back(a.op == WindowOp::Show || a.op == WindowOp::Reopen);
  }
  if (shared_->port) shared_->port->apply(std::move(batch));
  if (shared_->observer) {
    for (bool visible : session_visible) shared_->observer(visible);
  }
}

void HidingController::bring() const {
  run([](Hiding& h) {
    h.hidden_all = false;
    h.dock_kept.reset();
    return WindowBatch{{WindowOp::Show, h.presented}};
  });
}

void HidingController::panic() const {
  run([](Hiding& h) {
    h.hidden_all = true;
    h.dock_kept.reset();
    return WindowBatch{{WindowOp::Hide, AppWindow::Opening}, {WindowOp::Hide, AppWindow::Session}};
  });
}

void HidingController::collapse() const { panic(); }

void HidingController::reopen() const {
  run([](Hiding& h) {
    h.hidden_all = false;
    h.dock_kept.reset();
    return WindowBatch{{WindowOp::Reopen, h.presented}};
  });
}

void HidingController::present(AppWindow w) const {
  run([w](Hiding& h) {
    h.presented = w;
    WindowBatch batch{{WindowOp::Hide, other(w)}};
    if (h.hidden_all) return batch;
    if (!h.dock_kept) {
      batch.push_back({WindowOp::Show, w});
    } else if (*h.dock_kept == other(w)) {
      batch.push_back({WindowOp::ShowMinimized, w});
      h.dock_kept = w;
    }
    return batch;
  });
}

void HidingController::raise(AppWindow w) const {
  run([w](Hiding& h) {
    if (!h.hidden_all && h.presented == w && h.dock_kept != w) return WindowBatch{{WindowOp::Show, w}};
    return WindowBatch{};
  });
}

namespace {

WindowBatch minimized_batch(Hiding& h, AppWindow w) {
  if (!h.hidden_all && h.presented == w) {
    if (h.keep_minimized) return {};
    if (h.taskbar) {
      h.dock_kept = w;
      return {};
    }
    h.hidden_all = true;
    h.dock_kept.reset();
    return {{WindowOp::Hide, AppWindow::Opening}, {WindowOp::Hide, AppWindow::Session}};
  }
  return {{WindowOp::Hide, w}};
}

}  // namespace

void HidingController::window_minimized(AppWindow w) const {
  run([w](Hiding& h) { return minimized_batch(h, w); });
}

void HidingController::session_window_reported(bool visible, bool minimized) const {
  if (visible && minimized) {
    bool stays = false;
    run([&](Hiding& h) {
      stays = !h.hidden_all && h.presented == AppWindow::Session && (h.keep_minimized || h.taskbar);
      return minimized_batch(h, AppWindow::Session);
    });
    if (stays) {
      std::lock_guard lock(shared_->mutex);
      if (shared_->observer) shared_->observer(false);
    }
    return;
  }
  std::lock_guard lock(shared_->mutex);
  Hiding& h = shared_->hiding;
  bool told = false;
  if (visible) {
    if (h.dock_kept == AppWindow::Session) h.dock_kept.reset();
    told = h.presented == AppWindow::Session && !h.hidden_all;
  }
  if (shared_->observer) shared_->observer(told);
}

void HidingController::window_back(AppWindow w) const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->hiding.dock_kept == w) shared_->hiding.dock_kept.reset();
}

void HidingController::tell_session(std::function<void(bool)> observer) const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->observer) {
    log::warn("tesk_lib::hiding", "hiding: the session window's visibility already had an observer");
    return;
  }
  shared_->observer = std::move(observer);
}

void HidingController::set_taskbar(bool on) const {
  std::lock_guard lock(shared_->mutex);
  shared_->hiding.taskbar = on;
}

Hiding HidingController::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->hiding;
}

// ---------------------------------------------------------------------------

void AppWindowPort::apply(WindowBatch batch) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->batches.push_back(std::move(batch));
  }
  framework::App* app = app_;
  app->main_thread().post([app, queue = queue_] {
    for (;;) {
      WindowBatch next;
      {
        std::lock_guard lock(queue->mutex);
        if (queue->batches.empty()) return;
        next = std::move(queue->batches.front());
        queue->batches.pop_front();
      }
      for (const WindowAction& a : next) run_window_action(*app, a);
    }
  });
}

void show_with_focus(framework::Window& w) {
  (void)w.unminimize();
  (void)w.show();
  (void)w.set_focus();
}

void run_window_action(framework::App& app, WindowAction action) {
  const std::string label(label_of(action.window));
  framework::Window* w = app.window(label);
  if (!w) return;
  const bool session = action.window == AppWindow::Session;
  switch (action.op) {
    case WindowOp::Show:
      if (session) place_session_window(app, *w);
      exclude_before_showing(*w, session);
      show_with_focus(*w);
      put_taskbar_button(*w);
      break;
    case WindowOp::Reopen:
      if (session) place_session_window(app, *w);
      exclude_before_showing(*w, session);
      if (auto r = reopen_without_focus(*w); !r) {
        // The reasons are this program's own sentences, logged as they are.
        log::warn(target, "hiding: the " + label + " window reopens with the focus: " + r.error());
        show_with_focus(*w);
      }
      put_taskbar_button(*w);
      break;
    case WindowOp::ShowMinimized:
      if (session) place_session_window(app, *w);
      exclude_before_showing(*w, session);
      log::warn(target, "hiding: the " + label +
                            " window was not shown minimized: the window is shown minimized on windows alone");
      put_taskbar_button(*w);
      break;
    case WindowOp::Hide: {
      const bool was_visible = w->readable().has_value() && w->is_visible();
      if (auto r = w->hide(); !r) {
        log::warn(target, "hiding: the " + label + " window did not hide: " + log::error_variant(WindowError{r.error()}));
      }
      if (session && was_visible) {
        auto place = app.managed().state<SessionWindowPlace>();
        bool panel_stored = false;
        if (place) {
          std::lock_guard lock(place->mutex);
          panel_stored = place->panel.has_value();
        }
        if (!panel_stored) {
          framework::App* a = &app;
          a->main_thread().post([a] { save_session_window_state(*a); });
        }
      }
      break;
    }
  }
}

void on_close_requested(framework::App& app, const std::string& window, framework::CloseRequest& request) {
  std::optional<Core> core;
  if (auto slot = app.managed().state<CoreSlot>()) core = slot->now();
  if (window == "session") {
    request.prevent();
    if (core) {
      core->session.close_requested();
    } else {
      run_window_action(app, {WindowOp::Hide, AppWindow::Session});
      run_window_action(app, {WindowOp::Show, AppWindow::Opening});
    }
    return;
  }
  if (window == "opening") {
    request.prevent();
    if (app.managed().has<TrayMissing>()) {
      quit_app(app);
    } else if (core) {
      core->hiding.collapse();
    } else {
      run_window_action(app, {WindowOp::Hide, AppWindow::Opening});
    }
  }
}

}  // namespace tesk
