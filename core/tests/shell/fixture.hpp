// The window shell on the headless framework: the program's windows, the
// command bridge, the window frame's hooks and router, and a Core the test
// publishes by hand.
#pragma once

#include <gtest/gtest.h>

#include "base/src/log.hpp"
#include "core/src/app_windows.hpp"
#include "core/src/app_menu.hpp"
#include "core/src/commands.hpp"
#include "core/src/tray.hpp"
#include "core/src/configuration.hpp"
#include "core/src/hiding.hpp"
#include "core/src/start.hpp"
#include "core/src/window_frame.hpp"
#include "framework/headless/headless_app.hpp"

namespace tesk::testing_shell {

using framework::HeadlessApp;
using framework::HeadlessWindow;
using namespace std::chrono_literals;

// Records the batches it is given.
class RecordingPort final : public WindowPort {
 public:
  void apply(WindowBatch batch) override {
    std::lock_guard lock(mutex);
    batches.push_back(std::move(batch));
  }
  std::vector<WindowBatch> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(batches, {});
  }
  std::mutex mutex;
  std::vector<WindowBatch> batches;
};

class ShellFixture : public ::testing::Test {
 protected:
  ShellFixture() {
    auto [tx, rx] = core_channel();
    sender_.emplace(std::move(tx));
    slot_.emplace(rx);
    bridge_.emplace(*slot_, runtime_.executor());
  }
  ~ShellFixture() override {
    runtime_.stop();
    app_.reset();
  }

  // Builds the app; `layout` replaces the one headless monitor before the windows exist.
  void start(std::vector<framework::Monitor> layout = {},
             std::optional<HeadlessApp::RestoredState> restored = std::nullopt) {
    Shell shell = desktop_shell();
    framework::Handlers h;
    h.command = [this](const framework::Call& c) { return bridge_->handle_command(*app_, c); };
    h.window_created = [shell](framework::App& app, framework::Window& w) { shell.window_created(app, w); };
    h.window_event = [shell](framework::App& app, const framework::WindowEvent& e) {
      using Kind = framework::WindowEvent::Kind;
      framework::Window* w = app.window(e.window);
      if (!w) return;
      if (e.kind == Kind::CloseRequested && e.close) shell.on_close_requested(app, e.window, *e.close);
      if (e.window == "session" && e.kind == Kind::Resized) shell.queue_session_floor(app);
      if (e.window == "session" && e.kind != Kind::CloseRequested) shell.report_session_window(app, *w);
      if (e.window == "opening" && e.kind == Kind::Resized) shell.report_opening_window(app, *w);
    };
    h.menu_event = [](framework::App& app, const std::string& id) {
      app_menu::on_app_menu_event(app, id);
      on_tray_menu_event(app, id);
    };
    h.tray_event = [](framework::App& app, const framework::TrayIconEvent& e) { on_tray_icon_event(app, e); };
    h.global_shortcut = [](framework::App& app, std::uint32_t id, bool down) { on_global_shortcut(app, id, down); };
    auto config = application_configuration({});
    if (product_name) config.product_name = *product_name;
    apply_titles(config);
    app_ = std::make_unique<HeadlessApp>(std::move(config), std::move(h));
    if (!layout.empty()) app_->set_monitors(std::move(layout));
    app_->set_restored_state(restored);
    app_->managed().manage(std::make_shared<CoreSlot>(*slot_));
    app_->managed().manage(std::make_shared<Executor>(runtime_.executor()));
    ASSERT_TRUE(app_->start().has_value());
  }
  // Publishes a Core whose hiding controller runs the real window port.
  Core publish() {
    Core core;
    core.hiding = HidingController(std::make_shared<AppWindowPort>(*app_), false, true);
    SessionPorts ports;
    ports.windows = std::make_shared<AppWindows>(*app_, core.hiding);
    core.session = SessionController(std::move(ports));
    core.hiding.tell_session([session = core.session.weak()](bool v) {
      if (auto live = session.lock()) live->session_window_visible(v);
    });
    sender_->send(core);
    return core;
  }
  std::expected<Json, std::string> call(const std::string& window, const std::string& command,
                                        Json args = Json::object()) {
    return app_->call_and_wait(window, command, std::move(args), 10s);
  }
  HeadlessWindow& opening() { return *app_->headless_window("opening"); }
  HeadlessWindow& session() { return *app_->headless_window("session"); }

  std::optional<std::string> product_name;
  Runtime runtime_{4};
  std::optional<CoreSender> sender_;
  std::optional<CoreSlot> slot_;
  std::optional<CommandBridge> bridge_;
  std::unique_ptr<HeadlessApp> app_;
};

inline framework::Monitor monitor(std::string name, int x, int y, int w, int h, double scale = 1.0, int top = 0) {
  return framework::Monitor{.name = std::move(name),
                            .position = {x, y},
                            .size = {w, h},
                            .work_position = {x, y + top},
                            .work_size = {w, h - top},
                            .scale = scale};
}

}  // namespace tesk::testing_shell
