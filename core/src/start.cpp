#include "core/src/start.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "base/src/log.hpp"
#include "base/src/task.hpp"
#include "core/src/app_log.hpp"
#include "core/src/commands.hpp"
#include "core/src/configuration.hpp"
#include "core/src/diagnostics.hpp"
#include "core/src/lib.hpp"
#include "core/src/quit.hpp"
#include "core/src/run_mark.hpp"

namespace tesk {

namespace {

struct WindowStateError {
  std::string text;
};
std::string variant_name(const WindowStateError&) { return "Io"; }

// Opens the core channel: the sender goes to `sender`, the receiver is returned.
CoreReceiver open_channel(std::optional<CoreSender>& sender) {
  auto [tx, rx] = core_channel();
  sender.emplace(std::move(tx));
  return std::move(rx);
}

// Builds the application context on a thread of its own with an 8 MiB stack
// and waits for it.
framework::AppConfig build_context(std::span<const framework::Asset> assets) {
  struct Job {
    std::span<const framework::Asset> assets;
    std::optional<framework::AppConfig> config;
    bool failed = false;
  } job{assets};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->config = application_configuration(j->assets);
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (made != 0) throw std::runtime_error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.failed || !job.config) {
    std::fprintf(stderr, "building the generated application context panicked\n");
    std::exit(101);
  }
  return std::move(*job.config);
}

}  // namespace

// ---------------------------------------------------------------------------

Shell stand_in_shell() {
  Shell s;
  s.keep_session_window_on_screen = [](framework::App&) {};
  s.watch_miniaturize = [](framework::Window&) {};
  s.watch_transparency = [](framework::App&) {};
  s.put_native_theme = [](framework::App& app, std::optional<framework::Theme> theme) {
    for (const char* label : {"opening", "session"}) {
      if (auto* w = app.window(label)) w->set_theme(theme);
    }
  };
  s.step_session_floor = [](framework::Window&) {};
  s.queue_session_floor = [](framework::App&) {};
  s.report_session_window = [](framework::Window&) {};
  s.report_opening_window = [](framework::Window&) {};
  // The close button hides its window; without a tray, closing "opening" quits.
  s.on_close_requested = [](framework::App& app, const std::string& window, framework::CloseRequest& request) {
    request.prevent();
    if (window == "opening" && app.managed().has<TrayMissing>()) {
      quit_app(app);
      return;
    }
    if (auto* w = app.window(window)) w->hide();
  };
  // No tray exists in this build yet.
  s.build_tray = [](framework::App&, const std::vector<stand_in::ShortcutStatus>&,
                    const stand_in::TrayController&) -> std::expected<void, TrayError> {
    return std::unexpected(TrayError{"Unavailable"});
  };
  s.put_taskbar_buttons = [](framework::App& app, bool option) {
    // The windows always skip the taskbar; the option only adds a button.
    (void)option;
    for (const char* label : {"opening", "session"}) {
      if (auto* w = app.window(label)) w->set_skip_taskbar(true);
    }
  };
  s.put_panel_back = [](framework::App&) { return false; };
  s.on_documents_dropped = [](framework::App&, const std::string&, std::vector<std::string>) {};
  return s;
}

void apply_titles(framework::AppConfig& config) {
  const std::string title = config.product_name.empty() ? std::string("Tesk") : config.product_name;
  for (auto& w : config.windows) w.title = title;
}

void reopen_through_the_runtime(framework::App& app) {
  auto slot = app.managed().state<CoreSlot>();
  if (!slot) return;
  auto core = slot->now();
  if (!core) return;
  auto tasks = app.managed().state<Executor>();
  if (!tasks) return;
  (void)spawn(*tasks, [](stand_in::HidingController hiding) -> Async<void> {
    hiding.reopen();
    co_return;
  }(core->hiding));
}

// ---------------------------------------------------------------------------

Program::Program(RunOptions options)
    : options_(std::move(options)),
      runtime_(options_.threads),
      slot_(open_channel(sender_)) {
  terminated_.tasks = runtime_.executor();
}

Program::~Program() {
  // Requests still running hold their awaiting tasks; they end before the
  // runtime goes, so that no answer is handed to an executor that is gone.
  if (auto core = slot_.now()) core->sign_in.client().close();
  // Loops that wait on several things at once end through their own
  // cancellation while the runtime still runs.
  std::vector<Task<void>> loops;
  {
    std::lock_guard lock(loops_->mutex);
    loops.swap(loops_->tasks);
  }
  for (auto& task : loops) task.stop();
  for (auto& task : loops) (void)runtime_.block_on(task.join());
  runtime_.stop();
}

framework::Handlers Program::handlers() {
  bridge_ = std::make_shared<CommandBridge>(slot_, runtime_.executor());
  framework::Handlers h;
  h.web_process_terminated = [this](framework::App& app, const std::string& label) {
    process_failure::on_web_content_terminated(app, label, terminated_);
  };
  // The plug-in "process-failure", after window-state persistence: a gate of
  // its own and a hook for every web view that is ready.
  auto plugin = process_failure::process_failure_plugin(process_failure::plugin_gate());
  if (!plugin) app_log::panic("valid plugin");
  process_failure_ = std::move(*plugin);
  h.web_view_ready = [hook = process_failure_->on_web_view_ready](framework::App& app, const std::string& label) {
    hook(app, label);
  };
  h.second_launch = [this](framework::App& app, std::vector<std::string> arguments, std::string folder) {
    on_second_launch(app, std::move(arguments), std::move(folder));
  };
  h.window_event = [this](framework::App& app, const framework::WindowEvent& e) { route_window_event(app, e); };
  h.setup = [this](framework::App& app) { return set_up(app); };
  h.command = [bridge = bridge_, this](const framework::Call& call) {
    // A call before the set-up has named the application waits for it there.
    if (!app_of_call_) {
      if (!find_command(call.command)) return false;
      early_calls_.push_back(call);
      return true;
    }
    return bridge->handle_command(*app_of_call_, call);
  };
  h.run_event = [this](framework::App& app, framework::RunEvent e) { on_run_event(app, e); };
  return h;
}

std::expected<void, std::string> Program::set_up(framework::App& app) {
  app_of_call_ = &app;
  for (auto& call : std::exchange(early_calls_, {})) bridge_->handle_command(app, call);
  app.managed().manage(std::make_shared<CoreSlot>(slot_));
  app.managed().manage(std::make_shared<Executor>(runtime_.executor()));
  app.managed().manage(std::make_shared<Shell>(options_.shell));
  app.managed().manage(std::make_shared<AppearanceController>());
  const Shell& shell = options_.shell;

  // 1. The log, the run mark and diagnostics come first, so everything after is logged.
  app_log::install({.folder = app.folders().logs});
  auto armed = run_mark::arm(app.folders().logs).armed;
  {
    std::optional<std::filesystem::path> home;
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') home = h;
    diagnostics::install({.version = std::string(package_version),
                          .log_folder = app.folders().logs,
                          .armed = std::move(armed),
                          .home = std::move(home)});
  }

  // 2-6. The windows as the desktop shell wants them.
  shell.keep_session_window_on_screen(app);
  for (const char* label : {"opening", "session"}) {
    if (auto* w = app.window(label)) shell.watch_miniaturize(*w);
  }
  shell.watch_transparency(app);
  std::optional<framework::Theme> theme;
  {
    auto appearance = app.managed().state<AppearanceController>();
    std::lock_guard lock(appearance->mutex);
    theme = appearance->theme;
  }
  shell.put_native_theme(app, theme);
  if (auto* w = app.window("session")) shell.step_session_floor(*w);

  // 7. The Core. A failure releases every waiting command with "the core did not start".
  auto core = compose_core(app, options_.settings, options_.ports);
  if (!core) {
    sender_.reset();
    return std::unexpected(core.error());
  }

  // 8-9. Shortcuts, then the tray that shows their state.
  const auto statuses = core->shortcuts.check();
  if (auto tray = shell.build_tray(app, statuses, core->tray); !tray) {
    log::error("tesk_lib", "tray: the tray icon was not built: " + log::error_variant(tray.error()));
    if (!app.managed().has<TrayMissing>()) app.managed().manage(std::make_shared<TrayMissing>());
  }
  // 10. The taskbar option.
  shell.put_taskbar_buttons(app, core->taskbar.option());

  // 11. Publish: waiting commands go on from here.
  sender_->send(*core);

  // 12. The background start; nothing waits for it.
  auto sleep = options_.sleep ? options_.sleep : suspend::logind_sleep();
  (void)spawn(runtime_.executor(),
              [](Core core, Runtime* runtime, std::shared_ptr<suspend::SleepSource> sleep,
                 std::shared_ptr<Loops> loops) -> Async<void> {
                // 1. The organization loop follows the sign-in state.
                (void)spawn(runtime->executor(), core.organization.follow_sign_in());
                // 3-4. The diagnostics flusher and the log uploader follow it too.
                {
                  std::lock_guard lock(loops->mutex);
                  if (core.diagnostics) {
                    loops->tasks.push_back(spawn(runtime->executor(), core.diagnostics->run(core.sign_in.watch())));
                  }
                  if (core.log_upload) {
                    loops->tasks.push_back(spawn(runtime->executor(), core.log_upload->run(core.sign_in.watch())));
                  }
                }
                // The update, diagnostics, log-upload and buffer loops and the
                // stored sign-in check join here as their parts land.
                suspend::register_observer(core.session, runtime, *sleep);
                // Last, the check of the stored sign-in.
                co_await core.sign_in.check_vault();
              }(*core, &runtime_, std::move(sleep), loops_));

  // 13. The set-up keeps neither the Core nor the sender.
  sender_.reset();
  return {};
}

void Program::route_window_event(framework::App& app, const framework::WindowEvent& e) {
  const Shell& shell = options_.shell;
  using Kind = framework::WindowEvent::Kind;
  const bool session = e.window == "session", opening = e.window == "opening";
  if (!session && !opening) return;
  framework::Window* w = app.window(e.window);
  switch (e.kind) {
    case Kind::Resized:
      if (session) {
        shell.queue_session_floor(app);
        if (w) shell.report_session_window(*w);
      } else if (w) {
        shell.report_opening_window(*w);
      }
      break;
    case Kind::Moved:
    case Kind::ScaleFactorChanged:
      if (session && w) shell.report_session_window(*w);
      break;
    case Kind::CloseRequested:
      if (e.close) shell.on_close_requested(app, e.window, *e.close);
      break;
    case Kind::FilesDropped:
      if (opening && !e.paths.empty()) shell.on_documents_dropped(app, e.window, e.paths);
      break;
  }
}

void Program::on_run_event(framework::App& app, framework::RunEvent event) {
  if (event == framework::RunEvent::Reopen) {
    reopen_through_the_runtime(app);
    return;
  }
  // Exit: the panel's place goes back; when it did, the state is saved again
  // so that the stored state is the panel's place. The run mark goes either way.
  if (options_.shell.put_panel_back(app)) {
    if (auto saved = app.save_window_state(); !saved) {
      log::warn("tesk_lib", "window state: the session window's state was not saved at the exit: " +
                                log::error_variant(WindowStateError{saved.error()}));
    }
  }
  if (auto mark = run_mark::registered()) mark->clear();
}

void Program::on_second_launch(framework::App& app, std::vector<std::string>, std::string) {
  reopen_through_the_runtime(app);
}

// ---------------------------------------------------------------------------

int run(RunOptions options) {
  // 1. Fatal errors are logged and reported from here on.
  app_log::install_panic_hook();
  // 2. The build identity stays in the executable.
  asm volatile("" : : "r"(options.build_marker.data()) : "memory");
  // 3. The core channel (inside Program), 4. the context, 5. the titles.
  framework::AppConfig config = build_context(options.assets);
  apply_titles(config);
  Runner runner = options.runner;
  Program program(std::move(options));
  // 6-8. The framework with every handler, then the event loop. A set-up
  // step that fails is fatal: a panic that carries its text, so the log and
  // the diagnostics record it (the run mark stays, as after any panic).
  framework::Handlers handlers = program.handlers();
  handlers.setup = [set_up = std::move(handlers.setup)](framework::App& app) -> std::expected<void, std::string> {
    auto done = set_up(app);
    if (!done) app_log::panic("the set-up step failed: " + done.error());
    return done;
  };
  const int code = runner(std::move(config), std::move(handlers));
  return code;
}

}  // namespace tesk
