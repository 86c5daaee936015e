/*
 * Holds the taskbar option behind a mutex, in a state that copies of the controller share, and
 * keeps the windows off the taskbar. The set command works on the blocking pool, because a store
 * may write to disk, and leaves the window calls to the main thread. Its answer is the value that
 * holds afterwards, which need not be the one asked for.
 */
#include "core/src/taskbar.hpp"

#include "core/src/shell_commands.hpp"

#include "base/src/log.hpp"
#include "core/src/framework_error.hpp"

namespace tesk {

TaskbarButtonController::TaskbarButtonController(std::shared_ptr<TextStore> store)
    : shared_(std::make_shared<Shared>()) {
  shared_->store = std::move(store);
}

bool TaskbarButtonController::set(bool value) const {
  // Held across the write too, so two calls at once store their values in the same order as they
  // set them.
  std::lock_guard lock(shared_->mutex);
  if (!shared_->store) return shared_->value;
  shared_->value = value;
  const std::string body = nlohmann::json{{"on", value}}.dump();
  if (auto written = shared_->store->write(body); !written) {
    log::warn("tesk_lib::taskbar", "taskbar: the option was not saved, and holds until the app closes: " +
                                       log::error_variant(FrameworkError{written.error()}));
  }
  return shared_->value;
}

bool TaskbarButtonController::value() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->value;
}

void put_taskbar_button(framework::Window& window) {
  if (auto r = window.set_skip_taskbar(true); !r) {
    log::warn("tesk_lib::tray", "tray: the " + window.label() + " window's button stays on the taskbar: " +
                                    log::error_variant(FrameworkError{r.error()}));
  }
}

void put_taskbar_buttons(framework::App& app) {
  for (const char* label : {"opening", "session"}) {
    if (auto* w = app.window(label)) put_taskbar_button(*w);
  }
}

Async<Answer> taskbar_button_command(Core core, CallContext) { co_return Json(core.taskbar.value()); }

Async<Answer> set_taskbar_button_command(Core core, CallContext call) {
  const bool on = call.args["on"].get<bool>();
  framework::App* app = call.app;
  auto work = [taskbar = core.taskbar, hiding = core.hiding, on, app] {
    const bool value = taskbar.set(on);
    // Passes on what `set` returned and not `on`: without a store, asking for true still gives
    // false here.
    hiding.set_taskbar(value);
    // Posted and not awaited, so the answer may go out before the windows are touched; `app` must
    // still exist when the post runs.
    app->main_thread().post([app] { put_taskbar_buttons(*app); });
    return value;
  };
  Answer answer = std::unexpected(std::string("the blocking task failed"));
  try {
    const bool value = co_await blocking(std::move(work));
    answer = Json(value);
  } catch (const std::exception& e) {
    answer = std::unexpected(std::string(e.what()));
  }
  co_return answer;
}

}  // namespace tesk
