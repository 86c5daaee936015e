/*
 * Registers one callback on a window that hides its web content on iconify and shows it again on
 * return. The content is switched first; after that the CoreSlot's hiding object hears of it, for
 * the window labelled "session", and on return the page does too.
 */
#include "core/src/miniaturize.hpp"

#include "base/src/log.hpp"
#include "core/src/core_slot.hpp"
#include "core/src/framework_error.hpp"

namespace tesk::miniaturize {

namespace {

constexpr std::string_view target = "tesk_lib";

void report_to_hiding(framework::App& app, bool visible, bool minimized) {
  auto slot = app.managed().state<CoreSlot>();
  if (!slot) return;
  if (auto core = slot->now()) core->hiding.session_window_reported(visible, minimized);
}

}  // namespace

void watch(framework::App& app, framework::Window& window) {
  // The callback outlives this call. It therefore keeps a pointer to the App, which must live as
  // long, and its own copy of the label, and looks the window up anew on each notification.
  framework::App* a = &app;
  const std::string label = window.label();
  auto observed = window.observe_iconify([a, label](bool iconified) {
    if (!a->main_thread().is_current()) {
      log::warn(target, "miniaturize: a notification of the window came off the main thread");
      return;
    }
    framework::Window* w = a->window(label);
    if (!w) return;
    if (iconified) {
      (void)w->set_content_visible(false);
      if (label == "session") report_to_hiding(*a, w->is_visible(), true);
      return;
    }
    (void)w->set_content_visible(true);
    if (label == "session") report_to_hiding(*a, w->is_visible(), false);
    if (auto sent = a->emit_to(label, "core:window-restored", framework::Json(nullptr)); !sent) {
      log::warn(target, "miniaturize: the " + label + " window was not told it is back from the Dock: " +
                            log::error_variant(FrameworkError{sent.error()}));
    }
  });
  if (!observed) {
    log::warn(target, "miniaturize: the " + label + " window may show its content in the Dock: " +
                          log::error_variant(FrameworkError{observed.error()}));
  }
}

}  // namespace tesk::miniaturize
