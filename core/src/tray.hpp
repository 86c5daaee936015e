// The tray icon and its menu: open the program, read which global shortcuts
// work, close the program, and, while an update is ready, restart into it.
// The tray logic knows no windows: it acts through the hiding controller and
// its port; AppTray is that port over the window framework.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/hiding.hpp"
#include "core/src/shortcuts.hpp"
#include "framework/framework.hpp"

namespace tesk {

enum class TrayInput { IconClick = 0, Open = 1, RestartToUpdate = 2, CloseApp = 3 };

class TrayPort {
 public:
  virtual ~TrayPort() = default;
  virtual std::expected<void, std::string> set_shortcut_lines(const std::pair<std::string, std::string>& lines) = 0;
  virtual void ask_to_end_and_quit() = 0;
  virtual void quit() = 0;
  virtual void restart_to_update() = 0;
};

class TrayController {
 public:
  TrayController() = default;
  TrayController(HidingController hiding, std::shared_ptr<TrayPort> port, std::function<bool()> session_live,
                 bool mac_labels);

  // "Reabrir o Tesk: Control + Option + Command + V" and the panic line.
  std::pair<std::string, std::string> lines(const GlobalShortcuts& statuses) const;
  // The shortcuts' observer: rewrites both lines; true when that worked.
  bool shortcuts_changed(const GlobalShortcuts& statuses) const;
  void input(TrayInput kind) const;

  const std::shared_ptr<TrayPort>& port() const { return port_; }
  // Whether a session is live now (an interrupted one is not).
  bool session_alive() const { return session_live_ && session_live_(); }

 private:
  HidingController hiding_;
  std::shared_ptr<TrayPort> port_;
  std::function<bool()> session_live_;
  bool mac_labels_ = true;
};

class AppTray final : public TrayPort {
 public:
  explicit AppTray(framework::App& app) : app_(&app) {}
  std::expected<void, std::string> set_shortcut_lines(const std::pair<std::string, std::string>& lines) override;
  void ask_to_end_and_quit() override;
  void quit() override;
  void restart_to_update() override;

 private:
  framework::App* app_;
};

// Managed once the tray's line items exist, and the menu's restart item
// (built with the menu, not in it until an update is ready).
struct TrayLines {};
struct TrayRestart {
  framework::MenuItem item{"restart_to_update", "Reiniciar e atualizar", true};
  // Whether the item stands in the menu now; changed under the mutex.
  std::mutex mutex;
  bool in_menu = false;
};

// The product name, or "Tesk" without one; development when it is "Tesk Dev".
std::pair<std::string, bool> tray_identity(const std::optional<std::string>& product_name);

// 32 × 32 RGBA (4096 bytes): an open ring and two arcs like sound waves; the
// development image adds a filled dot at the lower left.
std::vector<std::uint8_t> tray_icon_image(bool development);

struct TrayError {
  std::string kind;
};
inline std::string variant_name(const TrayError& e) { return e.kind; }

// Builds the icon and its menu once, at the set-up.
std::expected<void, TrayError> build_tray(framework::App& app, const GlobalShortcuts& statuses,
                                          const TrayController& tray);

// The framework's handlers: each accepted input becomes a task that does
// nothing before the Core is published.
void on_tray_menu_event(framework::App& app, const std::string& id);
void on_tray_icon_event(framework::App& app, const framework::TrayIconEvent& event);

}  // namespace tesk
