#include "core/src/tray.hpp"

#include <cmath>

#include "base/src/log.hpp"
#include "base/src/task.hpp"
#include "core/src/core_slot.hpp"
#include "core/src/quit.hpp"
#include "core/src/update_app.hpp"
#include "core/src/framework_error.hpp"

namespace tesk {

namespace {

constexpr std::string_view not_working = "não funciona, troque na abertura";

std::string line(std::string_view name, const ShortcutStatus& s, bool mac) {
  return std::string(name) + ": " + (s.registered ? s.combination.label(mac) : std::string(not_working));
}

void spawn_input(framework::App& app, TrayInput kind) {
  auto tasks = app.managed().state<Executor>();
  auto slot = app.managed().state<CoreSlot>();
  if (!tasks || !slot) return;
  (void)spawn(*tasks, [](CoreSlot slot, TrayInput kind) -> Async<void> {
    auto core = slot.now();
    if (core) core->tray.input(kind);
    co_return;
  }(*slot, kind));
}

}  // namespace

TrayController::TrayController(HidingController hiding, std::shared_ptr<TrayPort> port,
                               std::function<bool()> session_live, bool mac_labels)
    : hiding_(std::move(hiding)), port_(std::move(port)), session_live_(std::move(session_live)), mac_labels_(mac_labels) {}

std::pair<std::string, std::string> TrayController::lines(const GlobalShortcuts& s) const {
  return {line("Reabrir o Tesk", s.reopen, mac_labels_), line("Ocultar na hora", s.panic, mac_labels_)};
}

bool TrayController::shortcuts_changed(const GlobalShortcuts& statuses) const {
  if (!port_) return false;
  if (auto r = port_->set_shortcut_lines(lines(statuses)); !r) {
    log::warn("tesk_lib::tray", "tray: a line of the shortcuts was not written: " + r.error());
    return false;
  }
  return true;
}

void TrayController::input(TrayInput kind) const {
  switch (kind) {
    case TrayInput::IconClick:
    case TrayInput::Open: hiding_.bring(); break;
    case TrayInput::RestartToUpdate:
      if (port_) port_->restart_to_update();
      break;
    case TrayInput::CloseApp:
      if (session_alive()) {
        hiding_.present(AppWindow::Session);
        hiding_.bring();
        if (port_) port_->ask_to_end_and_quit();
      } else if (port_) {
        port_->quit();
      }
      break;
  }
}

std::expected<void, std::string> AppTray::set_shortcut_lines(const std::pair<std::string, std::string>& lines) {
  if (!app_->managed().has<TrayLines>()) return {};
  auto first = app_->set_menu_item_text("reopen_line", lines.first);
  auto second = app_->set_menu_item_text("panic_line", lines.second);
  if (!first) return std::unexpected(log::error_variant(FrameworkError{first.error()}));
  if (!second) return std::unexpected(log::error_variant(FrameworkError{second.error()}));
  return {};
}

void AppTray::ask_to_end_and_quit() {
  if (auto sent = app_->emit_to("session", "core:quit-requested", framework::Json(nullptr)); !sent) {
    log::warn("tesk_lib", "tray: the ask to end and quit did not reach the session window: " +
                              log::error_variant(FrameworkError{sent.error()}));
  }
}

void AppTray::quit() { quit_app(*app_); }

// The flow of "update now", as a task; when it does not install, the windows
// come back and the "opening" window hears the answer.
void AppTray::restart_to_update() {
  auto tasks = app_->managed().state<Executor>();
  if (tasks) (void)spawn(*tasks, tesk::restart_to_update(app_));
}

std::pair<std::string, bool> tray_identity(const std::optional<std::string>& product_name) {
  std::string text = product_name && !product_name->empty() ? *product_name : std::string("Tesk");
  const bool development = text == "Tesk Dev";
  return {std::move(text), development};
}

std::vector<std::uint8_t> tray_icon_image(bool development) {
  constexpr int n = 32;
  std::vector<std::uint8_t> rgba(n * n * 4, 0);
  auto put = [&](int x, int y, double alpha) {
    if (x < 0 || y < 0 || x >= n || y >= n) return;
    std::uint8_t* p = &rgba[(y * n + x) * 4];
    const auto a = std::uint8_t(std::min(255.0, std::max(double(p[3]), alpha * 255.0)));
    p[0] = p[1] = p[2] = 0;
    p[3] = a;
  };
  // The ring: a C open to the right; the waves: two arcs to its right.
  auto arc = [&](double cx, double cy, double r, double width, double from, double to) {
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
        const double d = std::sqrt(dx * dx + dy * dy);
        const double angle = std::atan2(-dy, dx) * 180.0 / M_PI;  // 0 to the right, counter-clockwise
        const double a = angle < 0 ? angle + 360.0 : angle;
        const bool in = from <= to ? (a >= from && a <= to) : (a >= from || a <= to);
        const double edge = width / 2 - std::abs(d - r);
        if (in && edge > -0.5) put(x, y, std::min(1.0, edge + 0.5));
      }
    }
  };
  arc(12, 16, 8, 3, 45, 315);
  arc(16, 16, 11, 2, 330, 30);
  arc(16, 16, 14.5, 2, 330, 30);
  if (development) {
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        const double dx = x + 0.5 - 5, dy = y + 0.5 - 27;
        if (dx * dx + dy * dy <= 9.0) put(x, y, 1.0);
      }
    }
  }
  return rgba;
}

std::expected<void, TrayError> build_tray(framework::App& app, const GlobalShortcuts& statuses,
                                          const TrayController& tray) {
  // 1-3. The lines and the menu.
  const auto [reopen_line, panic_line] = tray.lines(statuses);
  std::vector<framework::MenuItem> menu = {{"open", "Abrir o Tesk", true},
                                           {"reopen_line", reopen_line, false},
                                           {"panic_line", panic_line, false},
                                           {"close_app", "Fechar o Tesk", true}};
  // 4. The line items and the restart item, before the icon.
  if (!app.managed().has<TrayLines>()) app.managed().manage(std::make_shared<TrayLines>());
  if (!app.managed().has<TrayRestart>()) app.managed().manage(std::make_shared<TrayRestart>());
  // 5-6. The icon.
  const std::optional<std::string> product =
      app.config().product_name.empty() ? std::nullopt : std::optional<std::string>(app.config().product_name);
  const auto [tooltip, development] = tray_identity(product);
  framework::TrayDefinition definition{.id = "tesk",
                           .rgba = tray_icon_image(development),
                           .width = 32,
                           .height = 32,
                           .template_image = true,
                           .tooltip = tooltip,
                           .menu = std::move(menu),
                           .menu_on_left_click = false};
  if (auto built = app.build_tray(std::move(definition)); !built) {
    return std::unexpected(TrayError{log::error_variant(FrameworkError{built.error()})});
  }
  return {};
}

void on_tray_menu_event(framework::App& app, const std::string& id) {
  if (id == "open") return spawn_input(app, TrayInput::Open);
  if (id == "restart_to_update") return spawn_input(app, TrayInput::RestartToUpdate);
  if (id == "close_app") return spawn_input(app, TrayInput::CloseApp);
}

void on_tray_icon_event(framework::App& app, const framework::TrayIconEvent& e) {
  using E = framework::TrayIconEvent;
  if (e.kind == E::Kind::Click && e.button == E::Button::Left && e.released) spawn_input(app, TrayInput::IconClick);
}

}  // namespace tesk
