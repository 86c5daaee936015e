// Global shortcuts and the tray on a virtual X display: a key pressed with
// xdotool reaches the shortcuts, a combination another client holds is
// "taken", the tray registers its item with a StatusNotifierWatcher stand-in
// on the session bus and shows the menu, and without a watcher the program
// runs without a tray and the opening window's close button quits.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/src/log.hpp"
#include "core/src/start.hpp"
#include "core/src/vault.hpp"
#include "core/tests/desktop_x11/other_client.hpp"
#include "framework/gtk/gtk_app.hpp"
#include "testkit/main_thread_wait.hpp"

namespace tesk::test_pages {
std::span<const framework::Asset> assets();
}

namespace tesk {
namespace {

using namespace std::chrono_literals;
using framework::App;

// Runs fn on the app's main thread, waits for it and hands back its result. The driver threads go
// through here for window calls, because GTK may be used only from the thread that runs its loop.
// It needs a running loop, so it must not be called once the program has ended.
template <class F>
auto on_main(App& app, F fn) {
  return testkit::wait_on(app.main_thread(), std::move(fn));
}

// Tries check every 50 ms until it holds or the limit passes. The limit is looked at between
// tries, so a slow check can run past it. The callers that ignore the answer simply go on after
// the timeout.
template <class F>
bool eventually(F check, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Gives the program a directory tree of its own by pointing HOME and the XDG variables into it. It
// has to be made before the program starts, since that is when the paths are looked up, and it
// must outlive the run and any reading of the log.
class Home {
 public:
  Home() {
    // A writable array and not a literal pointer, because mkdtemp writes the final name over the X
    // characters.
    char pattern[] = "/tmp/tesk-desktop-x11-XXXXXX";
    root_ = mkdtemp(pattern);
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                          "XDG_RUNTIME_DIR"}) {
      // The directory carries the name of its variable, which is why log_text looks below
      // "XDG_STATE_HOME".
      const auto dir = root_ / v;
      std::filesystem::create_directories(dir);
      // The XDG rules ask for a runtime directory that its owner alone can enter; the others get
      // the same mode.
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
      setenv(v, dir.c_str(), 1);
    }
  }
  ~Home() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string log_text() const {
    // A file that does not exist reads as an empty text, so the test then fails on its search and
    // not here.
    std::ifstream in(root_ / "XDG_STATE_HOME/app.tesk.desktop/logs/tesk.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  std::filesystem::path root_;
};

// Runs the program in this process; `drive` runs on its own thread after the
// set-up and the run ends when it returns (unless the program ended first).
int run_program(std::function<void(App&)> drive, bool end_after = true) {
  // The caller is blocked in run() until the program ends, so the runner and the driver may hold
  // references to the locals here. With end_after false, drive itself has to bring about the end,
  // or run() does not return.
  RunOptions options;
  options.assets = test_pages::assets();
  // Each opening gets a new in-memory vault, so no test depends on a keyring or on what an earlier
  // run stored.
  options.ports.open_vault = [](const std::string&, const std::string&) -> std::expected<VaultHandle, VaultError> {
    return std::make_shared<MemoryVault>();
  };
  std::thread driver;
  options.runner = [&](framework::AppConfig config, framework::Handlers handlers) {
    // Copied out before the member is replaced: the wrapper calls the original, and going through
    // handlers.setup would make it call itself.
    auto set_up = handlers.setup;
    handlers.setup = [&, set_up](App& app) {
      // The original set-up runs first, so the managed state that core_of reads is in place before
      // the driver starts. Its result is passed on unchanged.
      auto done = set_up(app);
      driver = std::thread([&app, drive, end_after] {
        drive(app);
        if (!end_after) return;
        // The start settles before the end (the stored sign-in is checked), so
        // that no task of it still runs while the program goes.
        if (auto slot = app.managed().state<CoreSlot>()) {
          if (auto core = slot->now()) {
            const auto end = std::chrono::steady_clock::now() + 20s;
            // Bounded to 20 s, so a check that does not finish delays the end but cannot block it.
            while (core->sign_in.state().kind() == SignInState::Kind::Checking && std::chrono::steady_clock::now() < end) {
              std::this_thread::sleep_for(20ms);
            }
          }
        }
        app.exit(0);
      });
      return done;
    };
    return framework::gtk::run(std::move(config), std::move(handlers));
  };
  const int code = run(std::move(options));
  // The driver uses locals of this function, so it must be over before they go, and destroying a
  // joinable thread would terminate the process. It is not joinable when the set-up was never
  // reached.
  if (driver.joinable()) driver.join();
  return code;
}

// Empty while the slot holds no Core. The slot itself is dereferenced untested, so call this only
// after the set-up has run.
std::optional<Core> core_of(App& app) { return app.managed().state<CoreSlot>()->now(); }

// True means that xdotool sent the keys, not that anyone received them, so the tests follow it
// with a wait for the effect. Modifiers that are held down are cleared for the press, so they do
// not turn it into another combination.
bool xdotool_key(const std::string& keys) {
  const std::string command = "xdotool key --clearmodifiers " + keys + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST(DesktopX11, APressedShortcutReachesTheShortcutsAndAHeldCombinationIsTaken) {
  Home home;
  testing_x11::OtherClient other;
  // Checked before the run, because without the other client's hold on the key the change to
  // ctrl+F7 could not come out as taken.
  ASSERT_TRUE(other.holds());
  // Filled on the driver thread and read after run_program has joined it, so no lock is needed.
  // They are kept apart from the exit code, because the run ends with 0 even when drive returns
  // early.
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  const int code = run_program([&](App& app) {
    auto core = core_of(app);
    check(core.has_value(), "no Core");
    if (!core) return;
    const auto s = core->shortcuts.statuses();
    check(s.reopen.registered && s.panic.registered, "the factory shortcuts are not registered at start");
    // Asks on the main thread each time, so it can be polled from the driver.
    auto visible = [&](const char* label) { return on_main(app, [&] { return app.window(label)->is_visible(); }); };
    check(eventually([&] { return visible("opening"); }), "the opening window is not shown");
    // xdotool's "super" is the modifier that the program's own text calls "cmd", so this is the
    // combination ctrl+alt+cmd+KeyX.
    check(xdotool_key("ctrl+alt+super+x"), "xdotool failed");
    check(eventually([&] { return !visible("opening"); }), "the panic shortcut did not hide the windows");
    check(xdotool_key("ctrl+alt+super+v"), "xdotool failed");
    check(eventually([&] { return visible("opening"); }), "the reopen shortcut did not bring the window back");

    // X lets one client at a time grab a key combination, so the registration is refused and the
    // old one must remain in force.
    auto taken = core->shortcuts.change(GlobalShortcut::Panic, "ctrl+F7");
    check(taken.outcome == ShortcutChange::Taken, "a combination another client holds was not taken");
    check(taken.shortcuts.panic.combination.text() == "ctrl+alt+cmd+KeyX" && taken.shortcuts.panic.registered,
          "the old panic combination did not stay");
    auto changed = core->shortcuts.change(GlobalShortcut::Panic, "ctrl+F8");
    check(changed.outcome == ShortcutChange::Changed, "a free combination was not taken on");
    check(xdotool_key("ctrl+F8"), "xdotool failed");
    check(eventually([&] { return !visible("opening"); }), "the new panic combination did not hide the windows");
    check(xdotool_key("ctrl+alt+super+x"), "xdotool failed");
    // The old panic combination was pressed while the windows were already hidden. The pause lets
    // any late effect of it pass, so that it cannot hide the window after the reopen below.
    std::this_thread::sleep_for(200ms);
    check(xdotool_key("ctrl+alt+super+v"), "xdotool failed");
    check(eventually([&] { return visible("opening"); }), "the reopen shortcut did not bring the window back");
  });
  EXPECT_EQ(code, 0);
  for (auto& f : failures) ADD_FAILURE() << f;
  // The log of the first program run in this process is this one's.
  EXPECT_NE(home.log_text().find("shortcuts: the new panic combination is not registered: AlreadyRegistered"),
            std::string::npos)
      << home.log_text();
}

TEST(DesktopX11, WithoutATrayHostTheProgramRunsWithoutATrayAndClosingTheOpeningWindowQuits) {
  Home home;
  // Opened before the run, since the tray is built, and its failure logged, during the set-up.
  log::ScopedCapture capture;
  bool missing = false;
  const int code = run_program([&](App& app) {
    missing = app.managed().has<TrayMissing>();
    // The start settles first (the stored sign-in is checked).
    auto core = core_of(app);
    // The answer is ignored on purpose of the flow: the close below follows whether or not the
    // check settled in time.
    if (core) eventually([&] { return core->sign_in.state().kind() != SignInState::Kind::Checking; });
    std::this_thread::sleep_for(500ms);
    // The close quits the program: the run ends by itself, and the app is
    // not touched after it.
    on_main(app, [&] { app.window("opening")->close(); });
  }, false);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(missing);
  bool logged = false;
  for (const auto& l : capture->lines()) {
    // Level, target and text must all match on the same line; other lines in the capture do not
    // disturb the result.
    logged |= l.level == log::Level::Error && l.target == "tesk_lib" &&
              l.message == "tray: the tray icon was not built: NoTrayHost";
  }
  EXPECT_TRUE(logged);
}

// Wires up the runner by itself where the other tests use run_program, because the driver must
// learn the moment at which the GTK run returns. Code 0 then means that the program quit on the
// key, and 3 that the driver had to end it.
TEST(DesktopX11, ControlQWithoutALiveSessionQuitsThroughTheTraysRoad) {
  Home home;
  // Shared between the driver and the main thread. A false keyed tells a key that was never sent
  // apart from a program that ignored it.
  std::atomic<bool> ended = false, keyed = false;
  RunOptions options;
  options.assets = test_pages::assets();
  options.ports.open_vault = [](const std::string&, const std::string&) -> std::expected<VaultHandle, VaultError> {
    return std::make_shared<MemoryVault>();
  };
  std::thread driver;
  options.runner = [&](framework::AppConfig config, framework::Handlers handlers) {
    auto set_up = handlers.setup;
    handlers.setup = [&, set_up](App& app) {
      auto done = set_up(app);
      driver = std::thread([&app, &ended, &keyed] {
        auto core = core_of(app);
        if (core) eventually([&] { return core->sign_in.state().kind() != SignInState::Kind::Checking; });
        // The opening window has the keyboard; Control + Q goes to it.
        eventually([&] {
          // Focus may arrive some time after it is asked for, so each try asks again and then
          // looks, both in one step on the main thread.
          return on_main(app, [&] {
            auto* w = app.window("opening");
            (void)w->set_focus();
            return w->is_focused();
          });
        });
        keyed = xdotool_key("ctrl+q");
        // The program ends by itself; only when it did not is it ended here.
        if (!eventually([&] { return ended.load(); }, 20s)) app.exit(3);
      });
      return done;
    };
    const int code = framework::gtk::run(std::move(config), std::move(handlers));
    // Set as soon as the loop is over, before run() finishes its own work, so the driver stops
    // waiting and leaves the app alone.
    ended = true;
    return code;
  };
  const int code = run(std::move(options));
  if (driver.joinable()) driver.join();
  EXPECT_TRUE(keyed);
  EXPECT_EQ(code, 0);
}

// A StatusNotifierWatcher of the test's own on the session bus.
class Watcher {
 public:
  // The object is registered before the name is requested, so a client that sees the name appear
  // finds the object already there. Both registrations hold this as user data, so the watcher must
  // stay at its address until the destructor has removed them.
  Watcher() {
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Watcher::call, &Watcher::property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Watcher*>(self)->owned_ = true; }, nullptr, this,
        nullptr);
    // The name's callback arrives through the default main context, which nobody runs yet, so it
    // is turned by hand for up to 10 s. During the test the program's GTK loop runs that same
    // context and thereby serves the calls to this object.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!owned_ && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  }
  ~Watcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }
  bool owned() const { return owned_; }
  // The (bus name, path) of the first item registered.
  std::optional<std::pair<std::string, std::string>> item() {
    // The item is written in the main loop and read from the driver thread.
    std::lock_guard lock(mutex_);
    return item_;
  }

 private:
  static void call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // The argument may be an object path or a bus name, and the missing half is filled in.
      // "/a/Item" gives that path with the sender as the name; ":1.42" gives that name with the
      // path "/StatusNotifierItem".
      std::string path = service && service[0] == '/' ? service : "/StatusNotifierItem";
      std::string name = service && service[0] != '/' ? service : sender;
      {
        std::lock_guard lock(self->mutex_);
        // A later registration does not replace the first, so the answer of item() stays the same
        // during a test.
        if (!self->item_) self->item_ = std::pair{name, path};
      }
      // Name and path are joined without a separator, as in ":1.42/StatusNotifierItem"; the
      // property below lists the item in the same form.
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", (name + path).c_str()),
                                    nullptr);
    }
    // Every method is answered, also those that do nothing here, because a caller left without a
    // reply would wait for its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    // Claims that a host is present, so that an item asking for one does not conclude that nobody
    // would show it.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // What remains is the list of items, which is an empty array until one has registered.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    if (self->item_) g_variant_builder_add(&b, "s", (self->item_->first + self->item_->second).c_str());
    return g_variant_builder_end(&b);
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0, owner_ = 0;
  bool owned_ = false;
  std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> item_;
};

// The equality lets whole menus be compared, order included.
struct Row {
  std::string label;
  bool enabled;
  bool operator==(const Row&) const = default;
};

// The item's menu as the tray host reads it (com.canonical.dbusmenu).
std::vector<Row> menu_of(const std::string& name, const std::string& path) {
  GError* error = nullptr;
  // Opens a connection of its own, as a separate tray host would, and not the process's shared one
  // that the watcher uses.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  std::vector<Row> rows;
  // Each failure ends in an empty list, which the polling caller takes as a reason to try again.
  if (!c) return rows;
  // Blocks until the answer comes, for at most 10 s. The item lives in this same process and is
  // served by its main loop, so this must run on another thread or it would wait for itself.
  GVariant* menu = g_dbus_connection_call_sync(c, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (menu) {
    GVariant* v = nullptr;
    g_variant_get(menu, "(v)", &v);
    const std::string menu_path = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(menu);
    // Parent 0 is the root, depth -1 asks for the whole tree, and an empty list of names asks for
    // all properties.
    const gchar* none[] = {nullptr};
    GVariant* layout = g_dbus_connection_call_sync(
        c, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, none), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (layout) {
      // The answer is (revision, root), and a node is (id, properties, children), hence child 1
      // here, child 2 for the list and child 1 again for an item's properties. The children are
      // boxed in variants and have to be unwrapped first.
      GVariant* root = g_variant_get_child_value(layout, 1);
      GVariant* children = g_variant_get_child_value(root, 2);
      for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        GVariant* props = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        // The menu protocol may leave out a property that has its default, so a missing "enabled"
        // or "visible" counts as true.
        gboolean enabled = TRUE;
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "enabled", "b", &enabled);
        bool visible = true;
        gboolean vis = TRUE;
        if (g_variant_lookup(props, "visible", "b", &vis)) visible = vis;
        // The label points into props, so it is copied into the row before props is released.
        if (visible) rows.push_back({label ? label : "", bool(enabled)});
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
      }
      g_variant_unref(children);
      g_variant_unref(root);
      g_variant_unref(layout);
    }
  }
  g_object_unref(c);
  return rows;
}

// A text property of the item as the tray host reads it.
std::string item_property(const std::string& name, const std::string& path, const char* property) {
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!c) return {};
  std::string out;
  GVariant* answer = g_dbus_connection_call_sync(c, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", property),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (answer) {
    GVariant* v = nullptr;
    g_variant_get(answer, "(v)", &v);
    // A property of another type, like a failed call, comes back as an empty string.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(answer);
  }
  g_object_unref(c);
  return out;
}

// The icon as a panel of `background` grey shows it: how many of its pixels
// stand out from the panel (a luminance step of at least a third), and the
// icon drawn on a strip of that panel at `x` in `panel`.
int standing_out(GdkPixbuf* icon, int background, GdkPixbuf* panel, int x) {
  // The panel must be RGB without alpha, 8 bits a channel, with room for a strip 48 pixels wide
  // from x. The icon is drawn 8 pixels in from the strip's left and top, so one of 32 by 32 leaves
  // an even border of 8.
  const int w = gdk_pixbuf_get_width(icon), h = gdk_pixbuf_get_height(icon);
  // Rows may be padded, so pixels are reached through the row stride and not through width times
  // channels.
  const int stride = gdk_pixbuf_get_rowstride(icon), channels = gdk_pixbuf_get_n_channels(icon);
  const guchar* px = gdk_pixbuf_get_pixels(icon);
  const int pstride = gdk_pixbuf_get_rowstride(panel);
  guchar* pp = gdk_pixbuf_get_pixels(panel);
  int n = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(panel); ++y) {
    for (int i = 0; i < 48; ++i) {
      for (int k = 0; k < 3; ++k) pp[y * pstride + (x + i) * 3 + k] = static_cast<guchar>(background);
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int i = 0; i < w; ++i) {
      const guchar* p = px + y * stride + i * channels;
      // An icon without an alpha channel counts as fully opaque.
      const double a = channels == 4 ? p[3] / 255.0 : 1.0;
      double lum = 0;
      for (int k = 0; k < 3; ++k) {
        // Blends the pixel over the panel's grey. Black at half alpha on 238 gives about 119.
        const double c = p[k] * a + background * (1 - a);
        pp[(y + 8) * pstride + (x + 8 + i) * 3 + k] = static_cast<guchar>(c);
        lum += c / 3;
      }
      // The step needed is 85. An opaque black pixel on a panel of 238 steps by 238 and counts; on
      // a panel of 34 it steps by 34 and does not.
      if (std::abs(lum - background) >= 255.0 / 3) ++n;
    }
  }
  return n;
}

TEST(DesktopX11, WithATrayHostTheTrayRegistersItsItemWithItsMenu) {
  Home home;
  // Made before the run, so the tray finds a watcher on the bus when the set-up builds it.
  Watcher watcher;
  ASSERT_TRUE(watcher.owned());
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  std::vector<Row> rows;
  std::string icon_name, icon_path;
  // Starts at the failing value, so a run whose driver never got this far cannot pass.
  bool missing = true;
  const int code = run_program([&](App& app) {
    missing = app.managed().has<TrayMissing>();
    check(eventually([&] { return watcher.item().has_value(); }), "the tray did not register its item");
    auto item = watcher.item();
    if (!item) return;
    // The menu may be read before it is complete, so it is read again until it has four rows. The
    // last reading stays in rows and is compared after the run.
    check(eventually([&] {
            rows = menu_of(item->first, item->second);
            return rows.size() == 4;
          }),
          "the menu was not read");
    icon_name = item_property(item->first, item->second, "IconName");
    icon_path = item_property(item->first, item->second, "IconThemePath");
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(missing);
  for (auto& f : failures) ADD_FAILURE() << f;

  // The icon on a light and on a dark panel, side by side in the screenshot
  // kept beside the test: on both, its shape stands out.
  EXPECT_EQ(icon_name, "tesk");
  // The item names its picture by directory and name, so the file is that directory's "tesk.png".
  GdkPixbuf* icon = gdk_pixbuf_new_from_file((std::filesystem::path(icon_path) / (icon_name + ".png")).c_str(), nullptr);
  ASSERT_NE(icon, nullptr) << icon_path;
  // Two strips of 48 pixels side by side: the light panel from x = 0, the dark one from x = 48.
  GdkPixbuf* panel = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 96, 48);
  const int on_light = standing_out(icon, 0xEE, panel, 0);
  const int on_dark = standing_out(icon, 0x22, panel, 48);
  EXPECT_TRUE(gdk_pixbuf_save(panel, "tray-panel.png", "png", nullptr, nullptr));
  g_object_unref(panel);
  g_object_unref(icon);
  // Both counts are needed: a plain black icon would pass on the light panel and vanish on the
  // dark one, and a plain white one the other way round.
  EXPECT_GE(on_light, 40);
  EXPECT_GE(on_dark, 40);
  // No other client holds the factory combinations here, so both lines carry their key labels;
  // they are disabled all the same.
  EXPECT_EQ(rows, (std::vector<Row>{{"Abrir o Tesk", true},
                                    {"Reabrir o Tesk: Control + Option + Command + V", false},
                                    {"Ocultar na hora: Control + Option + Command + X", false},
                                    {"Fechar o Tesk", true}}));
}

}  // namespace
}  // namespace tesk
