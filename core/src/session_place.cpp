#include "core/src/session_place.hpp"

#include <algorithm>
#include <cmath>

#include "base/src/log.hpp"
#include "core/src/framework_error.hpp"

namespace tesk {

namespace {

constexpr std::string_view target = "tesk_lib";

// Round half away from zero.
int round_away(double v) { return int(std::lround(v)); }

std::optional<std::pair<int, int>> configured_minimum(framework::App& app, std::string_view label) {
  for (const auto& w : app.config().windows) {
    if (w.label == label && w.min_width > 0 && w.min_height > 0) return std::pair{w.min_width, w.min_height};
  }
  return std::nullopt;
}

framework::Position outer_position(const framework::Window& w) {
  const double s = w.scale_factor();
  const auto p = w.position();
  return {physical(p.x, s), physical(p.y, s)};
}
framework::Size inner_size(const framework::Window& w) {
  const double s = w.scale_factor();
  const auto z = w.size();
  return {physical(z.width, s), physical(z.height, s)};
}

bool meets(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

}  // namespace

int physical(int logical, double scale) { return round_away(logical * scale); }
int logical(int physical, double scale) { return scale > 0 ? round_away(physical / scale) : physical; }

Rect work_area(const framework::Monitor& m) {
  return {physical(m.work_position.x, m.scale), physical(m.work_position.y, m.scale),
          physical(m.work_size.width, m.scale), physical(m.work_size.height, m.scale)};
}

framework::Result apply_place(framework::Window& w, const Place& place) {
  if (w.is_maximized()) {
    if (auto r = w.unmaximize(); !r) return r;
  }
  const double s = w.scale_factor();
  if (auto r = w.set_position({logical(place.x, s), logical(place.y, s)}); !r) return r;
  if (auto r = w.set_size({logical(int(place.width), s), logical(int(place.height), s)}); !r) return r;
  if (place.maximized) {
    if (auto r = w.maximize(); !r) return r;
  }
  return {};
}

namespace {

void back_to_panel(SessionWindowPlace& state, framework::Window& session) {
  std::optional<Place> panel;
  {
    std::lock_guard lock(state.mutex);
    panel = std::exchange(state.panel, std::nullopt);
  }
  if (!panel) return;
  if (auto r = apply_place(session, *panel); !r) {
    log::warn(target, "session place: the session window did not go back to the panel's place: " + framework_variant(r.error()));
    std::lock_guard lock(state.mutex);
    state.panel = panel;
  }
}

void take_opening_place(framework::App& app, SessionWindowPlace& state, framework::Window& session) {
  std::optional<Place> panel;
  {
    std::lock_guard lock(state.mutex);
    panel = state.panel;
  }
  // 1. The panel's own place first, so that it can be given back.
  if (!panel) {
    if (auto r = session.readable(); !r) {
      log::warn(target, "session place: the panel's place was not read: " + framework_variant(r.error()));
      return;
    }
    const bool maximized = session.is_maximized();
    if (maximized) {
      if (auto r = session.unmaximize(); !r) {
        log::warn(target, "session place: the panel's place was not read: " + framework_variant(r.error()));
        return;
      }
    }
    if (auto r = session.readable(); !r) {
      if (maximized) (void)session.maximize();
      log::warn(target, "session place: the panel's place was not read: " + framework_variant(r.error()));
      return;
    }
    const auto p = outer_position(session);
    const auto z = inner_size(session);
    std::lock_guard lock(state.mutex);
    state.panel = Place{p.x, p.y, std::uint32_t(std::max(0, z.width)), std::uint32_t(std::max(0, z.height)),
                        maximized};
    panel = state.panel;
  }
  // 2. The opening window's place.
  framework::Window* opening = app.window("opening");
  if (!opening) {
    log::warn(target, "session place: the opening window's monitor was not found");
    return;
  }
  if (auto r = opening->readable(); !r) {
    log::warn(target, "session place: the opening window's place was not read: " + framework_variant(r.error()));
    return;
  }
  const auto monitor = opening->current_monitor();
  if (!monitor) {
    log::warn(target, "session place: the opening window's monitor was not found");
    return;
  }
  const auto opening_position = outer_position(*opening);
  const auto opening_size = inner_size(*opening);
  const bool opening_maximized = opening->is_maximized();
  // 3. The session window's minimum on that monitor.
  int min_w = 0, min_h = 0;
  if (auto m = configured_minimum(app, "session")) {
    min_w = round_away(m->first * monitor->scale);
    min_h = round_away(m->second * monitor->scale);
  }
  // 4. The place.
  Place place;
  if (opening_maximized) {
    const Rect wa = work_area(*monitor);
    const int width = std::min(wa.width, std::max(min_w, int(panel->width)));
    const int height = std::min(wa.height, std::max(min_h, int(panel->height)));
    place = Place{wa.x + std::max(0, (wa.width - width) / 2), wa.y + std::max(0, (wa.height - height) / 2),
                  std::uint32_t(width), std::uint32_t(height), true};
  } else {
    place = Place{opening_position.x, opening_position.y, std::uint32_t(std::max(min_w, opening_size.width)),
                  std::uint32_t(std::max(min_h, opening_size.height)), false};
  }
  // 5.
  if (auto r = apply_place(session, place); !r) {
    log::warn(target, "session place: the session window did not take the opening window's place: " +
                          framework_variant(r.error()));
  }
}

}  // namespace

void place_session_window(framework::App& app, framework::Window& session) {
  auto state = app.managed().state<SessionWindowPlace>();
  if (!state) return;
  PlacementMode mode;
  {
    std::lock_guard lock(state->mutex);
    mode = std::exchange(state->mode, PlacementMode::None);
  }
  switch (mode) {
    case PlacementMode::BackToPanel: back_to_panel(*state, session); break;
    case PlacementMode::TakeOpeningPlace: take_opening_place(app, *state, session); break;
    case PlacementMode::None: break;
  }
}

bool put_panel_back(framework::App& app) {
  auto state = app.managed().state<SessionWindowPlace>();
  framework::Window* session = app.window("session");
  if (!state || !session) return false;
  std::optional<Place> panel;
  {
    std::lock_guard lock(state->mutex);
    panel = state->panel;
  }
  if (!panel) return false;
  if (auto r = apply_place(*session, *panel); !r) {
    log::warn(target, "session place: the panel's place was not given back at the exit: " + framework_variant(r.error()));
    return false;
  }
  std::lock_guard lock(state->mutex);
  state->panel.reset();
  return true;
}

void save_session_window_state(framework::App& app) {
  if (auto r = app.save_window_state(); !r) {
    log::warn(target, "window state: the session window's state was not saved: " + framework_variant(r.error()));
  }
}

// ---------------------------------------------------------------------------

FitStep next_fit_step(const FitReading& r, const FitSettings& settings, const FitMemory& memory) {
  // 1. Size.
  if (r.monitor) {
    const Rect& m = *r.monitor;
    const int frame_w = std::max(0, r.outer.width - r.inner.width);
    const int frame_h = std::max(0, r.outer.height - r.inner.height);
    int width = std::min(r.inner.width, std::max(0, m.width - frame_w));
    int floor = 0;
    if (settings.minimum) {
      width = std::max(width, round_away(r.scale * settings.minimum->first));
      const double min_h = width / r.scale < 945.0 ? settings.minimum->second : 367.0;
      floor = round_away(r.scale * min_h);
    }
    const int height = std::max(floor, std::min(r.inner.height, std::max(0, m.height - frame_h)));
    const framework::Size size{width, height};
    const bool repeated = memory.last_size && memory.last_size->first == m && memory.last_size->second == size;
    if (!(size == r.inner) && !repeated) return {FitStep::Kind::SetSize, size, {}};
  }
  // 2. Centre.
  using Centre = FitMemory::Centre;
  switch (memory.centre) {
    case Centre::Never: {
      if (memory.not_moved) return {FitStep::Kind::Center, {}, {}};
      if (r.monitors.empty()) return {FitStep::Kind::Center, {}, {}};
      const Rect strip{r.inner_position.x, r.inner_position.y, r.inner.width, round_away(settings.top_strip * r.scale)};
      const bool seen = std::any_of(r.monitors.begin(), r.monitors.end(), [&](const Rect& m) { return meets(strip, m); });
      if (!seen) return {FitStep::Kind::Center, {}, {}};
      if (!r.monitor) return {};
      break;
    }
    case Centre::WithMonitor:
      if (!r.monitor || !(*r.monitor == memory.centre_monitor)) return {FitStep::Kind::Center, {}, {}};
      break;
    case Centre::WithoutMonitor:
      if (r.monitor) return {FitStep::Kind::Center, {}, {}};
      return {};
  }
  // 3. Position.
  const Rect& m = *r.monitor;
  if (r.outer.width > m.width || r.outer.height > m.height || memory.shrunk) {
    const int x = std::max(m.x, std::min(r.outer_position.x, m.x + m.width - r.outer.width));
    const int y = std::max(m.y, std::min(r.outer_position.y, m.y + m.height - r.outer.height));
    const framework::Position p{x, y};
    const bool repeated =
        memory.last_position && memory.last_position->first == m && memory.last_position->second == p;
    if (!(p == r.outer_position) && !repeated) return {FitStep::Kind::SetPosition, {}, p};
  }
  return {};
}

void keep_session_window_on_screen(framework::App& app) {
  auto before = app.managed().state<SessionPlaceBeforeRestore>();
  framework::Window* w = app.window("session");
  if (!before || !w) return;
  std::optional<framework::Position> recorded;
  {
    std::lock_guard lock(before->mutex);
    recorded = std::exchange(before->position, std::nullopt);
  }
  const std::string warning = "window state: the session window was not kept on a screen: ";
  if (auto r = w->readable(); !r) {
    log::warn(target, warning + framework_variant(r.error()));
    return;
  }
  if (w->is_maximized()) return;
  FitMemory memory;
  memory.not_moved = recorded && *recorded == outer_position(*w);
  FitSettings settings;
  if (auto m = configured_minimum(app, "session")) settings.minimum = std::pair<double, double>(m->first, m->second);
  int actions = 0;
  for (;;) {
    if (auto r = w->readable(); !r) {
      log::warn(target, warning + framework_variant(r.error()));
      return;
    }
    FitReading reading;
    reading.scale = w->scale_factor();
    reading.inner = inner_size(*w);
    const auto outer = w->outer_size();
    reading.outer = {physical(outer.width, reading.scale), physical(outer.height, reading.scale)};
    const auto inner_pos = w->inner_position();
    reading.inner_position = {physical(inner_pos.x, reading.scale), physical(inner_pos.y, reading.scale)};
    reading.outer_position = outer_position(*w);
    if (auto m = w->current_monitor()) reading.monitor = work_area(*m);
    for (const auto& m : app.monitors()) reading.monitors.push_back(work_area(m));
    const FitStep step = next_fit_step(reading, settings, memory);
    if (step.kind == FitStep::Kind::Done) return;
    if (actions == 8) {
      log::warn(target, "window state: the session window did not settle on a monitor");
      return;
    }
    ++actions;
    framework::Result sent;
    switch (step.kind) {
      case FitStep::Kind::SetSize:
        sent = w->set_size({logical(step.size.width, reading.scale), logical(step.size.height, reading.scale)});
        memory.shrunk = memory.shrunk || step.size.width < reading.inner.width ||
                        step.size.height < reading.inner.height;
        memory.last_size = std::pair{reading.monitor.value_or(Rect{}), step.size};
        break;
      case FitStep::Kind::Center:
        sent = w->center();
        if (reading.monitor) {
          memory.centre = FitMemory::Centre::WithMonitor;
          memory.centre_monitor = *reading.monitor;
        } else {
          memory.centre = FitMemory::Centre::WithoutMonitor;
        }
        break;
      case FitStep::Kind::SetPosition:
        sent = w->set_position(
            {logical(step.position.x, reading.scale), logical(step.position.y, reading.scale)});
        memory.last_position = std::pair{reading.monitor.value_or(Rect{}), step.position};
        break;
      case FitStep::Kind::Done: break;
    }
    if (!sent) {
      log::warn(target, warning + framework_variant(sent.error()));
      return;
    }
  }
}

}  // namespace tesk
