// The desktop web-view framework as the program sees it: windows that host the
// embedded web content, a command bridge guarded by a per-window capability
// table, events to one window, managed state, the main thread, and the desktop
// facilities (opener, clipboard, save dialog, monitors, folders).
//
// Two implementations exist: framework/gtk (GTK 3 + WebKitGTK 4.1) and
// framework/headless (windows as data, for tests). Nothing in this header pulls
// in GTK or WebKit, so the core can include it freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

namespace tesk {
// The main-thread executor of the async runtime (base/src/runtime.hpp); each
// implementation of the framework provides one over its event loop.
class MainThread;
}  // namespace tesk

namespace tesk::framework {

// Payloads, arguments and answers keep the key order they were written in.
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Embedded assets

// One file of the web content, compressed as a brotli stream at build time.
struct Asset {
  std::string_view path;  // absolute, "/windows/opening/index.html"
  std::string_view mime;  // the Content-Type it is served with
  const unsigned char* brotli;
  std::size_t brotli_size;
  std::size_t size;  // bytes once decompressed
};

// The asset with exactly this path, or nullptr.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path);
// The asset's bytes; an error text when the stream does not decode to `size` bytes.
std::expected<std::string, std::string> decompress(const Asset& asset);

// ---------------------------------------------------------------------------
// Application configuration (compiled in; built once at start)

struct WindowConfig {
  std::string label;
  std::string page;  // relative to the program's origin, "windows/opening/index.html"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::optional<std::pair<int, int>> max_size;
  std::optional<std::pair<int, int>> position;
  bool visible = true;
  bool centered = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  std::string title_bar_style = "overlay";
  bool hidden_title = true;
  bool transparent = false;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool focus = true;
  bool focusable = true;
  bool accept_first_mouse = false;
  bool drag_drop = true;
  bool content_protected = true;
  bool skip_taskbar = true;
  bool incognito = false;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// For each command, the window labels that may call it. A name without an
// entry is granted to nobody.
class Capabilities {
 public:
  void grant(std::string command, std::vector<std::string> labels);
  bool granted(std::string_view command, std::string_view label) const;
  // nullptr when the command has no entry.
  const std::vector<std::string>* labels_of(std::string_view command) const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& entries() const { return grants_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> grants_;
};

struct UpdaterSettings {
  std::string pubkey;  // base64 of a minisign public key file
  bool require_signed_version = true;
  std::string windows_install_mode = "quiet";
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<std::string> icons;
  std::vector<WindowConfig> windows;
  std::vector<CspDirective> csp;
  // Hashes the framework adds to the script sources for scripts it injects
  // into every page (this framework injects none) and per page.
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_script_hashes;
  Capabilities capabilities;
  UpdaterSettings updater;
  std::span<const Asset> assets;
  // The one window whose size, position and maximised flag persist.
  std::optional<std::string> persisted_window;
};

// "base-uri 'none'; connect-src tesk://localhost; default-src 'self'; ..." in
// the configured directive order.
std::string content_security_policy(const AppConfig& config);

// The headers every asset is served with besides its Content-Type: the policy,
// nosniff and no caching, in this order.
std::vector<std::pair<std::string, std::string>> asset_headers(const AppConfig& config);

// The program's origin and the address of a page under it.
inline constexpr std::string_view origin = "tesk://localhost";
std::string page_url(std::string_view page);

// ---------------------------------------------------------------------------
// Geometry and desktop facts

struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
struct Monitor {
  std::string name;
  Position position;  // logical points
  Size size;
  Position work_position;
  Size work_size;
  double scale = 1.0;
  bool operator==(const Monitor&) const = default;
};

enum class Theme { Light, Dark };

// How the program is packaged. This build reports itself as an application
// bundle, so the self-update path exists.
enum class BundleType { AppBundle, LinuxPackage, WindowsPackage };

// The per-application folders (local data, configuration, logs). Nothing when
// the platform's convention does not resolve (no home folder).
struct Folders {
  std::optional<std::filesystem::path> local_data;
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> logs;
};
// $XDG_DATA_HOME/<id> (default ~/.local/share), $XDG_CONFIG_HOME/<id>
// (~/.config), $XDG_STATE_HOME/<id>/logs (~/.local/state). Relative XDG values
// are ignored, as the convention says.
Folders resolve_folders(std::string_view identifier);

// ---------------------------------------------------------------------------
// Command bridge

// The answer channel of one call. Answered at most once, from any thread; the
// answer reaches the page on the main thread. A reply dropped unanswered
// rejects the call so that no page promise hangs.
class Reply {
 public:
  virtual ~Reply() = default;
  void resolve(Json value);
  void reject(std::string message);
  bool answered() const;

 protected:
  // Called once, from whichever thread answered.
  virtual void deliver(std::expected<Json, std::string> answer) = 0;
  // Implementations call this in their destructor.
  void reject_if_unanswered();

 private:
  mutable std::mutex mutex_;
  bool answered_ = false;
};
using ReplyHandle = std::shared_ptr<Reply>;

struct Call {
  std::string command;
  std::string window;  // label of the web view that sent the call
  Json args;           // always an object
  ReplyHandle reply;
};

// The program's command handler: true when it recognised the name (the call is
// then answered now or by the task it started); false leaves the call to the
// bridge, which refuses it as not found.
using CommandHandler = std::function<bool(const Call&)>;

// The texts of the bridge's own refusals.
std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

// ---------------------------------------------------------------------------
// Windows

// A window message's outcome: nothing, or the framework's error text.
using Result = std::expected<void, std::string>;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Result show() = 0;
  virtual Result hide() = 0;
  virtual bool is_visible() const = 0;
  virtual Result set_focus() = 0;
  virtual bool is_focused() const = 0;
  virtual Result minimize() = 0;
  virtual Result unminimize() = 0;
  virtual bool is_minimized() const = 0;
  virtual Result maximize() = 0;
  virtual Result unmaximize() = 0;
  virtual bool is_maximized() const = 0;
  virtual void close() = 0;  // as the close button does: a close request first
  virtual void start_dragging() = 0;

  virtual Position position() const = 0;  // outer, logical points
  virtual Result set_position(Position p) = 0;
  virtual Size size() const = 0;  // inner, logical points
  virtual Result set_size(Size s) = 0;
  virtual Result set_min_size(std::optional<Size> s) = 0;
  virtual std::optional<Size> min_size() const = 0;
  virtual double scale_factor() const = 0;
  virtual std::optional<Monitor> current_monitor() const = 0;

  virtual void set_title(std::string title) = 0;
  virtual std::string title() const = 0;
  virtual Result set_skip_taskbar(bool skip) = 0;
  virtual bool skips_taskbar() const = 0;
  virtual Result set_theme(std::optional<Theme> theme) = 0;
  // Linux has no per-window exclusion from screen capture: the flag is kept
  // and reported, nothing more.
  virtual Result set_content_protected(bool on) = 0;
  virtual bool content_protected() const = 0;

  // Loads the window's page again (after its web-content process ended).
  virtual void reload() = 0;

  // --- What the desktop shell needs besides
  // The outer size (frame included) and the content's position, logical points.
  virtual Size outer_size() const = 0;
  virtual Position inner_position() const = 0;
  // Centres the window on its monitor's work area.
  virtual Result center() = 0;
  // Shows the window and brings it to the front without taking the focus.
  virtual Result show_without_focus() = 0;
  // Whether the window stands on the workspace shown now.
  virtual bool is_on_active_space() const = 0;
  // The web view inside the window, hidden while the window is iconified.
  virtual Result set_content_visible(bool visible) = 0;
  virtual bool content_visible() const = 0;
  // Calls `observer(true)` when the window is iconified and `observer(false)`
  // when it comes back, on the main thread; one observer per window.
  virtual Result observe_iconify(std::function<void(bool iconified)> observer) = 0;
  // Whether the window's state can be read now; the framework's error when not
  // (the reads above then answer stale values).
  virtual Result readable() const { return {}; }
  // A script run in the main frame of every page of this window at document
  // start, before the page's own; outside the page's content policy.
  virtual Result add_initialization_script(std::string script) = 0;
};

// ---------------------------------------------------------------------------
// Tray, menu bar and global shortcuts

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool operator==(const MenuItem&) const = default;
};

struct TrayDefinition {
  std::string id;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes
  int width = 0, height = 0;
  bool template_image = false;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = false;
};

// What the tray icon saw of the pointer.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  enum class Button { Left, Right, Middle } button = Button::Left;
  bool released = true;  // for clicks: the button went up
};

// One entry of the menu bar: a standard item of the system (acted on by the
// system or the web view) or an item of the program's own, with an
// accelerator such as "CmdOrCtrl+Q".
struct MenuBarEntry {
  std::string id;  // own items only
  std::string text;
  bool standard = true;
  bool separator = false;
  std::optional<std::string> accelerator;
};
struct MenuBarMenu {
  std::string title;
  std::vector<MenuBarEntry> entries;
};

// The id that presses of a global shortcut carry: stable for one text form
// ("ctrl+alt+cmd+KeyV", modifiers in any order); nothing when the text names
// no key.
std::optional<std::uint32_t> hotkey_id(std::string_view text);

// A close request that a handler may refuse.
class CloseRequest {
 public:
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

struct WindowEvent {
  enum class Kind { Resized, Moved, ScaleFactorChanged, CloseRequested, FilesDropped };
  Kind kind;
  std::string window;
  Size size;
  Position position;
  double scale = 1.0;
  std::vector<std::string> paths;          // FilesDropped
  std::shared_ptr<CloseRequest> close;     // CloseRequested
};

enum class RunEvent { Exit, Reopen };

struct SaveDialogOptions {
  std::string title;
  std::string default_name;
  std::optional<std::filesystem::path> folder;
  // Pairs of a filter's name and its patterns ("*.txt").
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  // The label of the window the dialog belongs to; none: any visible window.
  std::optional<std::string> parent;
};

class App;

struct Handlers {
  // Runs once on the main thread after the configured windows exist and before
  // other events; an error stops the program.
  std::function<std::expected<void, std::string>(App&)> setup;
  CommandHandler command;
  std::function<void(App&, const WindowEvent&)> window_event;
  std::function<void(App&, RunEvent)> run_event;
  // Runs on the main thread once the event loop has returned, while the
  // application and its windows still exist: work that still uses them ends here.
  std::function<void(App&)> ended;
  std::function<void(App&, std::vector<std::string> arguments, std::string working_folder)> second_launch;
  std::function<void(App&, const std::string& window)> web_process_terminated;
  // Runs on the main thread for each configured window right after it is
  // made, before its saved state (size, position, maximised) is restored.
  std::function<void(App&, Window&)> window_created;
  // Every press (true) and release (false) of a registered global shortcut.
  std::function<void(App&, std::uint32_t id, bool pressed)> global_shortcut;
  // Every menu event, of the tray's menu and of the menu bar alike.
  std::function<void(App&, const std::string& id)> menu_event;
  std::function<void(App&, const TrayIconEvent&)> tray_event;
  // Each time a window's web view is ready (made, before its first page).
  std::function<void(App&, const std::string& window)> web_view_ready;
};

// ---------------------------------------------------------------------------
// Managed state: one shared value per type, reachable by every handler.

class ManagedState {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {  // false when one is there already
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  bool has() const {
    return state<T>() != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// ---------------------------------------------------------------------------
// The application handle

class App {
 public:
  virtual ~App() = default;

  virtual const AppConfig& config() const = 0;
  ManagedState& managed() { return managed_; }

  // Windows by label; nullptr when there is none. Main thread only.
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;

  // Jobs posted here run on the event loop's thread, later, in order.
  virtual tesk::MainThread& main_thread() = 0;

  // Sends an event to one window's page, from any thread. The payload reaches
  // `window.__teskDispatch(event, payload)`; events wait in the window's queue
  // until its page has listened once. Fails when the window does not exist.
  virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                   const Json& payload) = 0;

  // Ends the event loop: the Exit run event runs, then the process ends with `code`.
  virtual void exit(int code) = 0;
  // Ends the event loop as exit(0) does, then starts the executable again.
  virtual void restart() = 0;

  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;

  // Opens a URL with the system's default handler, or with `application` (an
  // executable, started with an argument vector, never through a shell).
  virtual std::expected<void, std::string> open_url(const std::string& url,
                                                    const std::optional<std::string>& application) = 0;
  virtual std::expected<void, std::string> clipboard_write_text(const std::string& text) = 0;
  // Asks where to save; `done` runs on the main thread with the chosen path or
  // nothing when the person cancelled.
  virtual void save_dialog(SaveDialogOptions options,
                           std::function<void(std::optional<std::filesystem::path>)> done) = 0;

  // Saves the persisted window's size, position and maximised flag now.
  virtual std::expected<void, std::string> save_window_state() = 0;

  virtual BundleType bundle_type() const { return BundleType::AppBundle; }
  virtual const Folders& folders() const = 0;

  // Global shortcuts by their text form; the facility's error (an identifier
  // such as "AlreadyRegistered") when the system refuses.
  virtual Result register_hotkey(const std::string& text) = 0;
  virtual Result unregister_hotkey(const std::string& text) = 0;

  // The tray icon, built once; an error names why (e.g. "NoTrayHost").
  virtual Result build_tray(TrayDefinition definition) = 0;
  // Menu items of the tray by id, from any thread (they change on the main thread).
  virtual Result set_menu_item_text(const std::string& id, const std::string& text) = 0;
  virtual Result insert_menu_item(const MenuItem& item, const std::string& before_id) = 0;
  virtual Result remove_menu_item(const std::string& id) = 0;
  // The menu bar; the accelerators of its own items reach `menu_event`.
  virtual Result set_menu_bar(std::vector<MenuBarMenu> menus) = 0;

  // The system's ask to reduce transparency, and a callback on every change
  // of the display options behind it (on the main thread).
  virtual bool reduce_transparency() const = 0;
  virtual void observe_display_options(std::function<void()> observer) = 0;

 private:
  ManagedState managed_;
};

// ---------------------------------------------------------------------------
// Shared by both implementations

// Remembers per window whether its page listens yet, and the events that wait.
class EventQueue {
 public:
  struct Event {
    std::string name;
    std::string payload;  // JSON text
  };
  // The events to deliver now (empty while the page has not listened).
  std::vector<Event> push(const std::string& window, Event event);
  // The page listens: the waiting events, to deliver in order.
  std::vector<Event> listen(const std::string& window, const std::string& event);
  void unlisten(const std::string& window, const std::string& event);
  // The page is loading again: events wait until it listens anew.
  void reset(const std::string& window);
  bool listening(const std::string& window) const;

 private:
  struct PerWindow {
    bool listened = false;
    std::vector<std::string> events;
    std::vector<Event> waiting;
  };
  mutable std::mutex mutex_;
  std::map<std::string, PerWindow> windows_;
};

// What the bridge does with one call on the main thread: the grant check, the
// framework's own "frame:" commands, then the program's handler, and the
// not-found fallback. `listen` and `unlisten` reach the implementation's queue.
struct BridgeHooks {
  std::function<void(const std::string& window, const std::string& event)> listen;
  std::function<void(const std::string& window, const std::string& event)> unlisten;
};
void dispatch_call(App& app, const CommandHandler& handler, const BridgeHooks& hooks, Call call);

// The framework's own commands ("frame:listen", ...) with the text arguments
// each reads, in the order it reads them.
const std::vector<std::pair<std::string, std::vector<std::string>>>& frame_commands();

// Splits a page message {cmd, args} from `window` into the name and the
// argument object; an error text for anything else. A command not granted to
// the window is refused before its arguments are looked at.
std::expected<std::pair<std::string, Json>, std::string> read_message(const Json& message, std::string_view window,
                                                                       const Capabilities& capabilities);

}  // namespace tesk::framework
