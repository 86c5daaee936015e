#include "core/src/quit.hpp"

#include "base/src/log.hpp"
#include "base/src/task.hpp"
#include "core/src/start.hpp"

namespace tesk {

void quit_app(framework::App& app) {
  std::optional<Core> core;
  if (auto slot = app.managed().state<CoreSlot>()) core = slot->now();
  // 1. Both windows go at once.
  if (core) core->hiding.collapse();
  // 2. The panel's place goes back before the exit is processed: on the main
  // thread it runs now; from elsewhere it is queued ahead of the exit request,
  // which travels the same queue.
  auto* shell = app.managed().state<Shell>().get();
  auto panel_back = [&app, shell] {
    if (shell && shell->put_panel_back) (void)shell->put_panel_back(app);
  };
  if (app.main_thread().is_current()) {
    panel_back();
  } else {
    app.main_thread().post(panel_back);
  }
  // 3. A pending update installs on the way out; that task ends the program.
  if (core && core->update && core->update->has_pending()) {
    auto tasks = app.managed().state<Executor>();
    if (tasks) {
      // The task holds its own copy of the controller. No restart after an
      // install at close: the next start runs the new version.
      (void)spawn(*tasks, [](update::UpdateController update, framework::App* app) -> Async<void> {
        auto closing = update.install_on_close();
        const update::CloseOutcome outcome = co_await std::move(closing);
        log::info("tesk_lib", "update: the app closes, " + outcome.debug());
        app->exit(0);
      }(*core->update, &app));
      return;
    }
  }
  // 4. Otherwise the program ends now.
  app.exit(0);
}

Async<Answer> quit_app_command(Core core, CallContext) {
  if (core.tray.session_alive()) {
    log::info("tesk_lib::tray_commands", "tray: the app goes on, a session is alive");
    co_return Json(nullptr);
  }
  if (auto port = core.tray.port()) port->quit();
  co_return Json(nullptr);
}

}  // namespace tesk
