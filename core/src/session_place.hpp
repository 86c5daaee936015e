// Where the "session" window stands. For a history view it takes the
// "opening" window's place; for a live session or its end it goes back to
// the place the panel had. Once at start it is fitted onto a monitor.
// Places are in physical pixels: outer position, inner size.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "framework/framework.hpp"

namespace tesk {

struct Place {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool maximized = false;
  bool operator==(const Place&) const = default;
};

enum class PlacementMode { BackToPanel = 0, TakeOpeningPlace = 1, None = 2 };

// Managed by the window frame at start.
struct SessionWindowPlace {
  std::mutex mutex;
  std::optional<Place> panel;
  PlacementMode mode = PlacementMode::None;
};

// The session window's outer position (physical) as it was made, before its
// saved state was restored.
struct SessionPlaceBeforeRestore {
  std::mutex mutex;
  std::optional<framework::Position> position;
};

// A rectangle in physical pixels.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// Physical and logical pixels.
int physical(int logical, double scale);
int logical(int physical, double scale);
// A monitor's work area in physical pixels.
Rect work_area(const framework::Monitor& monitor);

// Unmaximize when maximised, position, size, then maximise when the place is;
// the first failing step's error.
framework::Result apply_place(framework::Window& window, const Place& place);
// Before every show of the session window: follows and clears the placement mode.
void place_session_window(framework::App& app, framework::Window& session);
// At the exit and the quit: the panel's place back; true when it was applied.
bool put_panel_back(framework::App& app);
// Main thread: saves the session window's state; a failure warns.
void save_session_window_state(framework::App& app);
// Once at the set-up, after the saved state was restored.
void keep_session_window_on_screen(framework::App& app);

// ---- The fit, one step at a time (pure)

struct FitReading {
  framework::Size inner, outer;
  framework::Position inner_position, outer_position;
  std::optional<Rect> monitor;  // the current monitor's work area
  std::vector<Rect> monitors;   // every monitor's work area
  double scale = 1.0;
};
struct FitSettings {
  std::optional<std::pair<double, double>> minimum;  // logical
  double top_strip = 36.0;
};
struct FitMemory {
  bool not_moved = false;  // the restore left the window where it was made
  std::optional<std::pair<Rect, framework::Size>> last_size;
  std::optional<std::pair<Rect, framework::Position>> last_position;
  enum class Centre { Never, WithMonitor, WithoutMonitor } centre = Centre::Never;
  Rect centre_monitor;
  bool shrunk = false;
};
struct FitStep {
  enum class Kind { Done, SetSize, Center, SetPosition } kind = Kind::Done;
  framework::Size size;
  framework::Position position;
  bool operator==(const FitStep&) const = default;
};
FitStep next_fit_step(const FitReading& reading, const FitSettings& settings, const FitMemory& memory);

}  // namespace tesk
