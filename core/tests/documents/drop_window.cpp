// A drop of a file on the real "opening" window: a drag from a window of the
// test, driven by the X server's test input, ends on the web view. The window
// event carries the file's path, and the page stays where it was (a dropped
// file never becomes a navigation).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "core/src/commands.hpp"
#include "core/src/configuration.hpp"
#include "framework/gtk/gtk_app.hpp"
#include "testkit/main_thread_wait.hpp"
#include "testkit/temp_dir.hpp"

namespace tesk::test_pages {
// Runs the GTK application on the test's main thread while a driver thread moves the pointer with
// xdotool. The setup handler publishes a Core, builds the window the drag starts from and starts
// the driver. The driver waits for the page, performs the drag, waits for the drop event, compares
// the page's address before and after, and calls exit, which lets run() return. The mutex guards
// the list of drops that both threads use, while the failures belong to the driver until it is
// joined.
std::span<const framework::Asset> assets();
}

namespace tesk {
namespace {

using namespace std::chrono_literals;
using framework::App;

// Runs a function body in the page and waits for its result. The call is posted to the main thread
// and the reply comes through a promise, so page() must run on another thread: on the main one,
// get() would block the loop that delivers the reply. An error comes back as a null Json.
Json page(App& app, const std::string& label, const std::string& body) {
  std::promise<std::expected<Json, std::string>> p;
  auto f = p.get_future();
  app.main_thread().post([&] {
    framework::gtk::call_page_function(app, label, body, [&](std::expected<Json, std::string> r) { p.set_value(r); });
  });
  auto r = f.get();
  return r ? *r : Json();
}

bool page_until(App& app, const std::string& label, const std::string& body, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Only a JSON true ends the wait. An error gives null and counts as "not yet", so polling can
    // begin before the page is there.
    if (page(app, label, body) == Json(true)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
  // GTK reads the list up to the null pointer at its end.
  gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

int xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()); }

TEST(DropOnTheWindow, TheOpeningWindowReceivesThePathsAndStaysOnItsPage) {
  testkit::TempDir home("drop-home");
  // Each variable gets a folder of its own in the temp directory. This happens before the runtime
  // starts its threads, since setenv must not run while another thread reads the environment.
  for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    std::filesystem::create_directories(home / v);
    setenv(v, (home / v).c_str(), 1);
  }
  testkit::TempDir files("drop");
  const auto file = files.write("relatório.pdf", "pdf");
  // The "ó" of the name is percent-encoded in the URI, so the path expected at the end also shows
  // that the event decodes it.
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  ASSERT_NE(uri, nullptr);

  Runtime runtime(2);
  auto [sender, receiver] = core_channel();
  CommandBridge bridge(CoreSlot(receiver), runtime.executor());
  std::mutex mutex;
  std::vector<framework::WindowEvent> drops;
  std::vector<std::string> failures;
  std::thread driver;
  // Set as the first step of setup; the command handler dereferences it, so no command may arrive
  // earlier.
  App* the_app = nullptr;

  framework::Handlers handlers;
  handlers.command = [&](const framework::Call& c) { return bridge.handle_command(*the_app, c); };
  handlers.window_event = [&](App&, const framework::WindowEvent& e) {
    if (e.kind != framework::WindowEvent::Kind::FilesDropped) return;
    std::lock_guard lock(mutex);
    drops.push_back(e);
  };
  handlers.setup = [&](App& app) -> std::expected<void, std::string> {
    the_app = &app;
    sender.send(Core{});
    // The drag's source: a small window of its own at the screen's corner.
    GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The window covers 200 by 200 pixels from the corner, so the press at (100, 100) lands on it.
    gtk_window_move(GTK_WINDOW(source), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(source), 200, 200);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    // Only the first mouse button starts the drag, and a URI list is the one format offered.
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    // The URI is passed as a plain pointer, so it must live until run() has returned; it is freed
    // only after that.
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), uri);
    gtk_widget_show_all(source);
    // Moves the opening window to the right of the source, so that it does not cover the press
    // point.
    if (auto* w = app.window("opening")) w->set_position({400, 60});

    // The driver needs its own thread: it blocks in page(), and setup must return for the main
    // loop to go on.
    driver = std::thread([&] {
      auto check = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
      };
      const bool loaded = page_until(app, "opening", "return window.location.href === 'tesk://localhost/windows/opening/index.html' && "
                                              "document.readyState === 'complete';");
      check(loaded, "the opening page did not load");
      const Json before = page(app, "opening", "return window.location.href;");
      std::this_thread::sleep_for(500ms);
      // Press on the source, move past the drag threshold, then over the web view, and drop.
      xdotool("mousemove 100 100");
      std::this_thread::sleep_for(200ms);
      xdotool("mousedown 1");
      // The first step moves 10 pixels sideways to begin the drag. The pauses let both windows
      // handle the motion, and the last step is a further move over the web view before the button
      // is released.
      for (const char* step : {"mousemove 110 104", "mousemove 130 110", "mousemove 200 150", "mousemove 400 250",
                               "mousemove 700 300", "mousemove 720 320"}) {
        std::this_thread::sleep_for(150ms);
        xdotool(step);
      }
      std::this_thread::sleep_for(500ms);
      xdotool("mouseup 1");
      const auto end = std::chrono::steady_clock::now() + 20s;
      // Ends at the first drop or after 20 s. A drop that never came shows up below, where exactly
      // one event is expected.
      while (std::chrono::steady_clock::now() < end) {
        {
          std::lock_guard lock(mutex);
          if (!drops.empty()) break;
        }
        std::this_thread::sleep_for(50ms);
      }
      std::this_thread::sleep_for(1s);  // a navigation would have started by now
      const Json after = page(app, "opening", "return window.location.href;");
      check(after == before, "the opening window navigated: " + before.dump() + " -> " + after.dump());
      app.exit(0);
    });
    return {};
  };

  const int code = framework::gtk::run(application_configuration(test_pages::assets()), std::move(handlers));
  // After the join the failures can be read without a lock, and they are reported from the test's
  // own thread.
  driver.join();
  runtime.stop();
  g_free(uri);
  EXPECT_EQ(code, 0);
  for (auto& f : failures) ADD_FAILURE() << f;
  std::lock_guard lock(mutex);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].window, "opening");
  EXPECT_EQ(drops[0].paths, std::vector<std::string>{file.string()});
}

}  // namespace
}  // namespace tesk
