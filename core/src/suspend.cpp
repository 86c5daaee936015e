/*
 * Hands logind's sleep signal over to the session controller on the async runtime.
 * `register_observer` gives the source a callback, which the D-Bus handler calls and which does no
 * more than spawn a task that awaits `suspended`. Where there is no runtime or no system bus, a
 * warning is logged and the start goes on.
 */
#include "core/src/suspend.hpp"

#include <gio/gio.h>

#include "base/src/log.hpp"
#include "base/src/task.hpp"

namespace tesk::suspend {

namespace {

class LogindSleep final : public SleepSource {
 public:
  bool observe(std::function<void()> will_sleep) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
      if (error) g_error_free(error);
      return false;
    }
    // The subscription lives as long as the process.
    auto* heap = new std::function<void()>(std::move(will_sleep));
    // GDBus calls the handler in the main context that was the thread's default at this call, so
    // that context must be running for the signal to arrive.
    g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          gboolean starting = FALSE;
          // A signal of another shape is not unpacked; `starting` stays FALSE and nothing is
          // called.
          if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &starting);
          if (starting) (*static_cast<std::function<void()>*>(data))();
        },
        heap, nullptr);
    return true;
  }
};

}  // namespace

std::shared_ptr<SleepSource> logind_sleep() { return std::make_shared<LogindSleep>(); }

void register_observer(SessionController session, Runtime* runtime, SleepSource& source) {
  if (!runtime) {
    log::warn(target, "suspend: no async runtime to hand the notification to, not registered");
    return;
  }
  // The callback keeps the bare runtime pointer, so the runtime object must still exist whenever a
  // notification comes.
  const bool observed = source.observe([session, runtime] {
    // Nothing may escape into the notifier's code.
    try {
      // Thrown to the catch below, so a stopped runtime and a failed spawn end in the same
      // warning.
      if (runtime->context().stopped()) throw std::runtime_error("the runtime has shut down");
      // The task holds its own copy of the controller.
      (void)spawn(runtime->executor(), [](SessionController session) -> Async<void> {
        co_await session.suspended();
      }(session));
    } catch (...) {
      log::warn(target, "suspend: the suspension was not handed to the runtime");
    }
  });
  if (!observed) {
    log::warn(target, "suspend: the notification of the machine suspending is not available, not registered");
    return;
  }
  log::info(target, "suspend: the notification of the machine suspending is registered");
}

}  // namespace tesk::suspend
