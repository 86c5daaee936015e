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

void on_web_content_terminated(framework::App& app, const std::string& label, const Handler& handler) {
  if (handler.gate->let_through(AnyTermination{})) {
    log::error(target, "webkit: the web content process terminated, window " + label);
    if (handler.report) BlockingPool::shared().submit([report = handler.report] { report(); });
  }
  framework::App* a = &app;
  (void)spawn(handler.tasks, [](framework::App* app, std::string label) -> Async<void> {
    // The closure holds the label through a pointer: a closure that holds a
    // std::string by value does not survive the trip through on_main here.
    auto name = std::make_shared<const std::string>(label);
    const bool reloaded = co_await on_main(app->main_thread(), [app, name] {
      auto* w = app->window(*name);
      if (w) w->reload();
      return w != nullptr;
    });
    if (!reloaded) {
      log::warn(target, "webkit: the window was not reloaded, window " + label + ": " +
                            log::error_variant(ReloadError{label}));
    }
  }(a, label));
}

}  // namespace tesk::process_failure
