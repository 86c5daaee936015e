#include "core/src/capture_exclusion.hpp"

#include "base/src/log.hpp"
#include "base/src/task.hpp"
#include "core/src/framework_error.hpp"

namespace tesk {

namespace {

constexpr std::string_view target = "tesk_lib";

}  // namespace

std::string_view to_text(CaptureExclusionState state) {
  switch (state) {
    case CaptureExclusionState::Held: return "held";
    case CaptureExclusionState::Refused: return "refused";
    case CaptureExclusionState::Unverifiable: return "unverifiable";
  }
  return "unverifiable";
}

Json to_json(CaptureExclusionState state) { return Json{{"state", std::string(to_text(state))}}; }

framework::Result exclude_from_capture(framework::Window& window) { return window.set_content_protected(true); }

void exclude_before_showing(framework::Window& window, bool) {
  if (auto r = exclude_from_capture(window); !r) {
    log::warn(target, "capture exclusion: the " + window.label() + " window shows without the exclusion read back: " +
                          log::error_variant(FrameworkError{r.error()}));
  }
}

bool exclude_app_window(framework::App& app, const std::string& label) {
  framework::Window* w = app.window(label);
  if (!w) {
    log::warn(target, "capture exclusion: the " + label + " window does not exist");
    return false;
  }
  if (auto r = exclude_from_capture(*w); !r) {
    log::warn(target, "capture exclusion: the " + label + " window is not excluded from capture: " +
                          log::error_variant(FrameworkError{r.error()}));
    return false;
  }
  return true;
}

namespace {
Async<CaptureExclusionState> state_on_main(framework::App* app, std::chrono::milliseconds wait) {
  auto check = [app] {
    const bool opening = exclude_app_window(*app, "opening");
    const bool session = exclude_app_window(*app, "session");
    return opening && session;
  };
  auto on_windows = on_main(app->main_thread(), std::move(check));
  auto bounded = with_timeout(std::move(on_windows), wait);
  const auto answered = co_await std::move(bounded);
  if (!answered) {
    log::warn(target, "capture exclusion: the check did not answer from the main thread: " +
                          log::error_variant(FrameworkError{"Timeout"}));
  }
  // Whatever the windows say, this platform cannot read the exclusion back.
  co_return CaptureExclusionState::Unverifiable;
}
}  // namespace

Async<CaptureExclusionState> AppCaptureExclusion::state() { return state_on_main(app_, wait_); }

Async<std::optional<CaptureExclusionState>> checked_state(std::shared_ptr<CaptureExclusion> exclusion) {
  std::optional<CaptureExclusionState> out;
  try {
    auto asking = exclusion->state();
    out = co_await std::move(asking);
  } catch (...) {
    out.reset();
  }
  co_return out;
}

Async<Answer> capture_exclusion_command(CallContext call) {
  if (call.window != "opening") co_return std::unexpected(std::string(capture_exclusion_window_text));
  auto exclusion = std::make_shared<AppCaptureExclusion>(*call.app);
  auto checking = checked_state(exclusion);
  const std::optional<CaptureExclusionState> state = co_await std::move(checking);
  if (!state) {
    log::warn(target, "capture exclusion: the check did not finish: " + log::error_variant(FrameworkError{"JoinError"}));
  }
  co_return to_json(state.value_or(CaptureExclusionState::Refused));
}

}  // namespace tesk
