// Keeping both windows out of screen capture. The exclusion is asked for
// before every show and when a session starts; Linux has no per-window
// exclusion, so the framework only records the flag and the state answered is
// always "unverifiable".
#pragma once

#include <chrono>

#include "core/src/commands.hpp"
#include "framework/framework.hpp"

namespace tesk {

enum class CaptureExclusionState { Held = 0, Refused = 1, Unverifiable = 2 };
// "held", "refused", "unverifiable".
std::string_view to_text(CaptureExclusionState state);
// {"state": ...}
Json to_json(CaptureExclusionState state);

// The session controller's port: asked before a session starts.
class CaptureExclusion {
 public:
  virtual ~CaptureExclusion() = default;
  virtual Async<CaptureExclusionState> state() = 0;
};

// The port's answer; nothing when the check threw (or was stopped).
Async<std::optional<CaptureExclusionState>> checked_state(std::shared_ptr<CaptureExclusion> exclusion);

// Excludes one window; the framework's error when it has no native window.
framework::Result exclude_from_capture(framework::Window& window);
// Before a show: a failure only warns, the show goes on.
void exclude_before_showing(framework::Window& window, bool is_session);
// Main thread: looks the window up and excludes it; false with a warning otherwise.
bool exclude_app_window(framework::App& app, const std::string& label);

class AppCaptureExclusion final : public CaptureExclusion {
 public:
  explicit AppCaptureExclusion(framework::App& app, std::chrono::milliseconds wait = std::chrono::seconds(5))
      : app_(&app), wait_(wait) {}
  // Asks the main thread and waits for it at most `wait`, holding no thread
  // meanwhile: a main loop that has ended only delays the answer.
  Async<CaptureExclusionState> state() override;

 private:
  framework::App* app_;
  std::chrono::milliseconds wait_;
};

inline constexpr std::string_view capture_exclusion_window_text = "the capture exclusion is the opening window's";

// The command: "opening" only, no Core needed.
Async<Answer> capture_exclusion_command(CallContext call);

}  // namespace tesk
