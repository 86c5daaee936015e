/*
 * Emits sign-in changes as JSON to the "opening" window and measures the monitor that shows it for
 * the one-time notices. The measuring runs on the main thread while the calling coroutine waits. A
 * missing window, an unreadable one or a thrown std::exception all end in an empty answer.
 */
#include "core/src/opening_window.hpp"

#include <cmath>

#include "base/src/log.hpp"
#include "framework/framework.hpp"

namespace tesk {

void OpeningWindow::publish(const SignInState& state) {
  (void)app_->emit_to("opening", "core:sign-in-state", state.to_json());
  // The state is emitted before the window is raised; an unset hook is skipped.
  if (state.kind() == SignInState::Kind::SignedIn && raise_) raise_();
}

void OpeningWindow::publish_stored(const StoredSignIn& stored) {
  (void)app_->emit_to("opening", "core:stored-sign-in", stored.to_json());
}

Async<std::optional<ScreenSize>> OpeningWindowScreen::screen() {
  framework::App* app = app_;
  auto read = [app]() -> std::optional<ScreenSize> {
    framework::Window* w = app->window("opening");
    if (!w) return std::nullopt;
    if (auto readable = w->readable(); !readable) {
      log::warn("tesk_lib", "one-time notices: the opening window's screen was not read: " + readable.error());
      return std::nullopt;
    }
    auto monitor = w->current_monitor();
    if (!monitor) return std::nullopt;
    // The monitor's size is in logical points: back to physical pixels.
    const double scale = monitor->scale;
    // For example, 1440 points at scale 1.5 give 2160 pixels. A scale that is not finite gives 0,
    // and the bounds keep the cast within 32 bits.
    const auto physical = [scale](int points) {
      const double v = std::round(static_cast<double>(points) * (std::isfinite(scale) ? scale : 0.0));
      return v <= 0 ? 0u : v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
    };
    return ScreenSize{physical(monitor->size.width), physical(monitor->size.height), scale};
  };
  std::optional<ScreenSize> out;
  try {
    auto op = on_main(app->main_thread(), std::move(read));
    out = co_await std::move(op);
  } catch (const std::exception&) {
    log::warn("tesk_lib", "one-time notices: the opening window's screen was not read: Failed");
    out.reset();
  }
  co_return out;
}

}  // namespace tesk
