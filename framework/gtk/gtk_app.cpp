/*
 * Runs a desktop application on GTK 3 and WebKitGTK: `run` settles which process is the primary
 * instance, opens the display, builds the application object and stays in the GTK main loop until
 * an exit is asked for. Each configured window holds one web view, whose pages are served from the
 * configuration's assets over the tesk scheme. A page call enters through the script message
 * handler and goes to `dispatch` with a reply object; events travel the other way, through the
 * event queue and `deliver`. Work arriving on other threads is posted to the main thread, and the
 * list of live window labels sits under a mutex so that those threads can read it. On the way out,
 * the signal sources and the instance listener go before the application they point at.
 */
#include "framework/gtk/gtk_app.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/src/durable_file.hpp"
#include "base/src/log.hpp"
#include "base/src/runtime.hpp"
#include "framework/gtk/hotkeys_x11.hpp"
#include "framework/gtk/single_instance.hpp"
#include "framework/gtk/tray.hpp"

namespace tesk::framework::gtk {

namespace {

// The closing slash is part of the test in `own_origin`: without it, a longer host name that
// merely begins with localhost would pass as the program's own.
constexpr std::string_view kOriginSlash = "tesk://localhost/";
// This is the body of an async function, not a whole script. `name` and `payload` are its
// arguments, bound by the dictionary keys that `deliver` fills in, so the keys there and the names
// here must stay the same.
constexpr const char* kDispatch = "return window.__teskDispatch(name, JSON.parse(payload));";
constexpr const char* kStateFile = ".window-state.json";

// True when this process chose WebKit's shared-memory presenter itself (see
// `run`), so the programs it opens do not inherit the choice.
std::atomic<bool> presenter_set_here{false};

// Set by tests only, before the windows exist.
std::string& test_document_start_script() {
  // The window constructor reads this string once, so a later change has no effect on windows that
  // already exist.
  static std::string script;
  return script;
}

bool own_origin(std::string_view uri) { return uri.starts_with(kOriginSlash); }

bool web_address(std::string_view uri) { return uri.starts_with("https://") || uri.starts_with("http://"); }

// GLib hands a source over to the main thread under locks of its own
// (futexes), which the thread sanitizer does not see: say so at both ends,
// or everything the job carries looks raced.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void handed_over(void* job) { __tsan_release(job); }
void taken_over(void* job) { __tsan_acquire(job); }
#else
void handed_over(void*) {}
void taken_over(void*) {}
#endif

// Runs a heap-held function on the default main context, always later (never
// inline, even from the main thread), from any thread.
void post_to_main(tesk::MainThread::Job task) {
  // The job moves to the heap because it outlives this call. The source owns it from here: the
  // destroy notifier deletes it whether the job ran or the source was destroyed before its turn.
  auto* heap = new tesk::MainThread::Job(std::move(task));
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority than ordinary events. Raising this one to the default
  // keeps a steady stream of events from holding posted jobs back, and jobs of equal priority run
  // in the order they were attached.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        // Paired with the release made before the attach. The destroy notifier repeats it, since
        // it can also be the first code to touch the job.
        taken_over(data);
        (*static_cast<tesk::MainThread::Job*>(data))();
        // An idle source repeats for as long as its callback returns true, so this makes the job
        // run once; the removal also triggers the notifier that deletes it.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) {
        taken_over(data);
        delete static_cast<tesk::MainThread::Job*>(data);
      });
  // This must come before the attach. Once attached, the main thread may run and delete the job at
  // any moment, and `heap` may no longer be touched here.
  handed_over(heap);
  g_source_attach(source, nullptr);
  // The context took its own reference in the attach, so this gives up only the creator's one.
  g_source_unref(source);
}

// The window class keeps a reference to the application, and the application owns the windows.
// Window methods that use members of the application are therefore defined further down, after
// both classes are complete.
class GtkAppImpl;

// One top-level GTK window with one web view filling it. It holds its own references to the
// window, the view and the view's content manager, and it hands its address to their signals, so
// it must not move and must disconnect before it goes. Its methods call GTK directly and belong on
// the main thread.
class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkAppImpl& app, const WindowConfig& config, WebKitWebView* related);
  ~GtkWindowImpl() override;

  const std::string& label() const override { return label_; }
  Result show() override {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  Result hide() override {
    gtk_widget_hide(window_);
    return {};
  }
  bool is_visible() const override { return gtk_widget_get_visible(window_); }
  Result set_focus() override {
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  bool is_focused() const override { return gtk_window_is_active(GTK_WINDOW(window_)); }
  Result minimize() override {
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  }
  Result unminimize() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  bool is_minimized() const override { return minimized_; }
  Result maximize() override {
    gtk_window_maximize(GTK_WINDOW(window_));
    return {};
  }
  Result unmaximize() override {
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return {};
  }
  bool is_maximized() const override { return gtk_window_is_maximized(GTK_WINDOW(window_)); }
  void close() override;
  void start_dragging() override;
  Position position() const override {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return {x, y};
  }
  Result set_position(Position p) override {
    gtk_window_move(GTK_WINDOW(window_), p.x, p.y);
    return {};
  }
  Size size() const override {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return {w, h};
  }
  Result set_size(Size s) override {
    // GTK takes only positive sizes in a resize, so zero and negative ones are refused here before
    // the call: 0 by 600 gives InvalidSize and leaves the window as it was.
    if (s.width <= 0 || s.height <= 0) return std::unexpected(std::string("InvalidSize"));
    gtk_window_resize(GTK_WINDOW(window_), s.width, s.height);
    return {};
  }
  Result set_min_size(std::optional<Size> s) override {
    min_size_ = s;
    GdkGeometry g{};
    // No value means no lower limit, expressed as a minimum of 0 by 0. `min_size` returns the
    // remembered request, because GTK offers no way to read the hints back.
    g.min_width = s ? s->width : 0;
    g.min_height = s ? s->height : 0;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
    return {};
  }
  std::optional<Size> min_size() const override { return min_size_; }
  double scale_factor() const override { return gtk_widget_get_scale_factor(window_); }
  std::optional<Monitor> current_monitor() const override;
  void set_title(std::string title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }
  std::string title() const override {
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    // GTK returns null for a window that has no title, and a std::string must not be built from
    // null.
    return t ? t : "";
  }
  Result set_skip_taskbar(bool skip) override {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), skip);
    return {};
  }
  bool skips_taskbar() const override { return gtk_window_get_skip_taskbar_hint(GTK_WINDOW(window_)); }
  Result set_theme(std::optional<Theme> theme) override {
    // The preference belongs to GTK's default settings object, so it changes the whole process and
    // not just this window. An empty `theme` compares unequal to Dark and so gives FALSE.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 theme == Theme::Dark ? TRUE : FALSE, nullptr);
    return {};
  }
  Result set_content_protected(bool on) override {
    content_protected_ = on;
    return {};
  }
  bool content_protected() const override { return content_protected_; }
  void reload() override { webkit_web_view_reload(view_); }

  Size outer_size() const override {
    GdkWindow* gw = gtk_widget_get_window(window_);
    // There is no GdkWindow until the widget is realized, so there is no frame to measure yet and
    // the client size stands in for it.
    if (!gw) return size();
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    return {r.width, r.height};
  }
  Position inner_position() const override {
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (!gw) return position();
    int x = 0, y = 0;
    // This is the origin of the content area in root coordinates, whereas `position` reports the
    // window's reference point, which usually counts the frame of the window manager. The two
    // differ by the decorations.
    gdk_window_get_origin(gw, &x, &y);
    return {x, y};
  }
  Result center() override;
  Result show_without_focus() override {
    GtkWindow* w = GTK_WINDOW(window_);
    // The flag is saved and put back, so that suppressing focus applies to this one mapping and a
    // later `show` behaves as the window was configured.
    const gboolean focus = gtk_window_get_focus_on_map(w);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_widget_show(window_);
    // Raised through GDK rather than presented, because presenting would also ask for the focus.
    // An unrealized window has no GdkWindow to raise.
    if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_raise(gw);
    gtk_window_set_focus_on_map(w, focus);
    return {};
  }
  bool is_on_active_space() const override { return true; }
  Result set_content_visible(bool visible) override {
    // Hides only the web view inside the window; the window itself keeps its place and its own
    // visibility.
    gtk_widget_set_visible(GTK_WIDGET(view_), visible);
    return {};
  }
  bool content_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(view_)); }
  Result observe_iconify(std::function<void(bool)> observer) override {
    iconify_observer_ = std::move(observer);
    return {};
  }
  Result add_initialization_script(std::string script) override {
    // The script is added to the content manager and runs at the start of documents loaded from
    // then on, not in the one already showing. `run` calls the `window_created` handler before the
    // first load, so a script added there also reaches the first page.
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, s);
    webkit_user_script_unref(s);
    return {};
  }
  void add_accelerators(GtkAccelGroup* group) { gtk_window_add_accel_group(GTK_WINDOW(window_), group); }

  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  void load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer self);
  static WebKitWebView* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);

  GtkAppImpl& app_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  // These remember what GTK last reported or was last asked for. The `last_` values let the signal
  // handlers tell a real change from a repeated notification.
  std::optional<Size> min_size_;
  bool content_protected_;
  bool minimized_ = false;
  std::function<void(bool)> iconify_observer_;
  Size last_size_;
  Position last_position_;
  int last_scale_ = 1;
};

// Owns the windows, the WebKit context and the event queue, and forwards what happens to them to
// the caller's handlers. The thread that constructs it becomes its main thread, and `run` must be
// called on that same thread. `windows_` has no lock and belongs to that thread.
class GtkAppImpl final : public App {
 public:
  GtkAppImpl(AppConfig config, Handlers handlers);
  ~GtkAppImpl() override;

  int run();
  void run_ended() {
    if (handlers_.ended) handlers_.ended(*this);
  }

  const AppConfig& config() const override { return config_; }
  // The map compares with std::less<>, so a string_view is looked up without building a string. An
  // unknown label gives null, and the application keeps ownership of what is returned.
  Window* window(std::string_view label) override {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  std::vector<std::string> window_labels() const override {
    // Reads the guarded copy of the labels instead of `windows_`, so this can be called while the
    // main thread opens or closes windows.
    std::lock_guard lock(mutex_);
    return live_labels_;
  }
  tesk::MainThread& main_thread() override { return main_; }
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const Json& payload) override;
  void exit(int code) override;
  void restart() override {
    // Only marks the wish. The new program is started by the free function `run`, after the loop
    // has ended and this object has been destroyed.
    restart_ = true;
    exit(0);
  }
  std::vector<Monitor> monitors() const override;
  std::optional<Monitor> primary_monitor() const override;
  std::expected<void, std::string> open_url(const std::string& url,
                                            const std::optional<std::string>& application) override;
  std::expected<void, std::string> clipboard_write_text(const std::string& text) override;
  void save_dialog(SaveDialogOptions options,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;
  std::expected<void, std::string> save_window_state() override;
  const Folders& folders() const override { return folders_; }
  Result register_hotkey(const std::string& text) override {
    // Capturing by reference is sound in this group of methods because `on_main_thread` does not
    // return before the job has finished with the caller's arguments.
    return on_main_thread([&] { return hotkeys().grab(text); });
  }
  Result unregister_hotkey(const std::string& text) override {
    return on_main_thread([&] { return hotkeys().ungrab(text); });
  }
  Result build_tray(TrayDefinition definition) override {
    return on_main_thread([&] { return tray().build(std::move(definition)); });
  }
  Result set_menu_item_text(const std::string& id, const std::string& text) override {
    return on_main_thread([&] { return tray().set_text(id, text); });
  }
  Result insert_menu_item(const MenuItem& item, const std::string& before_id) override {
    return on_main_thread([&] { return tray().insert(item, before_id); });
  }
  Result remove_menu_item(const std::string& id) override {
    return on_main_thread([&] { return tray().remove(id); });
  }
  Result set_menu_bar(std::vector<MenuBarMenu> menus) override;
  bool reduce_transparency() const override;
  void observe_display_options(std::function<void()> observer) override;

  // Called by the windows.
  void dispatch(GtkWindowImpl& from, Call call);
  void window_event(WindowEvent event) {
    if (handlers_.window_event) handlers_.window_event(*this, event);
  }
  void page_loading(const std::string& label) { queue_.reset(label); }
  void web_process_terminated(const std::string& label) {
    queue_.reset(label);
    if (handlers_.web_process_terminated) handlers_.web_process_terminated(*this, label);
  }
  void window_destroyed(const std::string& label);
  void second_launch(Handover h) {
    if (handlers_.second_launch) handlers_.second_launch(*this, std::move(h.arguments), std::move(h.working_folder));
  }
  WebKitWebContext* context() const { return context_; }
  std::optional<Monitor> monitor_of(GdkMonitor* m) const;
  void restore_state(GtkWindowImpl& w, const WindowConfig& config);
  GtkWindowImpl* gtk_window(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  bool restart_requested() const { return restart_; }

 private:
  // Runs `f` on the main thread and waits for it there.
  template <class F>
  auto on_main_thread(F f) -> decltype(f()) {
    // Running inline on the main thread is necessary, not just quicker: a posted job could not
    // start while this same thread sat waiting for it.
    if (main_.is_current()) return f();
    std::promise<decltype(f())> p;
    auto done = p.get_future();
    // Posted directly and not through `main_`, whose jobs are dropped once the application goes; a
    // dropped job would leave the caller waiting for ever. The caller blocks until the main loop
    // reaches the job, so it must not hold a lock that the main thread needs in the meantime.
    post_to_main([&] { p.set_value(f()); });
    return done.get();
  }
  X11Hotkeys& hotkeys() {
    // Made at the first request, so a program that registers no global shortcut never creates this
    // object. It is reached through `on_main_thread`, which is why the check needs no lock.
    if (!hotkeys_) {
      hotkeys_ = std::make_unique<X11Hotkeys>([this](std::uint32_t id, bool pressed) {
        if (handlers_.global_shortcut) handlers_.global_shortcut(*this, id, pressed);
      });
    }
    return *hotkeys_;
  }
  Tray& tray() {
    if (!tray_) {
      // The tray gets a folder of its own under the user's runtime directory, kept apart from
      // other programs by the identifier. Its clicks end in `menu_event`, the same place where the
      // accelerators of `set_menu_bar` arrive.
      const char* runtime = g_get_user_runtime_dir();
      tray_ = std::make_unique<Tray>(config_.identifier, std::filesystem::path(runtime) / config_.identifier / "tray",
                                     [this](const std::string& id) { menu_event(id); });
    }
    return *tray_;
  }
  void menu_event(const std::string& id) {
    if (handlers_.menu_event) handlers_.menu_event(*this, id);
  }
  GSettingsSchema* a11y_schema() const;

  // The `MainThread` that the rest of the program sees. Its jobs are tied to the life of the
  // application through `alive`.
  class Main final : public tesk::MainThread {
   public:
    // Jobs still queued when the application goes are dropped, not run: they
    // may hold the application.
    void post(Job job) override {
      // The job carries its own share of the flag, since it may run after this object has been
      // destroyed. The destructor of the application clears the flag on the main thread, where the
      // jobs run too, so it cannot change between the check and the call.
      post_to_main([alive = alive, job = std::move(job)]() mutable {
        if (alive->load()) job();
      });
    }
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    bool is_current() const override { return std::this_thread::get_id() == id; }
    // Taken when the object is built, which fixes the constructing thread as the main one for
    // every later `is_current`.
    std::thread::id id = std::this_thread::get_id();
  };

  static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
  void serve(WebKitURISchemeRequest* request);
  void deliver(const std::string& label, const EventQueue::Event& event);
  // Dereferences the configuration folder without a check; both callers return early when that
  // folder is unknown.
  std::filesystem::path state_file() const { return *folders_.config / kStateFile; }

  // The order of these members matters: `folders_` is initialized from the identifier in
  // `config_`, so `config_` must stay declared before it.
  AppConfig config_;
  Handlers handlers_;
  Main main_;
  Folders folders_;
  std::vector<std::pair<std::string, std::string>> headers_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<GtkWindowImpl>, std::less<>> windows_;
  // Closed windows are parked here instead of being destroyed, so a pointer to one stays valid
  // until the application itself goes.
  std::vector<std::unique_ptr<GtkWindowImpl>> closed_;
  EventQueue queue_;
  mutable std::mutex mutex_;
  // Holds the labels of the windows in `windows_`, guarded by `mutex_`. Both must be updated
  // together when a window appears or goes, or `emit_to` would refuse a live window or accept a
  // closed one.
  std::vector<std::string> live_labels_;
  int exit_code_ = 0;
  bool exiting_ = false;
  bool restart_ = false;
  // The persisted window's last size and place while not maximised.
  std::optional<std::pair<Position, Size>> normal_geometry_;
  std::unique_ptr<X11Hotkeys> hotkeys_;
  std::unique_ptr<Tray> tray_;
  GtkAccelGroup* accelerators_ = nullptr;
  // Each string has its own allocation because the accelerator closures keep its address, which
  // must not change when the vector grows.
  std::vector<std::unique_ptr<std::string>> accelerator_ids_;
  GSettings* a11y_ = nullptr;
  std::vector<std::function<void()>> display_observers_;
};

// ---------------------------------------------------------------------------
// The reply of one page call

class GtkReply final : public Reply {
 public:
  GtkReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~GtkReply() override {
    // Done in this destructor because the override of `deliver` below can still be reached here;
    // in the base destructor a virtual call would no longer arrive at it.
    reject_if_unanswered();
    // Whatever thread drops the last reference, the WebKit objects go on the main thread.
    if (reply_) {
      post_to_main([r = reply_, c = context_] {
        webkit_script_message_reply_unref(r);
        g_object_unref(c);
      });
    }
  }

 protected:
  void deliver(std::expected<Json, std::string> answer) override {
    // The posted job takes references of its own, so it does not depend on this object still being
    // alive when it runs. That also covers an answer sent from the destructor, whose release of
    // the members is queued behind it.
    auto* r = webkit_script_message_reply_ref(reply_);
    auto* c = JSC_CONTEXT(g_object_ref(context_));
    post_to_main([r, c, answer = std::move(answer)] {
      if (answer) {
        // A value resolves the promise on the page's side; the error branch rejects it with the
        // text as its message.
        const std::string text = answer->dump();
        JSCValue* v = jsc_value_new_from_json(c, text.c_str());
        webkit_script_message_reply_return_value(r, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(r, answer.error().c_str());
      }
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// ---------------------------------------------------------------------------
// Windows

GtkWindowImpl::GtkWindowImpl(GtkAppImpl& app, const WindowConfig& config, WebKitWebView* related)
    : app_(app), label_(config.label), content_protected_(config.content_protected) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK keeps a reference of its own to every top-level window and drops it on destroy. This
  // second one keeps the pointer valid until the destructor has finished with it.
  g_object_ref_sink(window_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, config.width, config.height);
  gtk_window_set_resizable(w, config.resizable);
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_keep_above(w, config.always_on_top);
  gtk_window_set_keep_below(w, config.always_on_bottom);
  gtk_window_set_accept_focus(w, config.focusable);
  gtk_window_set_focus_on_map(w, config.focus);
  gtk_window_set_deletable(w, config.closable);
  if (config.min_width > 0 || config.min_height > 0) set_min_size(Size{config.min_width, config.min_height});
  if (config.max_size) {
    // A call that sets geometry hints replaces the earlier ones as a whole, so the minimum is
    // given again next to the maximum.
    GdkGeometry g{};
    g.min_width = config.min_width;
    g.min_height = config.min_height;
    g.max_width = config.max_size->first;
    g.max_height = config.max_size->second;
    gtk_window_set_geometry_hints(w, nullptr, &g, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  set_skip_taskbar(config.skip_taskbar);
  if (config.centered) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (config.position) gtk_window_move(w, config.position->first, config.position->second);
  if (config.visible_on_all_workspaces) gtk_window_stick(w);

  ucm_ = webkit_user_content_manager_new();
  // The name here, the detail in the signal below and the handler that the pages post to must
  // agree. The variant with a reply is what lets `on_message` answer the call later through
  // `GtkReply`.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "tesk", nullptr);
  g_signal_connect(ucm_, "script-message-with-reply-received::tesk", G_CALLBACK(on_message), this);
  if (const std::string& script = test_document_start_script(); !script.empty()) {
    WebKitUserScript* observer =
        webkit_user_script_new_for_world(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, test_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, observer);
    webkit_user_script_unref(observer);
  }

  WebKitSettings* settings = webkit_settings_new();
  // The views paint in software. The choice of presenter in the free function `run` rests on this,
  // so the two belong together.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // One web process for both views: about half the memory of one each.
  if (related) {
    // A related view takes its web context from the view it is related to, which is why no context
    // is passed in this branch. The first window has nothing to relate to and names the context
    // itself.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", ucm_,
                                         "settings", settings, nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context(), "user-content-manager",
                                         ucm_, "settings", settings, nullptr));
  }
  g_object_unref(settings);
  // A new widget starts with a floating reference. Sinking it makes this object an owner, and the
  // container below adds its own reference.
  g_object_ref_sink(view_);
  // With dropping switched off, the view stops being a drop target at all, so files dragged over
  // it are not offered to the page or to `on_drag_data`.
  if (!config.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(view_));

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  gtk_widget_show(GTK_WIDGET(view_));
  // Sets the starting point for `on_scale`, so the first notification is reported only if the
  // scale has really changed since the window was built.
  last_scale_ = gtk_widget_get_scale_factor(window_);
}

GtkWindowImpl::~GtkWindowImpl() {
  // Disconnecting comes first: destroying the window can emit signals, and those would otherwise
  // call into an object that is already half gone. The references are released only after that.
  g_signal_handlers_disconnect_by_data(ucm_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
  g_object_unref(view_);
  g_object_unref(window_);
  g_object_unref(ucm_);
}

void GtkWindowImpl::close() {
  // The request is shared with the handlers of the event. They run inside `window_event`, so a
  // refusal has to be made before that call returns in order to count.
  auto request = std::make_shared<CloseRequest>();
  app_.window_event({.kind = WindowEvent::Kind::CloseRequested, .window = label_, .close = request});
  if (!request->prevented()) {
    std::string label = label_;
    // Destroying the window inside its own signal or call is unsafe: later.
    app_.main_thread().post([app = &app_, label] { app->window_destroyed(label); });
  }
}

void GtkWindowImpl::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The window manager takes over from here. It needs the pointer in root coordinates, read fresh
  // from the device because the request may come from a page call with no GTK event at hand;
  // button 1 is the one whose release ends the move.
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
}

std::optional<Monitor> GtkWindowImpl::current_monitor() const {
  GdkWindow* gw = gtk_widget_get_window(window_);
  GdkDisplay* display = gtk_widget_get_display(window_);
  // An unrealized window is on no monitor yet, so the primary one answers for it. X11 may have no
  // primary set, hence the fall back to the first monitor; with no monitor at all the result is
  // empty.
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  return app_.monitor_of(m);
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->close();
  return TRUE;  // the close, when it happens, is ours
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  const Size s = w->size();
  const Position p = w->position();
  // GTK sends this signal for moves, resizes and restacking alike, often with nothing new in it.
  // Comparing with the last values reports only what changed: a window of 800 by 600 dragged from
  // x 10 to x 30 gives one Moved and no Resized.
  if (!(s == w->last_size_)) {
    w->last_size_ = s;
    w->app_.window_event({.kind = WindowEvent::Kind::Resized, .window = w->label_, .size = s});
  }
  if (!(p == w->last_position_)) {
    w->last_position_ = p;
    w->app_.window_event({.kind = WindowEvent::Kind::Moved, .window = w->label_, .position = p});
  }
  // FALSE lets GTK go on with its own handling of the event, which the layout of the window
  // depends on.
  return FALSE;
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  const bool iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  const bool changed = iconified != w->minimized_;
  // Stored before the observer is called, so an observer that asks `is_minimized` gets the new
  // state.
  w->minimized_ = iconified;
  // X11 tells of an iconify after the fact; the observer hears of both ways.
  if (changed && (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && w->iconify_observer_) w->iconify_observer_(iconified);
  return FALSE;
}

Result GtkWindowImpl::center() {
  auto m = current_monitor();
  if (!m) m = app_.primary_monitor();
  if (!m) return std::unexpected(std::string("NoMonitor"));
  // Centres the frame, not just the content, within the work area, which leaves out panels. For a
  // work area of 1920 by 1050 at (0, 30) and an outer size of 800 by 600, the window goes to x = 0
  // + 1120 / 2 = 560 and y = 30 + 450 / 2 = 255.
  const Size outer = outer_size();
  gtk_window_move(GTK_WINDOW(window_), m->work_position.x + (m->work_size.width - outer.width) / 2,
                  m->work_position.y + (m->work_size.height - outer.height) / 2);
  return {};
}

void GtkWindowImpl::on_scale(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  const int scale = gtk_widget_get_scale_factor(w->window_);
  // GTK 3 scale factors are whole numbers, so plain equality is enough to drop a notification that
  // brings no change.
  if (scale == w->last_scale_) return;
  w->last_scale_ = scale;
  w->app_.window_event({.kind = WindowEvent::Kind::ScaleFactorChanged, .window = w->label_, .scale = double(scale)});
}

gboolean GtkWindowImpl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // Only the program's own pages speak to the core.
  const char* uri = webkit_web_view_get_uri(w->view_);
  // Checked against the address the view shows at the moment of the call, before any of the
  // message is read. A view with no address yet is refused as well.
  if (!uri || !own_origin(uri)) {
    webkit_script_message_reply_return_error_message(reply, not_allowed_text("").c_str());
    return TRUE;
  }
  char* text = jsc_value_to_json(value, 0);
  // Exceptions are off, so text that is not JSON gives a discarded value instead of throwing
  // through WebKit's C code. `read_message` judges the result, together with the window's label
  // and the configured capabilities.
  Json message = text ? Json::parse(text, nullptr, false) : Json();
  g_free(text);
  auto read = read_message(message, w->label_, w->app_.config().capabilities);
  if (!read) {
    webkit_script_message_reply_return_error_message(reply, read.error().c_str());
    return TRUE;
  }
  // The reply object takes its own references to the WebKit reply and its script context, so both
  // outlast this signal handler. Returning TRUE tells WebKit that the message is handled and that
  // the answer may come later.
  Call call{std::move(read->first), w->label_, std::move(read->second),
            std::make_shared<GtkReply>(reply, jsc_value_get_context(value))};
  w->app_.dispatch(*w, std::move(call));
  return TRUE;
}

gboolean GtkWindowImpl::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // Responses keep WebKit's default handling. This return has to come before the cast below, which
  // is valid only for navigation and new-window decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  const auto kind = webkit_navigation_action_get_navigation_type(action);
  const bool form = kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED || kind == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
  // Only an ordinary navigation within the program's own origin may proceed. A form submission is
  // refused even there, and so is a request to open one of the own pages in a new window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_origin(uri) && !form) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the window. A link the person clicked goes
  // to the system browser.
  if (!form && web_address(uri) && webkit_navigation_action_is_user_gesture(action)) {
    (void)w->app_.open_url(uri, std::nullopt);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // The start is the right moment: scripts of the new page may already call `listen` before the
  // load has finished, and a reset made then would come too late and hit the new page's
  // registrations.
  if (event == WEBKIT_LOAD_STARTED) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    w->app_.page_loading(w->label_);
  }
}

gboolean GtkWindowImpl::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->app_.web_process_terminated(w->label_);
  return TRUE;
}

void GtkWindowImpl::on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                 gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    // An address that is no local file gives null and is skipped. If nothing remains, no event is
    // sent, so a handler of FilesDropped always gets at least one path.
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  if (!paths.empty()) {
    w->app_.window_event({.kind = WindowEvent::Kind::FilesDropped, .window = w->label_, .paths = std::move(paths)});
  }
}

// Null tells WebKit that no new view is made, so a page cannot open a window of its own.
WebKitWebView* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---------------------------------------------------------------------------
// The app

GtkAppImpl::GtkAppImpl(AppConfig config, Handlers handlers)
    : config_(std::move(config)), handlers_(std::move(handlers)), folders_(resolve_folders(config_.identifier)) {
  headers_ = asset_headers(config_);
}

GtkAppImpl::~GtkAppImpl() {
  // Cleared before anything is taken down, so jobs still in the main loop's queue find the flag
  // false and do not touch the members that go next.
  main_.alive->store(false);
  tray_.reset();
  hotkeys_.reset();
  if (a11y_) g_object_unref(a11y_);
  if (accelerators_) g_object_unref(accelerators_);
  // The windows go while the context their views use still has this object's reference, and while
  // the other members that they reach through their reference to the application still exist.
  windows_.clear();
  closed_.clear();
  if (context_) g_object_unref(context_);
}

int GtkAppImpl::run() {
  // The web views' own storage lives with the program's data.
  WebKitWebsiteDataManager* data = nullptr;
  if (folders_.local_data) {
    const std::string base = (*folders_.local_data / "webview").string();
    const char* cache_home = g_get_user_cache_dir();
    const std::string cache = (std::filesystem::path(cache_home) / config_.identifier / "webview").string();
    // Made here, before the web views make theirs: the stores of the pages
    // (cookies, the HSTS list) are their user's alone.
    (void)make_private_folders(base);
    (void)make_private_folders(cache);
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } else {
    // Without a known data folder nothing is kept on disk: cookies and the like last only as long
    // as the process.
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The scheme must be registered before the windows are made, because the loop below already
  // loads their pages from it. Marking it as secure lets pages use the features that browsers keep
  // for secure origins.
  webkit_web_context_register_uri_scheme(context_, "tesk", on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tesk");

  WebKitWebView* first = nullptr;
  for (const WindowConfig& c : config_.windows) {
    auto w = std::make_unique<GtkWindowImpl>(*this, c, first);
    // The first view in the configuration becomes the one that all later views are related to, so
    // the order of the windows decides which of them owns the context setting.
    if (!first) first = w->view();
    if (handlers_.window_created) handlers_.window_created(*this, *w);
    // Restored before the window is realized and shown, since a default size counts only for a
    // window that has not been shown yet.
    if (config_.persisted_window == c.label) restore_state(*w, c);
    GtkWindowImpl& ref = *w;
    windows_.emplace(c.label, std::move(w));
    {
      std::lock_guard lock(mutex_);
      live_labels_.push_back(c.label);
    }
    // Realizing creates the GdkWindow even for windows that start hidden, so the monitor and frame
    // queries work from here on without a fallback.
    gtk_widget_realize(ref.widget());
    if (handlers_.web_view_ready) handlers_.web_view_ready(*this, c.label);
    if (c.visible) ref.show();
    if (c.maximized) ref.maximize();
    // Loading comes last, after the handlers have had their chance to add scripts and after the
    // label is listed, so an event sent to the window from this point is accepted.
    ref.load(page_url(c.page));
  }

  if (handlers_.setup) {
    auto done = handlers_.setup(*this);
    if (!done) {
      std::cerr << "the set-up step failed: " << done.error() << std::endl;
      // The main loop never starts in this case. The caller still does its normal clean-up and
      // returns this code.
      return 101;
    }
  }
  // The set-up step may already have asked to exit. There was no loop to quit at that time, so
  // starting one now would leave the program running with nobody to end it.
  if (!exiting_) gtk_main();
  return exit_code_;
}

void GtkAppImpl::on_scheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkAppImpl*>(self)->serve(request);
}

void GtkAppImpl::serve(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // WebKit waits until each request is finished one way or the other, so every early return goes
  // through this helper.
  auto fail = [&](const char* why) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
  };
  if (!own_origin(uri)) return fail("not the program's origin");
  // The prefix has 17 characters and the cut is made at 16, which keeps the slash. A request that
  // ends in /app.js?v=1 first becomes /app.js?v=1 and then, cut at the first ? or #, /app.js. With
  // neither sign present, the npos result keeps the whole path.
  std::string path = uri.substr(kOriginSlash.size() - 1);
  path = path.substr(0, path.find_first_of("?#"));
  const Asset* asset = find_asset(config_.assets, path);
  if (!asset) return fail("no such asset");
  auto bytes = decompress(*asset);
  if (!bytes) return fail("the asset is damaged");
  // Copies the data, so the decompressed buffer may go at the end of this function while WebKit is
  // still reading the stream.
  GBytes* body = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(bytes->size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The content type must be among the headers: setting the headers discards
  // a type given on its own, and with nosniff a script without it is refused.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(asset->mime).c_str());
  for (const auto& [name, value] : headers_) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request and the response hold their own references to what they still need; these calls
  // drop only the ones made here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void GtkAppImpl::dispatch(GtkWindowImpl& from, Call call) {
  (void)from;
  BridgeHooks hooks{
      .listen =
          [this](const std::string& window, const std::string& event) {
            // Events can be waiting for a page that was not listening yet. `listen` hands those
            // over, and they are delivered here in order, before the call itself is answered by
            // the code that invoked the hook.
            for (auto& e : queue_.listen(window, event)) deliver(window, e);
          },
      .unlisten = [this](const std::string& window, const std::string& event) { queue_.unlisten(window, event); },
  };
  dispatch_call(*this, handlers_.command, hooks, std::move(call));
}

std::expected<void, std::string> GtkAppImpl::emit_to(std::string_view label, std::string_view event,
                                                     const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    // This check gives the caller an immediate error. The window may still close before the posted
    // job runs; `deliver` looks it up once more and then quietly does nothing.
    if (std::find(live_labels_.begin(), live_labels_.end(), label) == live_labels_.end()) {
      return std::unexpected("the window " + std::string(label) + " does not exist");
    }
  }
  std::string text;
  try {
    // Turned into text on the calling thread, so `payload` need not outlive the call and a failure
    // can still be returned. The dump throws, for instance, on a string that is not valid UTF-8.
    text = payload.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the event payload is not JSON: ") + e.what());
  }
  // Label and event are copied because the views passed in may be gone by the time the job runs.
  // The queue is touched only inside the job, which is why it needs no lock.
  main_.post([this, l = std::string(label), e = EventQueue::Event{std::string(event), std::move(text)}]() mutable {
    for (auto& ready : queue_.push(l, std::move(e))) deliver(l, ready);
  });
  return {};
}

void GtkAppImpl::deliver(const std::string& label, const EventQueue::Event& event) {
  GtkWindowImpl* w = gtk_window(label);
  if (!w) return;
  // The payload travels as an argument, never pasted into script text.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(event.name.c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(event.payload.c_str()));
  // The call takes over the floating variant from the builder, and -1 marks the script as
  // zero-terminated. The callback collects the result only to free it: a page whose handler throws
  // does not affect the sender.
  webkit_web_view_call_async_javascript_function(
      w->view(), kDispatch, -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (v) g_object_unref(v);
        if (error) g_error_free(error);
      },
      nullptr);
}

void GtkAppImpl::window_destroyed(const std::string& label) {
  auto it = windows_.find(label);
  // A second close of the same window ends here.
  if (it == windows_.end()) return;
  {
    std::lock_guard lock(mutex_);
    // The label goes first, so other threads asking `emit_to` are refused from now on, before the
    // window itself is taken out of the map.
    std::erase(live_labels_, label);
  }
  gtk_widget_hide(it->second->widget());
  // The object moves to `closed_`, hidden but alive, because code further up the stack may still
  // use it. Its entry in the map is erased, so lookups no longer find it.
  closed_.push_back(std::move(it->second));
  windows_.erase(it);
  // The program ends with its last window. Hidden windows still count, as they remain in the map.
  if (windows_.empty()) exit(0);
}

void GtkAppImpl::exit(int code) {
  if (!main_.is_current()) {
    main_.post([this, code] { exit(code); });
    return;
  }
  // The first exit wins and its code stays. The flag is set before the handlers run, so a handler
  // that calls `exit` again, or a second signal, returns here instead of starting over.
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  if (config_.persisted_window) {
    // Saving happens while the windows still exist. A failure is logged and does not stop the
    // exit.
    if (auto saved = save_window_state(); !saved) {
      log::warn("tesk_lib", "window state: the session window's state was not saved: " + saved.error());
    }
  }
  if (handlers_.run_event) handlers_.run_event(*this, RunEvent::Exit);
  // Outside a running loop there is nothing to quit, and GTK would complain. During set-up the
  // flag alone does the work: `run` sees it and skips the loop.
  if (gtk_main_level() > 0) gtk_main_quit();
}

std::optional<Monitor> GtkAppImpl::monitor_of(GdkMonitor* m) const {
  if (!m) return std::nullopt;
  GdkRectangle g, wa;
  // The geometry covers the whole monitor; the work area leaves out panels and docks and is what
  // `center` uses. The model name can be null and then becomes an empty string.
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  const char* model = gdk_monitor_get_model(m);
  return Monitor{.name = model ? model : "",
                 .position = {g.x, g.y},
                 .size = {g.width, g.height},
                 .work_position = {wa.x, wa.y},
                 .work_size = {wa.width, wa.height},
                 .scale = double(gdk_monitor_get_scale_factor(m))};
}

std::vector<Monitor> GtkAppImpl::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    if (auto m = monitor_of(gdk_display_get_monitor(d, i))) out.push_back(*m);
  }
  return out;
}

std::optional<Monitor> GtkAppImpl::primary_monitor() const {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  return monitor_of(m);
}

std::expected<void, std::string> GtkAppImpl::open_url(const std::string& url,
                                                      const std::optional<std::string>& application) {
  GError* error = nullptr;
  bool ok;
  if (application) {
    // An argument vector: neither the address nor the program goes through a shell.
    std::vector<char*> argv{const_cast<char*>(application->c_str()), const_cast<char*>(url.c_str()), nullptr};
    // A path that starts with a slash is run as it is; a bare program name is looked up in PATH.
    const GSpawnFlags flags = application->starts_with('/') ? G_SPAWN_DEFAULT : G_SPAWN_SEARCH_PATH;
    gchar** envp = g_get_environ();
    // The function takes the old vector and returns the new one, so the result must replace
    // `envp`, and only that result is freed below.
    if (presenter_set_here) envp = g_environ_unsetenv(envp, "WEBKIT_DISABLE_DMABUF_RENDERER");
    ok = g_spawn_async(nullptr, argv.data(), envp, flags, nullptr, nullptr, nullptr, &error);
    g_strfreev(envp);
  } else {
    GAppLaunchContext* launch = g_app_launch_context_new();
    if (presenter_set_here) g_app_launch_context_unsetenv(launch, "WEBKIT_DISABLE_DMABUF_RENDERER");
    ok = g_app_info_launch_default_for_uri(url.c_str(), launch, &error);
    g_object_unref(launch);
  }
  if (ok) return {};
  std::string message = error ? error->message : "the opener failed";
  if (error) g_error_free(error);
  return std::unexpected(message);
}

std::expected<void, std::string> GtkAppImpl::clipboard_write_text(const std::string& text) {
  // The text is copied into the job, because the caller's string may be gone when it runs. From
  // another thread the call returns at once, and success then means that the write was queued.
  auto write = [text] {
    GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(c, text.c_str(), gint(text.size()));
    // Asks the desktop's clipboard manager to take a copy, since on X11 the text otherwise
    // vanishes together with the program that offered it.
    gtk_clipboard_store(c);
  };
  if (main_.is_current()) {
    write();
  } else {
    post_to_main(write);
  }
  return {};
}

void GtkAppImpl::save_dialog(SaveDialogOptions options,
                             std::function<void(std::optional<std::filesystem::path>)> done) {
  main_.post([this, options = std::move(options), done = std::move(done)]() mutable {
    GtkWindow* parent = nullptr;
    for (auto& [label, w] : windows_) {
      // The loop does not stop at the first hit, so the last visible window in label order becomes
      // the parent. A parent named in the options replaces it if that window exists; an unknown
      // name leaves this choice in place.
      if (w->is_visible()) parent = GTK_WINDOW(w->widget());
    }
    if (options.parent) {
      if (auto it = windows_.find(*options.parent); it != windows_.end()) parent = GTK_WINDOW(it->second->widget());
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(options.title.c_str(), parent,
                                                                GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!options.default_name.empty()) gtk_file_chooser_set_current_name(fc, options.default_name.c_str());
    if (options.folder) gtk_file_chooser_set_current_folder(fc, options.folder->c_str());
    for (auto& [name, patterns] : options.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, name.c_str());
      for (auto& p : patterns) gtk_file_filter_add_pattern(f, p.c_str());
      gtk_file_chooser_add_filter(fc, f);
    }
    // The callback has to survive until the person answers, long after this job has ended. The
    // response handler calls it once, deletes it and then drops the dialog, so both are released
    // in one place.
    auto* heap = new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       auto* cb = static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data);
                       std::optional<std::filesystem::path> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           chosen = f;
                           g_free(f);
                         }
                       }
                       (*cb)(chosen);
                       delete cb;
                       g_object_unref(dialog);
                     }),
                     heap);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

void GtkAppImpl::restore_state(GtkWindowImpl& w, const WindowConfig& config) {
  if (!folders_.config) return;
  std::ifstream in(state_file());
  if (!in) return;
  auto json = nlohmann::json::parse(in, nullptr, false);
  // A missing, damaged or foreign file is treated as no saved state, and the window keeps the
  // values of its configuration.
  if (!json.is_object() || !json.contains(config.label) || !json[config.label].is_object()) return;
  const auto& s = json[config.label];
  auto number = [&](const char* key) -> std::optional<int> {
    // Values of another type, such as text or a fraction, count as absent. Each group below is
    // applied only when it is complete: a width without a height changes nothing.
    if (auto it = s.find(key); it != s.end() && it->is_number_integer()) return it->get<int>();
    return std::nullopt;
  };
  auto width = number("width"), height = number("height"), x = number("x"), y = number("y");
  if (width && height && *width > 0 && *height > 0) {
    // A saved size never undercuts the configured minimum: a stored width of 500 with a minimum of
    // 800 gives 800.
    gtk_window_set_default_size(GTK_WINDOW(w.widget()), std::max(*width, config.min_width),
                                std::max(*height, config.min_height));
  }
  if (x && y) {
    // Clears the centred placement that the constructor may have asked for, so that the saved
    // position is the one that counts.
    gtk_window_set_position(GTK_WINDOW(w.widget()), GTK_WIN_POS_NONE);
    gtk_window_move(GTK_WINDOW(w.widget()), *x, *y);
  }
  if (auto m = s.find("maximized"); m != s.end() && m->is_boolean() && m->get<bool>()) {
    gtk_window_maximize(GTK_WINDOW(w.widget()));
  }
}

std::expected<void, std::string> GtkAppImpl::save_window_state() {
  if (!config_.persisted_window) return {};
  if (!folders_.config) return std::unexpected("the configuration folder is unknown");
  GtkWindowImpl* w = gtk_window(*config_.persisted_window);
  if (!w) return std::unexpected("the window " + *config_.persisted_window + " does not exist");
  const Position p = w->position();
  const Size s = w->size();
  // The file holds one object per window label. What is already there is read first, so that only
  // the entry of the persisted window is replaced and the others survive. If the old content
  // cannot be parsed, a fresh object takes its place.
  nlohmann::json all = nlohmann::json::object();
  {
    std::ifstream in(state_file());
    if (in) {
      auto old = nlohmann::json::parse(in, nullptr, false);
      if (old.is_object()) all = std::move(old);
    }
  }
  all[*config_.persisted_window] = {
      {"x", p.x}, {"y", p.y}, {"width", s.width}, {"height", s.height}, {"maximized", w->is_maximized()}};
  (void)make_private_folders(*folders_.config);
  // A full disk must never cost the good file: side file, checked writes,
  // flush, close, then the rename.
  if (auto written = replace_file_durably(state_file(), all.dump()); !written) {
    return std::unexpected("the window state could not be written (" + written.error().step +
                           "): " + written.error().code.message());
  }
  return {};
}

Result GtkAppImpl::set_menu_bar(std::vector<MenuBarMenu> menus) {
  // GNOME has no global menu bar: the model's own items become accelerators
  // of both windows; the standard items are the web view's and the window
  // manager's own.
  if (!accelerators_) {
    accelerators_ = gtk_accel_group_new();
    for (auto& [label, w] : windows_) w->add_accelerators(accelerators_);
  }
  for (const MenuBarMenu& menu : menus) {
    for (const MenuBarEntry& e : menu.entries) {
      if (e.standard || !e.accelerator) continue;
      std::string accel = *e.accelerator;
      GdkModifierType mods = GdkModifierType(0);
      // Takes one modifier off the front at a time until no plus sign is left. CmdOrCtrl+Shift+K
      // sets the control bit, then the shift bit, and leaves K as the key.
      for (;;) {
        const auto plus = accel.find('+');
        if (plus == std::string::npos) break;
        const std::string mod = accel.substr(0, plus);
        if (mod == "CmdOrCtrl" || mod == "Ctrl" || mod == "Control") mods = GdkModifierType(mods | GDK_CONTROL_MASK);
        if (mod == "Shift") mods = GdkModifierType(mods | GDK_SHIFT_MASK);
        if (mod == "Alt") mods = GdkModifierType(mods | GDK_MOD1_MASK);
        accel = accel.substr(plus + 1);
      }
      // GTK matches accelerators against the lower-case key with Shift given as a modifier, so K
      // becomes k. Longer names such as F5 or Delete are case-sensitive key names and stay as
      // written.
      const std::string lower = accel.size() == 1 ? std::string(1, char(std::tolower(accel[0]))) : accel;
      const guint key = gdk_keyval_from_name(lower.c_str());
      // An unknown key name ends the whole call. Accelerators of entries before it are already
      // connected and stay so.
      if (key == GDK_KEY_VoidSymbol || key == 0) return std::unexpected(std::string("BadAccelerator"));
      accelerator_ids_.push_back(std::make_unique<std::string>(e.id));
      using Pair = std::pair<GtkAppImpl*, std::string*>;
      // The closure owns this pair and frees it through its notifier when it is finalized. The
      // pair only borrows the application and the id string, which therefore have to outlive the
      // accelerator group's use.
      auto* data = new Pair(this, accelerator_ids_.back().get());
      gboolean (*pressed)(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) =
          [](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer d) -> gboolean {
        auto* p = static_cast<Pair*>(d);
        p->first->menu_event(*p->second);
        // TRUE marks the key press as handled, so it goes no further.
        return TRUE;
      };
      GClosure* closure =
          g_cclosure_new(G_CALLBACK(pressed), data, [](gpointer d, GClosure*) { delete static_cast<Pair*>(d); });
      gtk_accel_group_connect(accelerators_, key, mods, GTK_ACCEL_VISIBLE, closure);
    }
  }
  return {};
}

GSettingsSchema* GtkAppImpl::a11y_schema() const {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  // GSettings aborts the process when a schema or a key does not exist, as on a desktop without
  // GNOME's schemas. Looking both up first turns that into a null result. The caller owns the
  // schema it gets and must release it.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.a11y.interface", TRUE);
  if (schema && !g_settings_schema_has_key(schema, "high-contrast")) {
    g_settings_schema_unref(schema);
    return nullptr;
  }
  return schema;
}

bool GtkAppImpl::reduce_transparency() const {
  // GNOME's high-contrast setting stands for the ask to reduce transparency.
  GSettingsSchema* schema = a11y_schema();
  if (!schema) return false;
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  const bool on = g_settings_get_boolean(settings, "high-contrast");
  g_object_unref(settings);
  g_settings_schema_unref(schema);
  return on;
}

void GtkAppImpl::observe_display_options(std::function<void()> observer) {
  display_observers_.push_back(std::move(observer));
  // One settings object and one signal connection serve all observers. Where the schema is
  // missing, the observer is kept but is never called.
  if (a11y_) return;
  GSettingsSchema* schema = a11y_schema();
  if (!schema) return;
  a11y_ = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  // Connected without a key name, so a change to any key of this schema calls the observers; they
  // have to read the value they care about themselves.
  g_signal_connect(a11y_, "changed", G_CALLBACK(+[](GSettings*, gchar*, gpointer self) {
                     for (auto& o : static_cast<GtkAppImpl*>(self)->display_observers_) o();
                   }),
                   this);
}

}  // namespace

// ---------------------------------------------------------------------------

int run(AppConfig config, Handlers handlers, int argc, char** argv) {
  // The executable's path, read now: an update renames a new program over
  // it, and "/proc/self/exe" then names the old, replaced file.
  std::error_code exe_error;
  const std::string executable = std::filesystem::read_symlink("/proc/self/exe", exe_error).string();
  // Settled before the display is opened, so a second launch hands over its arguments and leaves
  // without starting GTK at all.
  SingleInstance instance(SingleInstance::default_folder(config.identifier));
  if (instance.role() == SingleInstance::Role::Secondary) {
    Handover launch;
    // Starts at 1, as the program's own name is not part of what is handed over. The working
    // folder goes along so that the first instance can resolve relative paths; if it cannot be
    // read, it is sent empty.
    for (int i = 1; i < argc; ++i) launch.arguments.emplace_back(argv[i]);
    std::error_code ec;
    launch.working_folder = std::filesystem::current_path(ec).string();
    if (instance.hand_over(launch)) return 0;
    std::cerr << "another instance holds the lock but did not answer" << std::endl;
    return 1;
  }
  if (instance.role() == SingleInstance::Role::Failed) {
    // Without the lock the program still runs; it only cannot be reached by a second launch.
    std::cerr << "single instance: " << instance.failure() << std::endl;
  }

  // X11, also under Wayland desktops (through XWayland): global shortcuts and
  // window placement rely on it. Once a process: GDK keeps its own copy of the
  // text and lets the one before go without freeing it.
  static std::once_flag backends;
  // Has to be read before the variable is set below. `g_setenv` also reports success when it
  // leaves an existing value alone, so its result cannot tell whose choice is in force.
  const bool had_presenter_choice = g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr;
  std::call_once(backends, [had_presenter_choice] {
    gdk_set_allowed_backends("x11");
    // The views render in software (acceleration is off), and WebKit's
    // DMA-BUF presenter would still bring up a GL stack in this process:
    // Mesa's software rasteriser with about thirty threads of its own and
    // several megabytes of private memory, for pictures it only copies. The
    // shared-memory presenter shows the same pictures without it. Set before
    // the display opens; a value the user gave stays.
    // The programs it opens (a browser may be built on the same engine) get
    // the environment without it.
    presenter_set_here = g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE) && !had_presenter_choice;
  });
  // This variant reports a missing display by its result, where plain `gtk_init` would end the
  // process.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "no display could be opened" << std::endl;
    return 1;
  }
  // These names are taken before the configuration is moved into the application on the next step.
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());

  auto app = std::make_unique<GtkAppImpl>(std::move(config), std::move(handlers));
  // The sources below point at this run's instance and application: they
  // go with the run, so that a later run in the same process never meets them.
  std::vector<guint> sources;
  if (instance.role() == SingleInstance::Role::Primary) {
    GtkAppImpl* impl = app.get();
    // Only the primary instance listens. A run that failed to get the lock carries on without
    // this, as nobody could reach it.
    instance.listen([impl](Handover launch) { impl->second_launch(std::move(launch)); });
  }
  // A termination request from the session or the system ends the run as a
  // quit does: the exit handlers run and the run counts as clean.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib turns the signal into a main loop event, so the callback runs as ordinary code on the
    // main thread and may save files and call handlers, which a raw signal handler must not do.
    sources.push_back(g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          static_cast<GtkAppImpl*>(data)->exit(0);
          // The source stays installed, which keeps its id valid for the removal after the run. A
          // repeated signal does no harm, because `exit` returns early the second time.
          return G_SOURCE_CONTINUE;
        },
        app.get()));
  }
  const int code = app->run();
  app->run_ended();
  // Read before the application is destroyed. The order that follows matters too: the signal
  // sources and the listener hold plain pointers to the application, so both are stopped before it
  // goes.
  const bool restart = app->restart_requested();
  for (guint id : sources) g_source_remove(id);
  instance.stop_listening();
  app.reset();
  if (restart) {
    // Uses the path read at the start, and falls back to the link itself only if that reading
    // failed. The restarted program gets its path as the sole argument; those of this launch are
    // not repeated.
    const std::string path = exe_error || executable.empty() ? std::string("/proc/self/exe") : executable;
    char* args[] = {const_cast<char*>(path.c_str()), nullptr};
    // On success this does not return. If it fails, the run simply ends with its code.
    execv(path.c_str(), args);
  }
  return code;
}

void set_test_document_start_script(std::string script) { test_document_start_script() = std::move(script); }

void call_page_function(App& app, const std::string& label, const std::string& body,
                        std::function<void(std::expected<Json, std::string>)> done, const char* world) {
  // Gives null for an application that is not this implementation, which is then answered like an
  // unknown label. In that case `done` is called at once, before this function returns; otherwise
  // it is called later from the main loop.
  auto* gtk = dynamic_cast<GtkAppImpl*>(&app);
  GtkWindowImpl* w = gtk ? gtk->gtk_window(label) : nullptr;
  if (!w) return done(std::unexpected("no such window"));
  // WebKit's callback takes a single pointer, so the function moves to the heap and is deleted
  // after its one call.
  auto* heap = new std::function<void(std::expected<Json, std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view(), body.c_str(), -1, nullptr, world, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* cb = static_cast<std::function<void(std::expected<Json, std::string>)>*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (!v) {
          (*cb)(std::unexpected(error ? error->message : "the script failed"));
          if (error) g_error_free(error);
        } else {
          // A script that returns nothing gives undefined, which has no JSON form; it is passed on
          // as a null value and not as an error. The same holds for any value that cannot be
          // turned into JSON.
          char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          (*cb)(text ? Json::parse(text, nullptr, false) : Json());
          g_free(text);
          g_object_unref(v);
        }
        delete cb;
      },
      heap);
}

void snapshot_png(App& app, const std::string& label, const std::filesystem::path& file,
                  std::function<void(std::expected<void, std::string>)> done) {
  auto* gtk = dynamic_cast<GtkAppImpl*>(&app);
  GtkWindowImpl* w = gtk ? gtk->gtk_window(label) : nullptr;
  if (!w) return done(std::unexpected("no such window"));
  // The pair keeps the file name and the callback together until the snapshot is ready, and is
  // deleted at the end of the callback on success and failure alike.
  auto* heap = new std::pair<std::string, std::function<void(std::expected<void, std::string>)>>(file.string(),
                                                                                                std::move(done));
  webkit_web_view_get_snapshot(
      w->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<std::pair<std::string, std::function<void(std::expected<void, std::string>)>>*>(data);
        GError* error = nullptr;
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (!s) {
          p->second(std::unexpected(error ? error->message : "no snapshot"));
          if (error) g_error_free(error);
        } else {
          // The file is written within this callback, so it is complete when `done` hears of
          // success. The status is kept because the surface is released before the result is
          // reported.
          const auto status = cairo_surface_write_to_png(s, p->first.c_str());
          cairo_surface_destroy(s);
          if (status == CAIRO_STATUS_SUCCESS) {
            p->second({});
          } else {
            p->second(std::unexpected("the snapshot was not written"));
          }
        }
        delete p;
      },
      heap);
}

}  // namespace tesk::framework::gtk
