/*
 * Carries the updater's answers to the "opening" window and the tray. The check and the update now
 * run a controller flow and turn its enum answer into {"state": ...}, while a change of readiness
 * goes out as an event and then brings the tray menu into step. The tray's restart runs the same
 * update-now flow but reports by event, as it has no command answer to fill. The Core's updater is
 * optional, so each path tests for it before use.
 */
#include "core/src/update_app.hpp"

#include "base/src/log.hpp"
#include "core/src/core_slot.hpp"
#include "core/src/lib.hpp"
#include "core/src/tray.hpp"
#include "core/src/framework_error.hpp"

namespace tesk {

namespace {
constexpr const char* target = "tesk_lib::update";

Json state_answer(std::string_view state) { return Json{{"state", std::string(state)}}; }

// The answer of an update command: `flow` run on the updater, or "failed"
// with the warning `no_updater` in a binary without one.
template <class Flow>
Async<Answer> updater_answer(Core core, std::string_view no_updater, Flow flow) {
  // `no_updater` is a view, so its text must outlive the coroutine; both callers pass a string
  // literal.
  Answer out = state_answer("failed");
  if (!core.update) {
    log::warn(target, std::string(no_updater));
  } else {
    auto running = flow(*core.update);
    const auto answer = co_await std::move(running);
    out = state_answer(update::to_text(answer));
  }
  co_return out;
}
}  // namespace

Json update_refused() { return state_answer("failed"); }

Async<Answer> check_for_update(Core core, CallContext) {
  return updater_answer(std::move(core), "update: the check now has no updater in this binary",
                        [](const update::UpdateController& updater) { return updater.check_now(); });
}

Async<Answer> update_now(Core core, CallContext) {
  return updater_answer(std::move(core), "update: update now has no updater in this binary",
                        [](const update::UpdateController& updater) { return updater.update_now(); });
}

Json update_state_of(std::string_view version, const std::optional<update::UpdateController>& controller) {
  // The test of `controller` comes first, so an empty optional is never dereferenced and reads as
  // not ready.
  return Json{{"version", std::string(version)}, {"ready", controller && controller->ready()}};
}

Async<Answer> update_state(Core core, CallContext) { co_return update_state_of(package_version, core.update); }

void tell_update_ready(framework::App& app, bool ready) {
  // A failed send is only logged; the tray below is still brought up to date.
  if (auto sent = app.emit_to("opening", "core:update-ready", Json{{"ready", ready}}); !sent) {
    log::warn("tesk_lib", "update: the opening window was not told of the version ready: " +
                              log::error_variant(FrameworkError{sent.error()}));
  }
  auto restart = app.managed().state<TrayRestart>();
  if (!restart) return;
  // Held over the test, the menu change and the flag, so that two calls cannot both insert the
  // item.
  std::lock_guard lock(restart->mutex);
  if (restart->in_menu == ready) return;
  // Just before "close_app"; at the end when that item is gone.
  auto changed = ready ? app.insert_menu_item(restart->item, "close_app") : app.remove_menu_item(restart->item.id);
  if (!changed) {
    log::warn("tesk_lib", "tray: the item of the version ready was not changed: " +
                              log::error_variant(FrameworkError{changed.error()}));
    // `in_menu` keeps its old value here, so the next call with the same readiness tries the
    // change again.
    return;
  }
  restart->in_menu = ready;
}

Async<void> restart_to_update(framework::App* app) {
  std::optional<Core> core;
  if (auto slot = app->managed().state<CoreSlot>()) core = slot->now();
  if (core) {
    // Stays Failed without an updater, so that case takes the same way back to the window as a
    // failed install.
    update::UpdateNow answer = update::UpdateNow::Failed;
    if (!core->update) {
      log::warn(target, "update: update now has no updater in this binary");
    } else {
      auto running = core->update->update_now();
      answer = co_await std::move(running);
    }
    if (answer != update::UpdateNow::Installing) {
      log::info("tesk_lib", "tray: restart to update did not install: " + update::variant_name(answer));
      core->hiding.bring();
      if (auto sent = app->emit_to("opening", "core:update-now-answered", state_answer(update::to_text(answer)));
          !sent) {
        log::warn("tesk_lib", "tray: the answer of restart to update did not reach the opening window: " +
                                  log::error_variant(FrameworkError{sent.error()}));
      }
    }
  }
}

}  // namespace tesk
