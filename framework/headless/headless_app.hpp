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
  void show() override { visible_ = true; }
  void hide() override { visible_ = false; }
  bool is_visible() const override { return visible_; }
  void set_focus() override;
  bool is_focused() const override;
  void minimize() override { minimized_ = true; }
  void unminimize() override { minimized_ = false; }
  bool is_minimized() const override { return minimized_; }
  void maximize() override { maximized_ = true; }
  void unmaximize() override { maximized_ = false; }
  bool is_maximized() const override { return maximized_; }
  void close() override;
  void start_dragging() override { ++drags_; }
  Position position() const override { return position_; }
  void set_position(Position p) override;
  Size size() const override { return size_; }
  void set_size(Size s) override;
  void set_min_size(std::optional<Size> s) override;
  std::optional<Size> min_size() const override { return min_size_; }
  double scale_factor() const override { return scale_; }
  std::optional<Monitor> current_monitor() const override;
  void set_title(std::string title) override { title_ = std::move(title); }
  std::string title() const override { return title_; }
  void set_skip_taskbar(bool skip) override { skip_taskbar_ = skip; }
  bool skips_taskbar() const override { return skip_taskbar_; }
  void set_theme(std::optional<Theme> theme) override { theme_ = theme; }
  std::optional<Theme> theme() const { return theme_; }
  void set_content_protected(bool on) override { content_protected_ = on; }
  bool content_protected() const override { return content_protected_; }
  void reload() override;

  // Test controls.
  int reloads() const { return reloads_; }
  int drags() const { return drags_; }
  void set_scale(double scale) { scale_ = scale; }

 private:
  HeadlessApp& app_;
  std::string label_;
  std::string title_;
  bool visible_, minimized_ = false, maximized_ = false, skip_taskbar_, content_protected_;
  Position position_;
  Size size_;
  std::optional<Size> min_size_;
  double scale_ = 1.0;
  std::optional<Theme> theme_;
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
  int state_saves_ = 0;
  std::optional<int> exit_code_;
  bool restarted_ = false;
  std::string focused_;
};

}  // namespace tesk::framework
