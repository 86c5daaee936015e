// The framework without a display: windows are data, the main thread is a
// queue that the test pumps, page calls and emitted events are recorded, and
// failures can be injected (an emit that fails, a main thread that does not
// answer, an opener or clipboard that fails).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/src/runtime.hpp"
#include "framework/framework.hpp"

namespace tesk::framework {

class HeadlessApp;

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(HeadlessApp& app, const WindowConfig& config);

  const std::string& label() const override { return label_; }
  Result show() override;
  Result hide() override;
  bool is_visible() const override { return visible_; }
  Result set_focus() override;
  bool is_focused() const override;
  Result minimize() override;
  Result unminimize() override;
  bool is_minimized() const override { return minimized_; }
  Result maximize() override;
  Result unmaximize() override;
  bool is_maximized() const override { return maximized_; }
  void close() override;
  void start_dragging() override { ++drags_; }
  Position position() const override { return position_; }
  Result set_position(Position p) override;
  Size size() const override { return size_; }
  Result set_size(Size s) override;
  Result set_min_size(std::optional<Size> s) override;
  std::optional<Size> min_size() const override { return min_size_; }
  double scale_factor() const override;
  std::optional<Monitor> current_monitor() const override;
  void set_title(std::string title) override { title_ = std::move(title); }
  std::string title() const override { return title_; }
  Result set_skip_taskbar(bool skip) override;
  bool skips_taskbar() const override { return skip_taskbar_; }
  Result set_theme(std::optional<Theme> theme) override;
  std::optional<Theme> theme() const { return theme_; }
  Result set_content_protected(bool on) override;
  bool content_protected() const override { return content_protected_; }
  void reload() override;
  Size outer_size() const override;
  Position inner_position() const override;
  Result center() override;
  Result show_without_focus() override;
  bool is_on_active_space() const override { return on_active_space_; }
  Result set_content_visible(bool visible) override;
  bool content_visible() const override { return content_visible_; }
  Result observe_iconify(std::function<void(bool)> observer) override;
  Result readable() const override;
  Result add_initialization_script(std::string script) override;
  const std::vector<std::string>& initialization_scripts() const { return scripts_; }

  // Test controls.
  int reloads() const { return reloads_; }
  int drags() const { return drags_; }
  // A fixed scale; without one the window takes its monitor's.
  void set_scale(std::optional<double> scale) { scale_ = scale; }
  // The frame around the content: left, top, right and bottom, logical points.
  struct Frame {
    int left = 0, top = 0, right = 0, bottom = 0;
  };
  void set_frame(Frame frame) { frame_ = frame; }
  // While set, every window message fails with this text.
  void fail_messages(std::optional<std::string> error) { fail_messages_ = std::move(error); }
  // While set, reads of the window's state fail with this text.
  void fail_reads(std::optional<std::string> error) { fail_reads_ = std::move(error); }
  void set_on_active_space(bool on) { on_active_space_ = on; }
  // The window messages received, in order ("show", "hide", "set_focus", ...).
  const std::vector<std::string>& messages() const { return messages_; }
  void clear_messages() { messages_.clear(); }
  // Places the window directly, as a restored state does (no events).
  void place(Position p, Size s) {
    position_ = p;
    size_ = s;
  }

 private:
  Result note(const char* message);

  HeadlessApp& app_;
  std::string label_;
  std::string title_;
  bool visible_, minimized_ = false, maximized_ = false, skip_taskbar_, content_protected_;
  bool content_visible_ = true, on_active_space_ = true;
  Position position_;
  Size size_;
  std::optional<Size> min_size_;
  std::optional<double> scale_;
  Frame frame_;
  std::optional<Theme> theme_;
  std::optional<std::string> fail_messages_, fail_reads_;
  std::function<void(bool)> iconify_observer_;
  std::vector<std::string> messages_;
  std::vector<std::string> scripts_;
  int reloads_ = 0, drags_ = 0;
};

class HeadlessApp final : public App {
 public:
  HeadlessApp(AppConfig config, Handlers handlers);
  ~HeadlessApp() override;

  // Creates the configured windows and runs the set-up step; the calling
  // thread is the main thread from now on.
  std::expected<void, std::string> start();

  // --- App
  const AppConfig& config() const override { return config_; }
  Window* window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  tesk::MainThread& main_thread() override { return main_; }
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const Json& payload) override;
  void exit(int code) override;
  void restart() override;
  std::vector<Monitor> monitors() const override;
  std::optional<Monitor> primary_monitor() const override;
  std::expected<void, std::string> open_url(const std::string& url,
                                            const std::optional<std::string>& application) override;
  std::expected<void, std::string> clipboard_write_text(const std::string& text) override;
  void save_dialog(SaveDialogOptions options,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;
  std::expected<void, std::string> save_window_state() override;
  const Folders& folders() const override { return folders_; }
  Result register_hotkey(const std::string& text) override;
  Result unregister_hotkey(const std::string& text) override;
  Result build_tray(TrayDefinition definition) override;
  Result set_menu_item_text(const std::string& id, const std::string& text) override;
  Result insert_menu_item(const MenuItem& item, const std::string& before_id) override;
  Result remove_menu_item(const std::string& id) override;
  Result set_menu_bar(std::vector<MenuBarMenu> menus) override;
  bool reduce_transparency() const override;
  void observe_display_options(std::function<void()> observer) override;

  // --- Desktop facilities, test side
  // Another program holds this combination: registering it fails.
  void take_hotkey(const std::string& text);
  std::vector<std::string> registered_hotkeys() const;
  void press_hotkey(const std::string& text, bool pressed = true);
  void fail_tray(std::optional<std::string> error) { fail_tray_ = std::move(error); }
  std::optional<TrayDefinition> tray() const;
  std::vector<MenuItem> tray_menu() const;
  void fail_menu_items(std::optional<std::string> error);
  // set_menu_bar fails with this error while it is set.
  void fail_menu_bar(std::optional<std::string> error);
  void click_menu_item(const std::string& id);
  void fire_tray_event(const TrayIconEvent& event);
  std::vector<MenuBarMenu> menu_bar() const;
  // The menu bar's accelerator ("CmdOrCtrl+Q") is pressed.
  void press_accelerator(const std::string& accelerator);
  // The system's display options change (to this transparency setting).
  void set_reduce_transparency(bool reduce);

  // --- The main thread
  // Runs the tasks queued so far (none while the main thread "does not answer").
  std::size_t pump();
  // Pumps until `done` or the time-out; true when done.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // false: posted tasks are kept and never run, as if the main thread hung.
  void set_main_thread_answers(bool answers);

  // --- Page calls
  struct PendingCall {
    std::mutex mutex;
    std::optional<std::expected<Json, std::string>> answer;
    bool answered() {
      std::lock_guard lock(mutex);
      return answer.has_value();
    }
  };
  // A page of `label` calls `command`; the call reaches the bridge on the main thread.
  std::shared_ptr<PendingCall> call(const std::string& label, const std::string& command,
                                    Json args = Json::object());
  // Calls and pumps until the page has its answer; "no answer" after the time-out.
  std::expected<Json, std::string> call_and_wait(const std::string& label, const std::string& command,
                                                 Json args = Json::object(),
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // --- Events
  struct Emitted {
    std::string window;
    std::string name;
    Json payload;
  };
  // Every event the program emitted, in order, whether or not its page listened.
  std::vector<Emitted> emitted() const;
  // The events that reached `label`'s page (after it listened).
  std::vector<Emitted> delivered(const std::string& label) const;
  // Every emit fails with this text while set.
  void fail_emits(std::optional<std::string> error);

  // --- Desktop
  void fire_window_event(WindowEvent event);
  // Files dropped on a window's web view, as the desktop delivers them.
  void drop_files(const std::string& label, std::vector<std::string> paths) {
    fire_window_event({.kind = WindowEvent::Kind::FilesDropped, .window = label, .paths = std::move(paths)});
  }
  void fire_run_event(RunEvent event);
  void second_launch(std::vector<std::string> arguments, std::string working_folder);
  void terminate_web_process(const std::string& label);
  void set_monitors(std::vector<Monitor> monitors);
  // A saved state that the persisted window takes when it is made, after the
  // window-created handler, as the desktop restores one.
  struct RestoredState {
    Position position;
    Size size;
    bool maximized = false;
  };
  void set_restored_state(std::optional<RestoredState> state) { restored_ = state; }
  HeadlessWindow* headless_window(std::string_view label) { return static_cast<HeadlessWindow*>(window(label)); }
  void set_folders(Folders folders) { folders_ = std::move(folders); }
  void fail_open(std::optional<std::string> error) { fail_open_ = std::move(error); }
  void fail_clipboard(std::optional<std::string> error) { fail_clipboard_ = std::move(error); }
  void fail_window_state_save(std::optional<std::string> error) { fail_state_save_ = std::move(error); }
  void set_save_dialog_answer(std::optional<std::filesystem::path> path) { save_answer_ = std::move(path); }
  struct Opened {
    std::string url;
    std::optional<std::string> application;
  };
  std::vector<Opened> opened() const;
  std::vector<std::string> clipboard() const;
  std::vector<SaveDialogOptions> save_dialogs() const;
  int window_state_saves() const { return state_saves_; }
  std::optional<int> exit_code() const { return exit_code_; }
  bool restarted() const { return restarted_; }
  std::string focused_window() const { return focused_; }

 private:
  friend class HeadlessWindow;
  class Main final : public tesk::MainThread {
   public:
    explicit Main(HeadlessApp& app) : app_(app) {}
    void post(Job job) override;
    bool is_current() const override;

   private:
    HeadlessApp& app_;
  };
  class HeadlessReply;

  void destroy_window(const std::string& label);

  AppConfig config_;
  Handlers handlers_;
  Main main_{*this};
  Folders folders_;
  std::thread::id main_id_;
  std::map<std::string, std::unique_ptr<HeadlessWindow>, std::less<>> windows_;
  std::vector<std::unique_ptr<HeadlessWindow>> closed_windows_;
  std::vector<std::string> window_order_;
  std::vector<std::string> live_labels_;  // under mutex_: emit_to runs on any thread
  EventQueue queue_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<tesk::MainThread::Job> tasks_;
  bool answers_ = true;
  std::vector<Emitted> emitted_;
  std::map<std::string, std::vector<Emitted>> delivered_;
  std::optional<std::string> fail_emit_;
  std::vector<Monitor> monitors_;
  std::vector<Opened> opened_;
  std::vector<std::string> clipboard_;
  std::vector<SaveDialogOptions> save_dialogs_;
  std::optional<std::string> fail_open_, fail_clipboard_, fail_state_save_;
  std::optional<std::filesystem::path> save_answer_;
  std::optional<RestoredState> restored_;
  std::vector<std::string> hotkeys_, taken_hotkeys_;
  std::optional<std::string> fail_tray_, fail_menu_items_, fail_menu_bar_;
  std::optional<TrayDefinition> tray_;
  std::vector<MenuBarMenu> menu_bar_;
  bool reduce_transparency_ = false;
  std::vector<std::function<void()>> display_observers_;
  int state_saves_ = 0;
  std::optional<int> exit_code_;
  bool restarted_ = false;
  std::string focused_;
};

}  // namespace tesk::framework
