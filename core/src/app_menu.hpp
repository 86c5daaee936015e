// The menu bar: the application menu, "Editar" and "Janela". Every item but
// the quit item is one of the system's standard ones; the quit item takes the
// tray's road to "close_app", so a live session is never cut off by it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/framework.hpp"

namespace tesk::app_menu {

enum class MenuEntry {
  About, Services, Hide, HideOthers, ShowAll, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll,
  Minimize, Zoom, Fullscreen, BringAllToFront, CloseWindow, Separator,
};

inline constexpr std::string_view quit_id = "app_menu_quit";

// The item's text with {app} in place; nothing for a separator.
std::optional<std::string> text(MenuEntry entry, const std::string& app);
framework::MenuBarEntry item(const std::string& app, MenuEntry entry);
// The three menus in order; {app} is the product name, "Tesk" without one.
std::vector<framework::MenuBarMenu> build(const std::string& product_name);
// Only "app_menu_quit" acts: a task that, once the Core exists, closes the app
// as the tray's "close_app" does.
void on_app_menu_event(framework::App& app, const std::string& id);

}  // namespace tesk::app_menu
