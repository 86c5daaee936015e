#include "core/src/appearance.hpp"

#include <algorithm>

#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "core/src/framework_error.hpp"

namespace tesk {

namespace {

constexpr std::string_view target = "tesk_lib::appearance";

std::optional<framework::Theme> native(AppTheme t) {
  switch (t) {
    case AppTheme::Light: return framework::Theme::Light;
    case AppTheme::Dark: return framework::Theme::Dark;
    case AppTheme::System: return std::nullopt;
  }
  return std::nullopt;
}

std::shared_ptr<AppearanceController> controller_of(framework::App& app) {
  if (auto c = app.managed().state<AppearanceController>()) return c;
  app.managed().manage(std::make_shared<AppearanceController>(appearance_store(app)));
  return app.managed().state<AppearanceController>();
}

}  // namespace

std::string_view to_text(AppTheme t) {
  switch (t) {
    case AppTheme::System: return "system";
    case AppTheme::Light: return "light";
    case AppTheme::Dark: return "dark";
  }
  return "system";
}

std::optional<AppTheme> app_theme_from(std::string_view text) {
  if (text == "system") return AppTheme::System;
  if (text == "light") return AppTheme::Light;
  if (text == "dark") return AppTheme::Dark;
  return std::nullopt;
}

AppearanceController::AppearanceController(std::shared_ptr<TextStore> store) : store_(std::move(store)) {
  if (!store_) return;
  auto text = store_->read();
  if (!text) {
    log::warn(target, "appearance: the saved theme was not read, and the app follows the system: " + text.error());
    return;
  }
  if (!*text) return;
  // One "theme" member naming a theme; other members are ignored; a repeated
  // key is refused by the reader.
  auto body = json::parse_strict(**text);
  std::optional<AppTheme> saved;
  if (body && body->is_object()) {
    if (auto it = body->find("theme"); it != body->end() && it->is_string()) saved = app_theme_from(it->get<std::string>());
  }
  if (!saved) {
    log::warn(target, "appearance: the saved theme is not valid; the app follows the system");
    return;
  }
  theme_ = *saved;
}

AppTheme AppearanceController::set(AppTheme theme) {
  std::lock_guard lock(mutex_);
  theme_ = theme;
  if (store_) {
    const std::string body = nlohmann::json{{"theme", std::string(to_text(theme))}}.dump();
    if (auto w = store_->write(body); !w) {
      log::warn(target, "appearance: the theme was not saved, and holds until the app closes: " + w.error());
    }
  }
  return theme_;
}

AppTheme AppearanceController::theme() const {
  std::lock_guard lock(mutex_);
  return theme_;
}

std::shared_ptr<FileTextStore> appearance_store(framework::App& app) {
  const auto& folder = app.folders().local_data;
  return std::make_shared<FileTextStore>(folder ? std::optional(*folder / "appearance.json") : std::nullopt);
}

std::optional<std::string> initialization_script(AppTheme theme) {
  if (theme == AppTheme::System) return std::nullopt;
  return "(function(){function put(){var root=document.documentElement;if(!root)return false;"
         "root.setAttribute('data-theme','" +
         std::string(to_text(theme)) +
         "');return true}if(put())return;var watch=new MutationObserver(function(){if(put())"
         "watch.disconnect()});watch.observe(document,{childList:true})})();";
}

void appearance_window_created(framework::App& app, framework::Window& window) {
  auto controller = controller_of(app);
  if (auto script = initialization_script(controller->theme())) (void)window.add_initialization_script(*script);
}

void put_native_theme(framework::App& app, AppTheme theme) {
  for (const char* label : {"opening", "session"}) {
    framework::Window* w = app.window(label);
    if (!w) continue;
    if (auto r = w->set_theme(native(theme)); !r) {
      log::warn("tesk_lib", "appearance: the native theme did not reach the " + std::string(label) +
                                " window: " + log::error_variant(FrameworkError{r.error()}));
    }
  }
}

void tell_appearance(framework::App& app, AppTheme theme) {
  framework::App* a = &app;
  app.main_thread().post([a, theme] { put_native_theme(*a, theme); });
  const auto labels = app.window_labels();
  for (const char* label : {"opening", "session"}) {
    // A window that does not exist is skipped silently.
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) continue;
    if (auto sent = app.emit_to(label, "core:appearance", framework::Json(std::string(to_text(theme)))); !sent) {
      log::warn("tesk_lib", "appearance: the change did not reach the " + std::string(label) +
                                " window: " + log::error_variant(FrameworkError{sent.error()}));
    }
  }
}

std::expected<void, std::string> read_theme_argument(std::string_view text) {
  if (app_theme_from(text)) return {};
  return std::unexpected("unknown variant `" + std::string(text) + "`, expected one of `system`, `light`, `dark`");
}

Async<Answer> appearance_command(CallContext call) {
  co_return Json(std::string(to_text(controller_of(*call.app)->theme())));
}

Async<Answer> set_appearance_command(CallContext call) {
  if (call.window != "opening") co_return std::unexpected(std::string(theme_window_text));
  const AppTheme theme = *app_theme_from(call.args["theme"].get<std::string>());
  framework::App* app = call.app;
  auto controller = controller_of(*app);
  auto work = [controller, app, theme] {
    const AppTheme now = controller->set(theme);
    tell_appearance(*app, now);
    return now;
  };
  Answer answer = std::unexpected(std::string("the blocking task failed"));
  try {
    const AppTheme now = co_await blocking(std::move(work));
    answer = Json(std::string(to_text(now)));
  } catch (const std::exception& e) {
    answer = std::unexpected(std::string(e.what()));
  }
  co_return answer;
}

}  // namespace tesk
