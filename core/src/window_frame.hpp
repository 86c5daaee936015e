// The program's own "window-frame" part: each window is framed when it is
// made, the session window's minimum height follows its width, and the
// windows report their visibility and monitor after a resize or move.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "framework/framework.hpp"

namespace tesk {

// The session window's current minimum (logical) and whether a
// re-evaluation is queued.
struct SessionStairs {
  std::shared_ptr<std::atomic<bool>> queued = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::optional<std::pair<double, double>> current;
};

struct SessionMinimize {
  std::mutex mutex;
  bool pending = false;
  std::uint64_t generation = 0;
};

inline constexpr double session_floor_width = 945.0;  // logical width from which the low floor holds
inline constexpr double session_low_floor = 367.0;

// Manages the frame's state (once) and frames the window: the window-created
// hook of the framework.
void on_window_created(framework::App& app, framework::Window& window);
void frame_opening_window(framework::Window& window);
void frame_session_window(framework::App& app, framework::Window& window);
// Grows the window to at least w × h logical points, moving it up first when
// growing would pass the bottom of its monitor's work area.
framework::Result grow_to_content_minimum(framework::Window& window, double w, double h);
void apply_session_minimum(framework::App& app, framework::Window& window, double w, double h);
// The floor follows the width: 517 below 945 logical points, 367 from there.
void step_session_floor(framework::App& app, framework::Window& window);
// Every resize of the session window: one step per burst, on the main thread.
void queue_session_floor(framework::App& app);
void report_session_window(framework::App& app, framework::Window& window);
void report_opening_window(framework::App& app, framework::Window& window);
// Shows without the focus; the reason when the window is not on screen after.
framework::Result reopen_without_focus(framework::Window& window);

}  // namespace tesk
