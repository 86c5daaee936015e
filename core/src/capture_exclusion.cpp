#include "core/src/capture_exclusion.hpp"

#include <future>

#include "base/src/log.hpp"

namespace tesk {

namespace {

constexpr std::string_view target = "tesk_lib";

struct FrameworkError {
  std::string text;
};
std::string variant_name(const FrameworkError& e) { return e.text; }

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

CaptureExclusionState AppCaptureExclusion::state() {
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  framework::App* app = app_;
  app->main_thread().post([app, answer] {
    const bool opening = exclude_app_window(*app, "opening");
    const bool session = exclude_app_window(*app, "session");
    answer->set_value(opening && session);
  });
  if (future.wait_for(wait_) != std::future_status::ready) {
    log::warn(target, "capture exclusion: the check did not answer from the main thread: " +
                          log::error_variant(FrameworkError{"Timeout"}));
  }
  // Whatever the windows say, this platform cannot read the exclusion back.
  return CaptureExclusionState::Unverifiable;
}

Async<Answer> capture_exclusion_command(CallContext call) {
  if (call.window != "opening") co_return std::unexpected(std::string(capture_exclusion_window_text));
  auto exclusion = std::make_shared<AppCaptureExclusion>(*call.app);
  auto check = [exclusion] { return exclusion->state(); };
  CaptureExclusionState state = CaptureExclusionState::Refused;
  try {
    state = co_await blocking(std::move(check));
  } catch (const std::exception&) {
    log::warn(target, "capture exclusion: the check did not finish: " + log::error_variant(FrameworkError{"JoinError"}));
    state = CaptureExclusionState::Refused;
  }
  co_return to_json(state);
}

}  // namespace tesk
