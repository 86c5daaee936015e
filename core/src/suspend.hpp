// System sleep: when the machine is about to sleep, a live session is
// interrupted (the session controller's `suspended`). Nothing reacts to the wake.
#pragma once

#include <functional>
#include <memory>

#include "base/src/runtime.hpp"
#include "base/src/log.hpp"
#include "core/src/session_controller.hpp"
#include "framework/framework.hpp"

namespace tesk::suspend {

inline constexpr std::string_view target = "tesk_lib::suspend";

// Where the will-sleep notification comes from.
class SleepSource {
 public:
  virtual ~SleepSource() = default;
  // Calls `will_sleep` on every notification, for the rest of the process;
  // false when the notification cannot be observed here.
  virtual bool observe(std::function<void()> will_sleep) = 0;
};

// logind's PrepareForSleep(true) on the system bus.
std::shared_ptr<SleepSource> logind_sleep();

// Registers the observer; `runtime` is the async runtime the caller runs on
// (nothing: none, and sleep is not observed this run).
void register_observer(SessionController session, Runtime* runtime, SleepSource& source);

}  // namespace tesk::suspend
