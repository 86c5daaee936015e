/*
 * Keeps the opening and session windows at or above a minimum content size and passes what the
 * windows show on to the core. The creation hook registers the shared state and frames a window by
 * its label. After that, queue_session_floor posts a step to the main thread, the step picks a
 * height from the width, and apply_session_minimum records it in SessionStairs, sets it on the
 * window and grows the window if needed. Window calls that fail are logged or returned, never
 * thrown from here. The hook has to run before queue_session_floor, which looks the state up but
 * does not create it.
 */
#include "core/src/window_frame.hpp"

#include <cmath>

#include "base/src/log.hpp"
#include "core/src/app_windows.hpp"
#include "core/src/core_slot.hpp"
#include "core/src/session_place.hpp"
#include "core/src/framework_error.hpp"

namespace tesk {

namespace {

constexpr std::string_view target = "tesk_lib";

// Gives nothing while no CoreSlot is managed; the report functions then leave the core alone.
std::optional<Core> core_now(framework::App& app) {
  if (auto slot = app.managed().state<CoreSlot>()) return slot->now();
  return std::nullopt;
}

// Looks the state up again after registering it, so the caller gets the managed object itself and
// not a separate copy.
template <class T>
std::shared_ptr<T> managed(framework::App& app) {
  if (auto s = app.managed().state<T>()) return s;
  app.managed().manage(std::make_shared<T>());
  return app.managed().state<T>();
}

// Both sides must be above zero to count, and the first entry with the label decides. A label
// missing from the configuration has no minimum.
bool has_minimum(framework::App& app, std::string_view label) {
  for (const auto& w : app.config().windows) {
    if (w.label == label) return w.min_width > 0 && w.min_height > 0;
  }
  return false;
}

framework::Size logical_size(double w, double h) { return {int(std::lround(w)), int(std::lround(h))}; }

}  // namespace

// The managed calls whose results are dropped are there to register the state for later lookups.
void on_window_created(framework::App& app, framework::Window& window) {
  auto before = managed<SessionPlaceBeforeRestore>(app);
  managed<SessionWindowPlace>(app);
  managed<SessionStairs>(app);
  managed<SessionMinimize>(app);
  if (window.label() == "opening") {
    frame_opening_window(window);
  } else if (window.label() == "session") {
    frame_session_window(app, window);
    if (window.readable()) {
      const double s = window.scale_factor();
      // Read after framing, because framing may have moved the window up. The position is kept in
      // physical pixels.
      const auto p = window.position();
      std::lock_guard lock(before->mutex);
      before->position = framework::Position{physical(p.x, s), physical(p.y, s)};
    }
  }
}

void frame_opening_window(framework::Window& window) {
  if (auto r = window.set_min_size(framework::Size{680, 560}); !r) {
    log::warn(target, "window frame: the minimum of the opening window did not change: " + framework_variant(r.error()));
    // Growing is skipped when the minimum was refused, so the window is not resized for a limit
    // that is not in force.
    return;
  }
  if (auto r = grow_to_content_minimum(window, 680, 560); !r) {
    log::warn(target, "window frame: the opening window did not grow to its minimum: " + framework_variant(r.error()));
  }
}

// Works in physical pixels and converts back at the end. Example at scale 2 with a wanted height
// of 560: an inner height of 800 must become 1120, which adds 320. With the outer top at 1000, an
// outer height of 856 and a work area ending at 2100, the new bottom would be 2176, so the window
// first moves up by 76 to 924.
framework::Result grow_to_content_minimum(framework::Window& w, double width, double height) {
  if (auto r = w.readable(); !r) return r;
  const double scale = w.scale_factor();
  const auto inner_l = w.size();
  const framework::Size inner{physical(inner_l.width, scale), physical(inner_l.height, scale)};
  // Rounded up so that a fractional scale never gives less than the minimum: 517 at 1.25 is
  // 646.25, taken as 647.
  const int mw = int(std::ceil(width * scale)), mh = int(std::ceil(height * scale));
  if (inner.width >= mw && inner.height >= mh) return {};
  const int new_height = std::max(inner.height, mh);
  // Without a known monitor the move is skipped, but the window still grows.
  if (auto m = w.current_monitor()) {
    const Rect wa = work_area(*m);
    const auto outer_l = w.outer_size();
    const auto pos_l = w.position();
    const int outer_y = physical(pos_l.y, scale), outer_h = physical(outer_l.height, scale);
    const int overflow = (new_height - inner.height) + outer_y + outer_h - (wa.y + wa.height);
    if (overflow > 0) {
      // Never above the work area's top: a window too tall for the area runs past the bottom
      // instead.
      const int y = std::max(wa.y, outer_y - overflow);
      if (auto r = w.set_position({pos_l.x, logical(y, scale)}); !r) return r;
    }
  }
  // The larger value is taken per side, so a side that is already big enough is not shrunk.
  return w.set_size({logical(std::max(inner.width, mw), scale), logical(new_height, scale)});
}

void frame_session_window(framework::App& app, framework::Window& window) {
  if (!has_minimum(app, "session")) return;
  // The smaller floor, 367, is set whatever the width is; a later step raises it to 517 when the
  // window is narrower than 945.
  apply_session_minimum(app, window, 707, std::min(517.0, session_low_floor));
}

void apply_session_minimum(framework::App& app, framework::Window& window, double w, double h) {
  auto stairs = managed<SessionStairs>(app);
  std::optional<std::pair<double, double>> old;
  {
    std::lock_guard lock(stairs->mutex);
    // Recorded before the window call, so a step that reads it meanwhile sees the new pair. The
    // lock is released before the window is touched.
    old = std::exchange(stairs->current, std::pair{w, h});
  }
  if (auto r = window.set_min_size(logical_size(w, h)); !r) {
    {
      std::lock_guard lock(stairs->mutex);
      // Puts the old pair back, so the next step finds a difference and tries again.
      stairs->current = old;
    }
    log::warn(target, "window frame: the minimum of the session window did not change: " + framework_variant(r.error()));
    return;
  }
  if (auto r = grow_to_content_minimum(window, w, h); !r) {
    log::warn(target, "window frame: the session window did not grow to its minimum: " + framework_variant(r.error()));
  }
}

void step_session_floor(framework::App& app, framework::Window& window) {
  if (auto r = window.readable(); !r) {
    log::warn(target, "window frame: the session window was not read for its minimum: " + framework_variant(r.error()));
    return;
  }
  // A maximized or minimized window keeps the floor it had.
  if (window.is_maximized() || window.is_minimized()) return;
  const double scale = window.scale_factor();
  const double width = physical(window.size().width, scale) / scale;
  const double height = width < session_floor_width ? 517.0 : session_low_floor;
  auto stairs = managed<SessionStairs>(app);
  std::optional<std::pair<double, double>> current;
  {
    std::lock_guard lock(stairs->mutex);
    current = stairs->current;
  }
  const std::pair<double, double> wanted{707.0, height};
  // With nothing recorded, as after a first attempt that failed, the minimum is applied
  // unconditionally.
  bool apply = !current;
  if (current && *current != wanted) {
    const bool raises = wanted.first > current->first || wanted.second > current->second;
    // A raise can also grow the window, so it is left to the newer step when one is already
    // queued. Going from 517 to 367 is applied at once; going from 367 to 517 waits.
    apply = !(stairs->queued->load() && raises);
  }
  if (apply) apply_session_minimum(app, window, wanted.first, wanted.second);
}

void queue_session_floor(framework::App& app) {
  auto stairs = app.managed().state<SessionStairs>();
  if (!stairs) {
    log::warn(target, "window frame: the session window's minimum has no stairs to evaluate");
    return;
  }
  // The flag was already set, so the step waiting in the queue will cover this resize too.
  if (stairs->queued->exchange(true)) return;
  framework::App* a = &app;
  app.main_thread().post([a, queued = stairs->queued] {
    // Cleared before the step reads the window: a resize that arrives during the step can then
    // queue another one and is not lost. The lambda shares ownership of the flag but holds the app
    // by plain pointer, so the app must outlive the posted task.
    queued->store(false);
    if (auto* w = a->window("session")) step_session_floor(*a, *w);
  });
}

void report_session_window(framework::App& app, framework::Window& window) {
  const bool read = window.readable().has_value();
  const bool visible = read && window.is_visible();
  const bool minimized = read && window.is_minimized();
  if (read && minimized) {
    if (auto m = app.managed().state<SessionMinimize>()) {
      std::lock_guard lock(m->mutex);
      // Done before the core is looked up, so the pending mark is cleared even when there is no
      // core.
      m->pending = false;
    }
  }
  auto core = core_now(app);
  if (!core) return;
  if (read) {
    core->hiding.session_window_reported(visible, minimized);
  } else {
    log::warn(target, "session: the session window's visibility was not read");
  }
  // The monitor is reported even when the visibility could not be read.
  core->session.session_window_monitor(session_monitor_key(app));
}

void report_opening_window(framework::App& app, framework::Window& window) {
  auto core = core_now(app);
  if (!core || !window.readable()) return;
  // A hidden window reports nothing, neither minimized nor back.
  if (!window.is_visible()) return;
  if (window.is_minimized()) {
    core->hiding.window_minimized(AppWindow::Opening);
  } else {
    core->hiding.window_back(AppWindow::Opening);
  }
}

framework::Result reopen_without_focus(framework::Window& window) {
  if (window.is_minimized()) return std::unexpected(std::string("the window is in the Dock"));
  if (auto r = window.show_without_focus(); !r) return r;
  // A show call that succeeded is not taken as proof; visibility and the active space are both
  // checked afterwards.
  if (!window.is_visible()) return std::unexpected(std::string("the window is still not on the screen"));
  if (!window.is_on_active_space()) return std::unexpected(std::string("the window is not on the active space"));
  return {};
}

}  // namespace tesk
