// A terminated web-content process: one error line and one diagnostic report
// per 10 s, whichever window it was, and a reload of the window every time.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/src/runtime.hpp"
#include "framework/framework.hpp"

namespace tesk::process_failure {

inline constexpr std::string_view target = "tesk_lib::process_failure";

// Lets the first event of a key through and suppresses repeats within the
// window, counted from the event that was let through.
template <class Key>
class RepeatGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RepeatGate(std::chrono::steady_clock::duration window = std::chrono::seconds(10),
                      Clock clock = [] { return std::chrono::steady_clock::now(); })
      : window_(window), clock_(std::move(clock)) {}

  // True for a first event, false for a repeat.
  bool let_through(const Key& key) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    std::erase_if(seen_, [&](const auto& entry) {
      const auto age = now > entry.second ? now - entry.second : std::chrono::steady_clock::duration::zero();
      return age >= window_;
    });
    return seen_.emplace(key, now).second;
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::duration window_;
  Clock clock_;
  std::map<Key, std::chrono::steady_clock::time_point> seen_;
};

// Every termination shares one key.
struct AnyTermination {
  auto operator<=>(const AnyTermination&) const = default;
};
// The key of the "process-failure" plug-in's gate; no entry on this platform.
enum class ProcessFailure { WebContent };

using SharedGate = std::shared_ptr<RepeatGate<AnyTermination>>;
SharedGate shared_gate();

// Where the diagnostic report of a terminated web-content process goes (one
// report of type "web_content_process_terminated"). The diagnostics put their
// queue's report here when they are installed; without one nothing is
// queued. Called on the blocking pool, never on the main thread.
using TerminationReport = std::function<void()>;
void set_termination_report(TerminationReport report);
TerminationReport termination_report();

// What the handler needs besides the window: the gate, where reloads run,
// and the diagnostic report (run on the blocking pool).
struct Handler {
  SharedGate gate = shared_gate();
  Executor tasks;
  std::function<void()> report;  // nothing: the installed termination report
};

// The program's own framework plug-in "process-failure": its own gate keyed
// by `ProcessFailure`, and a hook run whenever a web view is ready. Web views
// on this platform report nothing when they are ready, so the hook leaves the
// view and the gate alone.
struct Plugin {
  std::string name;
  std::shared_ptr<RepeatGate<ProcessFailure>> gate;
  std::function<void(framework::App&, const std::string& window)> on_web_view_ready;
};
std::expected<Plugin, std::string> process_failure_plugin(std::shared_ptr<RepeatGate<ProcessFailure>> gate);
// A fresh gate of the plug-in: no entries, the 10 s window.
std::shared_ptr<RepeatGate<ProcessFailure>> plugin_gate();

// The framework's handler for a terminated web-content process of `label`.
void on_web_content_terminated(framework::App& app, const std::string& label, const Handler& handler);

}  // namespace tesk::process_failure
