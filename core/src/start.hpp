// Program start and set-up: `run` in its order, the set-up step that composes
// and publishes the Core, `start_core`, the window-event router, the run-loop
// events (exit, reopen) and the second launch.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/runtime.hpp"
#include "core/src/appearance.hpp"
#include "core/src/commands.hpp"
#include "core/src/compose.hpp"
#include "core/src/core_slot.hpp"
#include "base/src/task.hpp"
#include "core/src/process_failure.hpp"
#include "core/src/suspend.hpp"
#include "framework/framework.hpp"

namespace tesk {

// Present in the managed state when this run has no tray.
struct TrayMissing {};

// The desktop shell's operations that the start-up and the router call; tests
// replace single ones.
struct Shell {
  std::function<void(framework::App&)> keep_session_window_on_screen;
  std::function<void(framework::App&, framework::Window&)> watch_miniaturize;
  std::function<void(framework::App&)> watch_transparency;
  std::function<void(framework::App&, AppTheme)> put_native_theme;
  std::function<void(framework::App&, framework::Window&)> step_session_floor;
  std::function<void(framework::App&)> queue_session_floor;
  std::function<void(framework::App&, framework::Window&)> report_session_window;
  std::function<void(framework::App&, framework::Window&)> report_opening_window;
  std::function<void(framework::App&, const std::string& window, framework::CloseRequest&)> on_close_requested;
  std::function<std::expected<void, TrayError>(framework::App&, const GlobalShortcuts&, const TrayController&)>
      build_tray;
  std::function<void(framework::App&, bool option)> put_taskbar_buttons;
  std::function<bool(framework::App&)> put_panel_back;
  std::function<void(framework::App&, const std::string& window, std::vector<std::string> paths)>
      on_documents_dropped;
  // The window frame's hook as each window is made (before its state is restored).
  std::function<void(framework::App&, framework::Window&)> window_created;
};
// The program's desktop shell.
Shell desktop_shell();

// Runs the framework: the GTK one in the program, the headless one in tests.
using Runner = std::function<int(framework::AppConfig, framework::Handlers)>;

struct RunOptions {
  Runner runner;
  std::span<const framework::Asset> assets;
  // "tesk-build-identity:environment=...;identifier=...;commit=...;dirty=...;"
  std::string_view build_marker;
  Settings settings;
  ComposePorts ports;
  Shell shell = desktop_shell();
  std::shared_ptr<suspend::SleepSource> sleep;  // nothing: logind
  std::size_t threads = 4;
};

// The program: builds everything, then runs the event loop; the exit status.
int run(RunOptions options);

// Every window gets the product name as its title ("Tesk" when there is none).
void apply_titles(framework::AppConfig& config);

// The pieces of `run`, for tests that drive a framework of their own.
struct Program {
  explicit Program(RunOptions options);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The framework handlers, in the order `run` installs them.
  framework::Handlers handlers();
  // The set-up step: on the main thread, after the windows exist.
  std::expected<void, std::string> set_up(framework::App& app);
  void route_window_event(framework::App& app, const framework::WindowEvent& event);
  void on_run_event(framework::App& app, framework::RunEvent event);
  void on_second_launch(framework::App& app, std::vector<std::string> arguments, std::string working_folder);

  Runtime& runtime() { return runtime_; }
  // Stops the background tasks of the start and waits for them, then stops
  // the runtime (its queue stays until the program goes). Whoever holds the
  // application calls it before the application (and the Core it manages)
  // goes, and lets the program go last. The destructor calls it too.
  void stop();
  // The "process-failure" plug-in that `handlers` built.
  const std::optional<process_failure::Plugin>& process_failure_plugin() const { return process_failure_; }
  RunOptions& options() { return options_; }

 private:
  RunOptions options_;
  Runtime runtime_;
  std::optional<CoreSender> sender_;
  CoreSlot slot_;
  std::shared_ptr<CommandBridge> bridge_;
  framework::App* app_of_call_ = nullptr;  // the application, once set-up began
  std::vector<framework::Call> early_calls_;  // calls that came before it
  process_failure::Handler terminated_;
  std::optional<process_failure::Plugin> process_failure_;  // the plug-in, once `handlers` built it
  // The background tasks of the start; stopped and awaited before the runtime
  // stops, so none is left waiting on a channel of the Core.
  void keep(Task<void> task);
  std::mutex background_mutex_;
  std::vector<Task<void>> background_;
  bool ending_ = false;
};

// Brings the windows back after a Dock click or a second launch; nothing
// before the Core exists.
void reopen_through_the_runtime(framework::App& app);

}  // namespace tesk
