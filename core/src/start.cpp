#include "core/src/start.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "base/src/log.hpp"
#include "base/src/task.hpp"
#include "base/src/thread_name.hpp"
#include "core/src/app_log.hpp"
#include "core/src/commands.hpp"
#include "core/src/configuration.hpp"
#include "core/src/diagnostics.hpp"
#include "core/src/lib.hpp"
#include "core/src/quit.hpp"
#include "core/src/run_mark.hpp"
#include "core/src/app_menu.hpp"
#include "core/src/hiding.hpp"
#include "core/src/transparency.hpp"
#include "core/src/tray.hpp"
#include "core/src/miniaturize.hpp"
#include "core/src/session_place.hpp"
#include "core/src/taskbar.hpp"
#include "core/src/window_frame.hpp"
#include "core/src/update_app.hpp"

namespace tesk {

namespace {
// The sweep task owns its copy of the sweep (copies share one state).
Async<void> run_sweep(buffer::BufferSweep sweep, std::unique_ptr<rest::SignInFollower> sign_in) {
  auto running = sweep.run(std::move(sign_in));
  co_await std::move(running);
}
}  // namespace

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
        set_thread_name("tesk-context");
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

Shell desktop_shell() {
  Shell s;
  s.keep_session_window_on_screen = [](framework::App& app) { keep_session_window_on_screen(app); };
  s.watch_miniaturize = [](framework::App& app, framework::Window& window) { miniaturize::watch(app, window); };
  s.watch_transparency = [](framework::App& app) { transparency::watch(app); };
  s.put_native_theme = [](framework::App& app, AppTheme theme) { put_native_theme(app, theme); };
  s.step_session_floor = [](framework::App& app, framework::Window& window) { step_session_floor(app, window); };
  s.queue_session_floor = [](framework::App& app) { queue_session_floor(app); };
  s.report_session_window = [](framework::App& app, framework::Window& window) {
    report_session_window(app, window);
  };
  s.report_opening_window = [](framework::App& app, framework::Window& window) {
    report_opening_window(app, window);
  };
  s.on_close_requested = [](framework::App& app, const std::string& window, framework::CloseRequest& request) {
    on_close_requested(app, window, request);
  };
  s.build_tray = [](framework::App& app, const GlobalShortcuts& statuses, const TrayController& tray) {
    return build_tray(app, statuses, tray);
  };
  // The windows always skip the taskbar; the option only adds a button.
  s.put_taskbar_buttons = [](framework::App& app, bool) { put_taskbar_buttons(app); };
  s.put_panel_back = [](framework::App& app) { return put_panel_back(app); };
  s.on_documents_dropped = [](framework::App& app, const std::string&, std::vector<std::string> paths) {
    on_documents_dropped(app, std::move(paths));
  };
  s.window_created = [](framework::App& app, framework::Window& window) {
    appearance_window_created(app, window);
    on_window_created(app, window);
  };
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
  (void)spawn(*tasks, [](HidingController hiding) -> Async<void> {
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

Program::~Program() { stop(); }

void Program::stop() {
  // Requests still running hold their awaiting tasks; they end before the
  // runtime goes, so that no answer is handed to an executor that is gone.
  if (auto core = slot_.now(); core && core->sign_in) core->sign_in.client().close();
  // A task stopped while the runtime still runs ends and lets go of what it
  // waits on; left waiting, it would hold the Core's channels for ever.
  for (;;) {
    std::vector<Task<void>> tasks;
    {
      std::lock_guard lock(background_mutex_);
      ending_ = true;
      tasks = std::move(background_);
      background_.clear();
    }
    if (tasks.empty()) break;
    for (auto& t : tasks) t.stop();
    if (runtime_.stopped()) break;
    for (auto& t : tasks) {
      try {
        (void)runtime_.block_on(with_timeout(t.join(), std::chrono::seconds(10)));
      } catch (...) {
      }
    }
  }
  runtime_.stop();
}

void Program::keep(Task<void> task) {
  std::lock_guard lock(background_mutex_);
  if (ending_) task.stop();
  background_.push_back(std::move(task));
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
  h.window_created = [this](framework::App& app, framework::Window& w) {
    if (options_.shell.window_created) options_.shell.window_created(app, w);
  };
  // Every menu event reaches both handlers; each acts on its own ids.
  h.menu_event = [](framework::App& app, const std::string& id) {
    app_menu::on_app_menu_event(app, id);
    on_tray_menu_event(app, id);
  };
  h.tray_event = [](framework::App& app, const framework::TrayIconEvent& e) { on_tray_icon_event(app, e); };
  h.global_shortcut = [](framework::App& app, std::uint32_t id, bool pressed) { on_global_shortcut(app, id, pressed); };
  return h;
}

std::expected<void, std::string> Program::set_up(framework::App& app) {
  // 1. The log, the run mark and diagnostics come first, so that everything
  // after them is logged and a crash is recorded.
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

  // What the framework's builder holds in a program built all at once: the
  // managed states and the menu bar (its own items' accelerators reach the
  // menu handler).
  app.managed().manage(std::make_shared<CoreSlot>(slot_));
  app.managed().manage(std::make_shared<Executor>(runtime_.executor()));
  app.managed().manage(std::make_shared<Shell>(options_.shell));
  if (!app.managed().has<AppearanceController>()) {
    app.managed().manage(std::make_shared<AppearanceController>(appearance_store(app)));
  }
  const Shell& shell = options_.shell;
  if (auto menus = app.set_menu_bar(app_menu::build(app.config().product_name)); !menus) {
    log::error("tesk_lib", "menu bar: the menu bar was not built: " + menus.error());
  }
  // Calls that came before the set-up named the application are served now.
  app_of_call_ = &app;
  for (auto& call : std::exchange(early_calls_, {})) bridge_->handle_command(app, call);

  // 2-6. The windows as the desktop shell wants them.
  shell.keep_session_window_on_screen(app);
  for (const char* label : {"opening", "session"}) {
    if (auto* w = app.window(label)) shell.watch_miniaturize(app, *w);
  }
  shell.watch_transparency(app);
  shell.put_native_theme(app, app.managed().state<AppearanceController>()->theme());
  if (auto* w = app.window("session")) shell.step_session_floor(app, *w);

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
  shell.put_taskbar_buttons(app, core->taskbar.value());

  // 11. Publish: waiting commands go on from here.
  sender_->send(*core);

  // 12. The readiness follower, which tells the "opening" window and the
  // tray, then the background start; nothing waits for either.
  if (core->update) {
    std::function<void(bool)> on_change = [&app](bool ready) { tell_update_ready(app, ready); };
    keep(spawn(runtime_.executor(), core->update->follow_ready(std::move(on_change))));
  }
  auto sleep = options_.sleep ? options_.sleep : suspend::logind_sleep();
  keep(spawn(runtime_.executor(),
              [](Core core, Runtime* runtime, std::shared_ptr<suspend::SleepSource> sleep, Program* self) -> Async<void> {
                // 1. The organization loop follows the sign-in state.
                self->keep(spawn(runtime->executor(), core.organization.follow_sign_in()));
                // 2. The update loop, when this build has an updater.
                if (core.update) self->keep(spawn(runtime->executor(), core.update->follow_sign_in()));
                // 3-4. The diagnostics flusher and the log uploader follow it too.
                if (core.diagnostics) {
                  self->keep(spawn(runtime->executor(), core.diagnostics->run(core.sign_in.watch())));
                }
                if (core.log_upload) {
                  self->keep(spawn(runtime->executor(), core.log_upload->run(core.sign_in.watch())));
                }
                // 5. The buffer sweep, when the buffer has a folder.
                if (const auto& sweep = core.session.sweep(); sweep && core.sign_in) {
                  self->keep(spawn(runtime->executor(), run_sweep(*sweep, rest::sign_in_port(core.sign_in)->follow())));
                }
                // 6. The system-sleep observer, registered before this task goes on.
                suspend::register_observer(core.session, runtime, *sleep);
                // 7. Last, the check of the stored sign-in; the task ends with it.
                co_await core.sign_in.check_vault();
              }(*core, &runtime_, std::move(sleep), this)));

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
        if (w) shell.report_session_window(app, *w);
      } else if (w) {
        shell.report_opening_window(app, *w);
      }
      break;
    case Kind::Moved:
    case Kind::ScaleFactorChanged:
      if (session && w) shell.report_session_window(app, *w);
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
  // Exit: a running audio test falls silent and stops before the windows go.
  if (auto core = slot_.now()) core->audio_test.close();
  // The panel's place goes back; when it did, the state is saved again
  // so that the stored state is the panel's place. The run mark goes either way.
  if (options_.shell.put_panel_back(app)) {
    if (auto saved = app.save_window_state(); !saved) {
      log::warn("tesk_lib", "window state: the session window's state was not saved at the exit: " +
                                log::error_variant(WindowStateError{saved.error()}));
    }
  }
  // An install under way (a quit during it) ends first: it writes the
  // program and may put the run mark back.
  if (auto core = slot_.now(); core && core->update) core->update->wait_for_installs();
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
  // The Core's tasks end before the application goes: they hold it.
  handlers.ended = [&program](framework::App&) { program.stop(); };
  const int code = runner(std::move(config), std::move(handlers));
  return code;
}

}  // namespace tesk
