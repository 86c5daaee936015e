#include "framework/headless/headless_app.hpp"

#include <algorithm>

namespace tesk::framework {

// ---------------------------------------------------------------------------
// Windows

HeadlessWindow::HeadlessWindow(HeadlessApp& app, const WindowConfig& config)
    : app_(app),
      label_(config.label),
      title_(config.title),
      visible_(config.visible),
      maximized_(config.maximized),
      skip_taskbar_(config.skip_taskbar),
      content_protected_(config.content_protected),
      size_{config.width, config.height} {
  if (config.min_width > 0 || config.min_height > 0) min_size_ = Size{config.min_width, config.min_height};
  if (config.position) position_ = {config.position->first, config.position->second};
  if (config.centered) {
    if (auto m = app.primary_monitor()) {
      position_ = {m->work_position.x + (m->work_size.width - size_.width) / 2,
                   m->work_position.y + (m->work_size.height - size_.height) / 2};
    }
  }
}

void HeadlessWindow::set_focus() { app_.focused_ = label_; }
bool HeadlessWindow::is_focused() const { return app_.focused_ == label_; }

void HeadlessWindow::set_position(Position p) {
  if (p == position_) return;
  position_ = p;
  app_.fire_window_event({.kind = WindowEvent::Kind::Moved, .window = label_, .position = p});
}

void HeadlessWindow::set_size(Size s) {
  if (min_size_) {
    s.width = std::max(s.width, min_size_->width);
    s.height = std::max(s.height, min_size_->height);
  }
  if (s == size_) return;
  size_ = s;
  app_.fire_window_event({.kind = WindowEvent::Kind::Resized, .window = label_, .size = s});
}

void HeadlessWindow::set_min_size(std::optional<Size> s) {
  min_size_ = s;
  if (s) set_size(size_);
}

std::optional<Monitor> HeadlessWindow::current_monitor() const {
  auto monitors = app_.monitors();
  for (const Monitor& m : monitors) {
    const int cx = position_.x + size_.width / 2, cy = position_.y + size_.height / 2;
    if (cx >= m.position.x && cx < m.position.x + m.size.width && cy >= m.position.y &&
        cy < m.position.y + m.size.height) {
      return m;
    }
  }
  if (!monitors.empty()) return monitors.front();
  return std::nullopt;
}

void HeadlessWindow::close() {
  auto request = std::make_shared<CloseRequest>();
  app_.fire_window_event({.kind = WindowEvent::Kind::CloseRequested, .window = label_, .close = request});
  if (!request->prevented()) app_.destroy_window(label_);
}

void HeadlessWindow::reload() {
  ++reloads_;
  app_.queue_.reset(label_);
}

// ---------------------------------------------------------------------------
// The app

class HeadlessApp::HeadlessReply final : public Reply {
 public:
  HeadlessReply(HeadlessApp& app, std::shared_ptr<PendingCall> pending) : app_(app), pending_(std::move(pending)) {}
  ~HeadlessReply() override { reject_if_unanswered(); }

 protected:
  void deliver(std::expected<Json, std::string> answer) override {
    // The answer reaches the page through the main thread, as on the desktop.
    app_.main_.post([pending = pending_, answer = std::move(answer)]() mutable {
      std::lock_guard lock(pending->mutex);
      pending->answer = std::move(answer);
    });
  }

 private:
  HeadlessApp& app_;
  std::shared_ptr<PendingCall> pending_;
};

HeadlessApp::HeadlessApp(AppConfig config, Handlers handlers)
    : config_(std::move(config)), handlers_(std::move(handlers)), main_id_(std::this_thread::get_id()) {
  monitors_.push_back({.name = "headless-0",
                       .position = {0, 0},
                       .size = {1360, 768},
                       .work_position = {0, 0},
                       .work_size = {1360, 768},
                       .scale = 1.0});
}

HeadlessApp::~HeadlessApp() {
  // Replies still held by tasks post to a queue that is about to go.
  std::lock_guard lock(mutex_);
  answers_ = false;
  tasks_.clear();
}

std::expected<void, std::string> HeadlessApp::start() {
  main_id_ = std::this_thread::get_id();
  for (const WindowConfig& w : config_.windows) {
    windows_.emplace(w.label, std::make_unique<HeadlessWindow>(*this, w));
    window_order_.push_back(w.label);
    {
      std::lock_guard lock(mutex_);
      live_labels_.push_back(w.label);
    }
    if (handlers_.web_view_ready) handlers_.web_view_ready(*this, w.label);
  }
  if (handlers_.setup) return handlers_.setup(*this);
  return {};
}

Window* HeadlessApp::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> HeadlessApp::window_labels() const {
  std::lock_guard lock(mutex_);
  return live_labels_;
}

void HeadlessApp::destroy_window(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  closed_windows_.push_back(std::move(it->second));
  windows_.erase(it);
  std::lock_guard lock(mutex_);
  std::erase(live_labels_, label);
}

std::expected<void, std::string> HeadlessApp::emit_to(std::string_view label, std::string_view event,
                                                      const Json& payload) {
  std::lock_guard lock(mutex_);
  if (fail_emit_) return std::unexpected(*fail_emit_);
  if (std::find(live_labels_.begin(), live_labels_.end(), label) == live_labels_.end()) {
    return std::unexpected("the window " + std::string(label) + " does not exist");
  }
  Emitted e{std::string(label), std::string(event), payload};
  emitted_.push_back(e);
  for (auto& ready : queue_.push(e.window, {e.name, payload.dump()})) {
    delivered_[e.window].push_back({e.window, ready.name, Json::parse(ready.payload)});
  }
  return {};
}

void HeadlessApp::exit(int code) {
  if (!main_.is_current()) {
    main_.post([this, code] { exit(code); });
    return;
  }
  if (exit_code_) return;
  exit_code_ = code;
  // As on the desktop: the persisted window saves itself before the Exit handler.
  if (config_.persisted_window) (void)save_window_state();
  if (handlers_.run_event) handlers_.run_event(*this, RunEvent::Exit);
}

void HeadlessApp::restart() {
  restarted_ = true;
  exit(0);
}

std::vector<Monitor> HeadlessApp::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<Monitor> HeadlessApp::primary_monitor() const {
  std::lock_guard lock(mutex_);
  if (monitors_.empty()) return std::nullopt;
  return monitors_.front();
}

void HeadlessApp::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

std::expected<void, std::string> HeadlessApp::open_url(const std::string& url,
                                                       const std::optional<std::string>& application) {
  std::lock_guard lock(mutex_);
  opened_.push_back({url, application});
  if (fail_open_) return std::unexpected(*fail_open_);
  return {};
}

std::expected<void, std::string> HeadlessApp::clipboard_write_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (fail_clipboard_) return std::unexpected(*fail_clipboard_);
  clipboard_.push_back(text);
  return {};
}

void HeadlessApp::save_dialog(SaveDialogOptions options,
                              std::function<void(std::optional<std::filesystem::path>)> done) {
  {
    std::lock_guard lock(mutex_);
    save_dialogs_.push_back(options);
  }
  main_.post([done = std::move(done), answer = save_answer_] { done(answer); });
}

std::expected<void, std::string> HeadlessApp::save_window_state() {
  if (fail_state_save_) return std::unexpected(*fail_state_save_);
  ++state_saves_;
  return {};
}

std::vector<HeadlessApp::Opened> HeadlessApp::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::string> HeadlessApp::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

std::vector<SaveDialogOptions> HeadlessApp::save_dialogs() const {
  std::lock_guard lock(mutex_);
  return save_dialogs_;
}

// --- main thread

void HeadlessApp::Main::post(Job job) {
  {
    std::lock_guard lock(app_.mutex_);
    app_.tasks_.push_back(std::move(job));
  }
  app_.wake_.notify_all();
}

bool HeadlessApp::Main::is_current() const { return std::this_thread::get_id() == app_.main_id_; }

std::size_t HeadlessApp::pump() {
  std::size_t ran = 0;
  for (;;) {
    tesk::MainThread::Job task;
    {
      std::lock_guard lock(mutex_);
      if (!answers_ || tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

bool HeadlessApp::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // What `done` waits for may come from another thread without a task for
    // the main thread: look again after a short while.
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(5), [&] { return answers_ && !tasks_.empty(); });
  }
}

void HeadlessApp::set_main_thread_answers(bool answers) {
  {
    std::lock_guard lock(mutex_);
    answers_ = answers;
  }
  wake_.notify_all();
}

// --- calls and events

std::shared_ptr<HeadlessApp::PendingCall> HeadlessApp::call(const std::string& label, const std::string& command,
                                                            Json args) {
  auto pending = std::make_shared<PendingCall>();
  Call c{command, label, std::move(args), std::make_shared<HeadlessReply>(*this, pending)};
  main_.post([this, c = std::move(c)]() mutable {
    BridgeHooks hooks{
        .listen =
            [this](const std::string& window, const std::string& event) {
              std::lock_guard lock(mutex_);
              for (auto& ready : queue_.listen(window, event)) {
                delivered_[window].push_back({window, ready.name, Json::parse(ready.payload)});
              }
            },
        .unlisten = [this](const std::string& window, const std::string& event) { queue_.unlisten(window, event); },
    };
    dispatch_call(*this, handlers_.command, hooks, std::move(c));
  });
  return pending;
}

std::expected<Json, std::string> HeadlessApp::call_and_wait(const std::string& label, const std::string& command,
                                                            Json args, std::chrono::milliseconds timeout) {
  auto pending = call(label, command, std::move(args));
  if (!pump_until([&] { return pending->answered(); }, timeout)) return std::unexpected("no answer");
  std::lock_guard lock(pending->mutex);
  return *pending->answer;
}

std::vector<HeadlessApp::Emitted> HeadlessApp::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<HeadlessApp::Emitted> HeadlessApp::delivered(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = delivered_.find(label);
  return it == delivered_.end() ? std::vector<Emitted>{} : it->second;
}

void HeadlessApp::fail_emits(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  fail_emit_ = std::move(error);
}

void HeadlessApp::fire_window_event(WindowEvent event) {
  if (handlers_.window_event) handlers_.window_event(*this, event);
}

void HeadlessApp::fire_run_event(RunEvent event) {
  if (event == RunEvent::Exit) return exit(0);
  if (handlers_.run_event) handlers_.run_event(*this, event);
}

void HeadlessApp::second_launch(std::vector<std::string> arguments, std::string working_folder) {
  if (handlers_.second_launch) handlers_.second_launch(*this, std::move(arguments), std::move(working_folder));
}

void HeadlessApp::terminate_web_process(const std::string& label) {
  queue_.reset(label);
  if (handlers_.web_process_terminated) handlers_.web_process_terminated(*this, label);
}

}  // namespace tesk::framework
