/*
 * Reacts to a terminated web content process along two independent paths: a gate decides whether
 * the event is logged and reported, while a reload is spawned on every call. The report runs on
 * the blocking pool and the reload on the main thread. A mutex guards the process-wide installed
 * report, which is copied out so that the lock is not held while it runs.
 */
#include "core/src/process_failure.hpp"

#include "base/src/log.hpp"
#include "base/src/task.hpp"

namespace tesk::process_failure {

namespace {

struct ReloadError {
  std::string window;
};
std::string variant_name(const ReloadError&) { return "WindowNotFound"; }

}  // namespace

SharedGate shared_gate() { return std::make_shared<RepeatGate<AnyTermination>>(); }

namespace {
std::mutex report_mutex;
TerminationReport installed_report;
}  // namespace

void set_termination_report(TerminationReport report) {
  std::lock_guard lock(report_mutex);
  installed_report = std::move(report);
}

TerminationReport termination_report() {
  std::lock_guard lock(report_mutex);
  return installed_report;
}

std::shared_ptr<RepeatGate<ProcessFailure>> plugin_gate() { return std::make_shared<RepeatGate<ProcessFailure>>(); }

std::expected<Plugin, std::string> process_failure_plugin(std::shared_ptr<RepeatGate<ProcessFailure>> gate) {
  if (!gate) return std::unexpected(std::string("the plug-in has no gate"));
  Plugin plugin;
  plugin.name = "process-failure";
  plugin.gate = std::move(gate);
  plugin.on_web_view_ready = [](framework::App&, const std::string&) {};
  return plugin;
}

void on_web_content_terminated(framework::App& app, const std::string& label, const Handler& handler) {
  // With the default 10 s window, terminations at 0 s, 4 s and 11 s are logged and reported at 0 s
  // and 11 s; the one at 4 s only reloads.
  if (handler.gate->let_through(AnyTermination{})) {
    log::error(target, "webkit: the web content process terminated, window " + label);
    // The installed report is looked up when it runs, so one installed after
    // the program started still receives it.
    BlockingPool::shared().submit([report = handler.report] {
      if (report) {
        report();
      } else if (auto installed = termination_report()) {
        installed();
      }
    });
  }
  // The coroutine takes its values as parameters, which are copied into its frame; captures would
  // die with the temporary closure.
  framework::App* a = &app;
  (void)spawn(handler.tasks, [](framework::App* app, std::string label) -> Async<void> {
    // Named before the co_await: g++ 12 destroys a capturing closure made
    // inside a co_await expression twice.
    auto reload = [app, label] {
      // Looked up at reload time, because the window may have gone since; null leads to the
      // warning below.
      auto* w = app->window(label);
      if (w) w->reload();
      return w != nullptr;
    };
    const bool reloaded = co_await on_main(app->main_thread(), std::move(reload));
    if (!reloaded) {
      log::warn(target, "webkit: the window was not reloaded, window " + label + ": " +
                            log::error_variant(ReloadError{label}));
    }
  }(a, label));
}

}  // namespace tesk::process_failure
