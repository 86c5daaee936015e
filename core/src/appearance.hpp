// The theme of both windows: follow the system, light or dark, kept in
// "appearance.json". It reaches the native windows and the pages'
// `data-theme` attribute, which a script sets before a page draws.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/src/commands.hpp"
#include "core/src/text_store.hpp"
#include "framework/framework.hpp"

namespace tesk {

enum class AppTheme { System = 0, Light = 1, Dark = 2 };
std::string_view to_text(AppTheme theme);
std::optional<AppTheme> app_theme_from(std::string_view text);

class AppearanceController {
 public:
  // Reads the saved theme ("system" on any fault).
  explicit AppearanceController(std::shared_ptr<TextStore> store);
  // Stores and answers the theme; a failed write warns and the theme holds.
  AppTheme set(AppTheme theme);
  AppTheme theme() const;

 private:
  std::shared_ptr<TextStore> store_;
  mutable std::mutex mutex_;
  AppTheme theme_ = AppTheme::System;
};

// "appearance.json" in the local data folder, or a store without path.
std::shared_ptr<FileTextStore> appearance_store(framework::App& app);
// The script that sets `data-theme` before a page draws; nothing for "system".
std::optional<std::string> initialization_script(AppTheme theme);
// The plug-in's part as each window is made: the controller once (managed),
// then the script for that window.
void appearance_window_created(framework::App& app, framework::Window& window);
// Main thread: "opening" then "session", each when it exists.
void put_native_theme(framework::App& app, AppTheme theme);
// The native theme on the main thread, then "core:appearance" to both pages.
void tell_appearance(framework::App& app, AppTheme theme);

inline constexpr std::string_view theme_window_text = "the theme is chosen in the opening window";

std::expected<void, std::string> read_theme_argument(std::string_view text);
Async<Answer> appearance_command(CallContext call);
Async<Answer> set_appearance_command(CallContext call);

}  // namespace tesk
