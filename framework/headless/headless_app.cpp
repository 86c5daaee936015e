/*
 * Runs the program's handlers against an in-memory desktop. start() makes the configured windows
 * and runs the set-up handlers; from then on window setters change fields and report events
 * straight to the handlers, while page calls, their answers and dialog answers are queued in
 * tasks_ and run when pump() takes them. A page call crosses that queue twice: once to reach
 * dispatch_call and once to store its answer. mutex_ guards the task queue and much of the
 * recorded state. It is not recursive, so it is released before handlers, tasks and observers are
 * called, which lets them call back into the app.
 */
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
  // One positive bound is enough to set a minimum; the other may stay 0, which does not restrict
  // that axis when set_size takes the larger value.
  if (config.min_width > 0 || config.min_height > 0) min_size_ = Size{config.min_width, config.min_height};
  if (config.position) position_ = {config.position->first, config.position->second};
  // Centring overrides a configured position, unless there is no monitor to centre on. The content
  // size is enough here because the frame is still zero. An 800x600 window on the default 1360x768
  // monitor lands at (280, 84).
  if (config.centered) {
    if (auto m = app.primary_monitor()) {
      position_ = {m->work_position.x + (m->work_size.width - size_.width) / 2,
                   m->work_position.y + (m->work_size.height - size_.height) / 2};
    }
  }
}

// The gate that the state-changing messages pass first. An injected failure returns before the
// message is recorded, and callers return on it before touching their fields, so a failed message
// leaves neither a record nor a change.
Result HeadlessWindow::note(const char* message) {
  if (fail_messages_) return std::unexpected(*fail_messages_);
  messages_.emplace_back(message);
  return {};
}

Result HeadlessWindow::readable() const {
  if (fail_reads_) return std::unexpected(*fail_reads_);
  return {};
}

Result HeadlessWindow::show() {
  if (auto r = note("show"); !r) return r;
  visible_ = true;
  return {};
}

Result HeadlessWindow::hide() {
  if (auto r = note("hide"); !r) return r;
  visible_ = false;
  return {};
}

Result HeadlessWindow::show_without_focus() {
  if (auto r = note("show_without_focus"); !r) return r;
  visible_ = true;
  return {};
}

Result HeadlessWindow::set_focus() {
  if (auto r = note("set_focus"); !r) return r;
  // Focus is one label held by the app, so focusing this window takes the focus from whichever
  // window had it.
  app_.focused_ = label_;
  return {};
}
bool HeadlessWindow::is_focused() const { return app_.focused_ == label_; }

Result HeadlessWindow::minimize() {
  if (auto r = note("minimize"); !r) return r;
  // A repeated minimize is still recorded as a message, but the observer hears of real changes
  // alone. The flag is set before the observer runs, so is_minimized() already gives the new state
  // inside it.
  if (minimized_) return {};
  minimized_ = true;
  if (iconify_observer_) iconify_observer_(true);
  return {};
}

Result HeadlessWindow::unminimize() {
  if (auto r = note("unminimize"); !r) return r;
  if (!minimized_) return {};
  minimized_ = false;
  if (iconify_observer_) iconify_observer_(false);
  return {};
}

Result HeadlessWindow::maximize() {
  if (auto r = note("maximize"); !r) return r;
  maximized_ = true;
  return {};
}

Result HeadlessWindow::unmaximize() {
  if (auto r = note("unmaximize"); !r) return r;
  maximized_ = false;
  return {};
}

Result HeadlessWindow::set_position(Position p) {
  if (auto r = note("set_position"); !r) return r;
  // Moving to the current position succeeds without a Moved event. On a real move the field is
  // updated first, so a handler that reads position() sees the new place.
  if (p == position_) return {};
  position_ = p;
  app_.fire_window_event({.kind = WindowEvent::Kind::Moved, .window = label_, .position = p});
  return {};
}

Result HeadlessWindow::set_size(Size s) {
  if (auto r = note("set_size"); !r) return r;
  // The size is clamped before it is compared with the current one. With a minimum of 400x300 and
  // a window already that size, asking for 200x100 becomes 400x300 and fires no Resized event.
  if (min_size_) {
    s.width = std::max(s.width, min_size_->width);
    s.height = std::max(s.height, min_size_->height);
  }
  if (s == size_) return {};
  size_ = s;
  app_.fire_window_event({.kind = WindowEvent::Kind::Resized, .window = label_, .size = s});
  return {};
}

Result HeadlessWindow::set_min_size(std::optional<Size> s) {
  if (auto r = note("set_min_size"); !r) return r;
  min_size_ = s;
  // A new minimum grows the window at once, on the axes that fall short: 500x200 with a minimum of
  // 400x300 becomes 500x300. Passing nullopt lifts the limit and keeps the current size.
  if (s && (size_.width < s->width || size_.height < s->height)) {
    const Size grown{std::max(size_.width, s->width), std::max(size_.height, s->height)};
    size_ = grown;
    app_.fire_window_event({.kind = WindowEvent::Kind::Resized, .window = label_, .size = grown});
  }
  return {};
}

Result HeadlessWindow::set_skip_taskbar(bool skip) {
  if (auto r = note("set_skip_taskbar"); !r) return r;
  skip_taskbar_ = skip;
  return {};
}

Result HeadlessWindow::set_theme(std::optional<Theme> theme) {
  if (auto r = note("set_theme"); !r) return r;
  theme_ = theme;
  return {};
}

Result HeadlessWindow::set_content_protected(bool on) {
  if (auto r = note("set_content_protected"); !r) return r;
  content_protected_ = on;
  return {};
}

Result HeadlessWindow::set_content_visible(bool visible) {
  if (auto r = note(visible ? "show_content" : "hide_content"); !r) return r;
  content_visible_ = visible;
  return {};
}

Result HeadlessWindow::observe_iconify(std::function<void(bool)> observer) {
  // Checks the injected failure directly instead of going through note(), so registering an
  // observer adds nothing to messages(). A later observer replaces the earlier one.
  if (fail_messages_) return std::unexpected(*fail_messages_);
  iconify_observer_ = std::move(observer);
  return {};
}

Result HeadlessWindow::add_initialization_script(std::string script) {
  scripts_.push_back(std::move(script));
  return {};
}

Size HeadlessWindow::outer_size() const {
  return {size_.width + frame_.left + frame_.right, size_.height + frame_.top + frame_.bottom};
}

Position HeadlessWindow::inner_position() const { return {position_.x + frame_.left, position_.y + frame_.top}; }

// A scale fixed by the test wins over the monitor's; a window that is off every monitor falls back
// to 1.0.
double HeadlessWindow::scale_factor() const {
  if (scale_) return *scale_;
  if (auto m = current_monitor()) return m->scale;
  return 1.0;
}

// The monitor that holds the largest part of the window; none when the
// window is off every monitor.
std::optional<Monitor> HeadlessWindow::current_monitor() const {
  // The frame counts as part of the window, so the overlap is measured on the outer rectangle.
  const Size outer = outer_size();
  std::optional<Monitor> best;
  long long best_area = 0;
  for (const Monitor& m : app_.monitors()) {
    // Overlap on one axis is the nearer end minus the farther start, zero or negative when the two
    // are apart. A window with outer size 800x600 at (1000, 0) on a 1360x768 monitor gives w =
    // 1360 - 1000 = 360 and h = 600, an area of 216000.
    const long long w = std::min(position_.x + outer.width, m.position.x + m.size.width) -
                        std::max(position_.x, m.position.x);
    const long long h = std::min(position_.y + outer.height, m.position.y + m.size.height) -
                        std::max(position_.y, m.position.y);
    // Both sides must be positive by themselves, as two negative ones would multiply to a positive
    // area. The strict comparison lets the earlier monitor in the list win a tie.
    if (w > 0 && h > 0 && w * h > best_area) {
      best_area = w * h;
      best = m;
    }
  }
  return best;
}

// Centres the outer rectangle in the work area of the window's own monitor, or of the primary one
// when the window is off screen. With a top frame of 30, an 800x600 window is 630 high, so y is
// (768 - 630) / 2 = 69 on the default monitor. With no monitor at all it succeeds without moving.
Result HeadlessWindow::center() {
  if (auto r = note("center"); !r) return r;
  auto m = current_monitor();
  if (!m) m = app_.primary_monitor();
  if (!m) return {};
  const Size outer = outer_size();
  const Position p{m->work_position.x + (m->work_size.width - outer.width) / 2,
                   m->work_position.y + (m->work_size.height - outer.height) / 2};
  if (p == position_) return {};
  position_ = p;
  app_.fire_window_event({.kind = WindowEvent::Kind::Moved, .window = label_, .position = p});
  return {};
}

void HeadlessWindow::close() {
  // Shared with the event so that the handler's decision can be read back here. The handler runs
  // synchronously, so prevented() is settled when the call returns; without a handler the window
  // closes.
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
  // Has to run in this destructor: once the base class destructor is reached, a virtual call to
  // deliver() would no longer find this override.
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
  // The constructor also records its thread, but start() may run on a different one, and
  // is_current() and exit() depend on this id.
  main_id_ = std::this_thread::get_id();
  for (const WindowConfig& w : config_.windows) {
    auto made = std::make_unique<HeadlessWindow>(*this, w);
    HeadlessWindow& window = *made;
    windows_.emplace(w.label, std::move(made));
    window_order_.push_back(w.label);
    {
      // The window is findable and its label live before the handlers below run, so they can look
      // it up and emit to it.
      std::lock_guard lock(mutex_);
      live_labels_.push_back(w.label);
    }
    if (handlers_.web_view_ready) handlers_.web_view_ready(*this, w.label);
    if (handlers_.window_created) handlers_.window_created(*this, window);
    // Restoring after window_created lets the saved place override what that handler set. place()
    // fires no events, and clearing the messages removes the "maximize" recorded here together
    // with those the handler caused, so a test starts with an empty list.
    if (restored_ && config_.persisted_window == w.label) {
      window.place(restored_->position, restored_->size);
      if (restored_->maximized) (void)window.maximize();
      window.clear_messages();
    }
  }
  // Runs after the whole window list has been made, so set-up can reach each configured window.
  // Its error becomes the result of start().
  if (handlers_.setup) return handlers_.setup(*this);
  return {};
}

Window* HeadlessApp::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Reads the separate label list under the lock because windows_ itself is not guarded by mutex_.
std::vector<std::string> HeadlessApp::window_labels() const {
  std::lock_guard lock(mutex_);
  return live_labels_;
}

void HeadlessApp::destroy_window(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // The object is kept, not freed: close() is still running on it when it calls this, and pointers
  // handed out earlier stay valid. Lookups by label no longer find it.
  closed_windows_.push_back(std::move(it->second));
  windows_.erase(it);
  std::lock_guard lock(mutex_);
  std::erase(live_labels_, label);
}

std::expected<void, std::string> HeadlessApp::emit_to(std::string_view label, std::string_view event,
                                                      const Json& payload) {
  std::lock_guard lock(mutex_);
  // Both failures return before the event is stored, so emitted() lists accepted events and not
  // attempts.
  if (fail_emit_) return std::unexpected(*fail_emit_);
  if (std::find(live_labels_.begin(), live_labels_.end(), label) == live_labels_.end()) {
    return std::unexpected("the window " + std::string(label) + " does not exist");
  }
  Emitted e{std::string(label), std::string(event), payload};
  emitted_.push_back(e);
  // The queue returns the events that can go to the page now, which may be none if it has not
  // listened yet. Payloads pass through it as text and are parsed again for delivered_.
  for (auto& ready : queue_.push(e.window, {e.name, payload.dump()})) {
    delivered_[e.window].push_back({e.window, ready.name, Json::parse(ready.payload)});
  }
  return {};
}

void HeadlessApp::exit(int code) {
  // From another thread this only queues the exit and returns, so exit_code() stays empty until
  // the main thread is pumped.
  if (!main_.is_current()) {
    main_.post([this, code] { exit(code); });
    return;
  }
  // The first exit wins. The code is stored before the handler runs, so a handler that calls
  // exit() again returns here instead of recursing.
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

// The front of the list counts as primary, so the order given to set_monitors() matters.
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
  // Recorded before the failure check, so opened() also shows attempts that failed. The clipboard
  // does the reverse and keeps successful writes alone.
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
  // The answer is copied now, so changing it after this call does not affect a dialog already
  // asked for. `done` runs in a later pump and gets nullopt when no answer was set.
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
      // Tasks are taken one at a time and run unlocked, so a task may post more. Those run in the
      // same pump: if A is the sole task and posts B, the result is 2. The flag is read again on
      // each round, so a task that stops the main thread answering also ends the loop.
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
    // Pumping and testing come before the deadline check, so even a zero time-out gives one full
    // round. A running task is not interrupted, so a slow one can outlast the time-out.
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
  // Wakes a pump_until() on another thread, which can then run the tasks kept while the main
  // thread was silent.
  wake_.notify_all();
}

// --- calls and events

std::shared_ptr<HeadlessApp::PendingCall> HeadlessApp::call(const std::string& label, const std::string& command,
                                                            Json args) {
  // Shared between the caller, who polls it, and the reply, which fills it. Nothing runs until the
  // main thread is pumped, so a test can queue several calls first.
  auto pending = std::make_shared<PendingCall>();
  Call c{command, label, std::move(args), std::make_shared<HeadlessReply>(*this, pending)};
  main_.post([this, c = std::move(c)]() mutable {
    BridgeHooks hooks{
        .listen =
            [this](const std::string& window, const std::string& event) {
              // emit_to() uses the queue and delivered_ from other threads under this lock. Events
              // that listen() hands back are recorded as delivered at this point, in the order it
              // gives them.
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
  // A time-out does not cancel the call: the reply still shares `pending`, so a late answer is
  // stored there harmlessly. After success the optional is known to hold a value, which permits
  // the dereference below.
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

// Runs the handler at once on the calling thread, not through the task queue.
void HeadlessApp::fire_window_event(WindowEvent event) {
  if (handlers_.window_event) handlers_.window_event(*this, event);
}

void HeadlessApp::fire_run_event(RunEvent event) {
  // Exit takes the full path through exit(), so the code is stored and the window state saved
  // before the handler hears of it, and a second Exit is ignored.
  if (event == RunEvent::Exit) return exit(0);
  if (handlers_.run_event) handlers_.run_event(*this, event);
}

void HeadlessApp::second_launch(std::vector<std::string> arguments, std::string working_folder) {
  if (handlers_.second_launch) handlers_.second_launch(*this, std::move(arguments), std::move(working_folder));
}

void HeadlessApp::terminate_web_process(const std::string& label) {
  // The reset comes before the handler, so what the handler emits meets a queue already cleared
  // for this label.
  queue_.reset(label);
  if (handlers_.web_process_terminated) handlers_.web_process_terminated(*this, label);
}

// --- desktop facilities

Result HeadlessApp::register_hotkey(const std::string& text) {
  std::lock_guard lock(mutex_);
  // Validity is checked first, so text that does not parse never enters hotkeys_; press_hotkey()
  // relies on that. Combinations are compared by exact text, and one held by another program gives
  // the same error as one registered here.
  if (!hotkey_id(text)) return std::unexpected(std::string("InvalidCombination"));
  if (std::find(taken_hotkeys_.begin(), taken_hotkeys_.end(), text) != taken_hotkeys_.end() ||
      std::find(hotkeys_.begin(), hotkeys_.end(), text) != hotkeys_.end()) {
    return std::unexpected(std::string("AlreadyRegistered"));
  }
  hotkeys_.push_back(text);
  return {};
}

// Looks in the program's own list, so a combination held through take_hotkey() gives
// "NotRegistered".
Result HeadlessApp::unregister_hotkey(const std::string& text) {
  std::lock_guard lock(mutex_);
  auto it = std::find(hotkeys_.begin(), hotkeys_.end(), text);
  if (it == hotkeys_.end()) return std::unexpected(std::string("NotRegistered"));
  hotkeys_.erase(it);
  return {};
}

void HeadlessApp::take_hotkey(const std::string& text) {
  std::lock_guard lock(mutex_);
  taken_hotkeys_.push_back(text);
}

std::vector<std::string> HeadlessApp::registered_hotkeys() const {
  std::lock_guard lock(mutex_);
  return hotkeys_;
}

void HeadlessApp::press_hotkey(const std::string& text, bool pressed) {
  bool registered;
  {
    std::lock_guard lock(mutex_);
    registered = std::find(hotkeys_.begin(), hotkeys_.end(), text) != hotkeys_.end();
  }
  if (registered && handlers_.global_shortcut) handlers_.global_shortcut(*this, *hotkey_id(text), pressed);
}

Result HeadlessApp::build_tray(TrayDefinition definition) {
  std::lock_guard lock(mutex_);
  // A failure leaves the tray built earlier, if there was one, in place.
  if (fail_tray_) return std::unexpected(*fail_tray_);
  tray_ = std::move(definition);
  return {};
}

Result HeadlessApp::set_menu_item_text(const std::string& id, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (fail_menu_items_) return std::unexpected(*fail_menu_items_);
  if (!tray_) return std::unexpected(std::string("NoTray"));
  // Changes the first item with this id and stops. The injected failure is tested before the
  // missing tray, so it is the error reported when both apply.
  for (auto& item : tray_->menu) {
    if (item.id == id) {
      item.text = text;
      return {};
    }
  }
  return std::unexpected(std::string("NoSuchItem"));
}

Result HeadlessApp::insert_menu_item(const MenuItem& item, const std::string& before_id) {
  std::lock_guard lock(mutex_);
  if (!tray_) return std::unexpected(std::string("NoTray"));
  auto& menu = tray_->menu;
  // An unknown before_id gives the end of the menu, so the item is appended instead of failing.
  auto it = std::find_if(menu.begin(), menu.end(), [&](const MenuItem& m) { return m.id == before_id; });
  menu.insert(it, item);
  return {};
}

Result HeadlessApp::remove_menu_item(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (!tray_) return std::unexpected(std::string("NoTray"));
  // Removes the items that carry this id. Finding none still counts as success, unlike
  // set_menu_item_text().
  std::erase_if(tray_->menu, [&](const MenuItem& m) { return m.id == id; });
  return {};
}

Result HeadlessApp::set_menu_bar(std::vector<MenuBarMenu> menus) {
  std::lock_guard lock(mutex_);
  if (fail_menu_bar_) return std::unexpected(*fail_menu_bar_);
  menu_bar_ = std::move(menus);
  return {};
}

bool HeadlessApp::reduce_transparency() const {
  std::lock_guard lock(mutex_);
  return reduce_transparency_;
}

void HeadlessApp::observe_display_options(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  display_observers_.push_back(std::move(observer));
}

std::optional<TrayDefinition> HeadlessApp::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<MenuItem> HeadlessApp::tray_menu() const {
  std::lock_guard lock(mutex_);
  return tray_ ? tray_->menu : std::vector<MenuItem>{};
}

void HeadlessApp::fail_menu_items(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  fail_menu_items_ = std::move(error);
}

void HeadlessApp::fail_menu_bar(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  fail_menu_bar_ = std::move(error);
}

// The id is not looked up in the tray menu, so a test can send one that no item has.
void HeadlessApp::click_menu_item(const std::string& id) {
  if (handlers_.menu_event) handlers_.menu_event(*this, id);
}

void HeadlessApp::fire_tray_event(const TrayIconEvent& event) {
  if (handlers_.tray_event) handlers_.tray_event(*this, event);
}

std::vector<MenuBarMenu> HeadlessApp::menu_bar() const {
  std::lock_guard lock(mutex_);
  return menu_bar_;
}

void HeadlessApp::press_accelerator(const std::string& accelerator) {
  std::string id;
  {
    std::lock_guard lock(mutex_);
    for (const auto& menu : menu_bar_) {
      for (const auto& e : menu.entries) {
        // Standard entries are passed over, and the search does not stop at a match, so the last
        // of several entries with the same accelerator wins. The id is copied because it is used
        // after the lock ends.
        if (!e.standard && e.accelerator == accelerator) id = e.id;
      }
    }
  }
  if (!id.empty() && handlers_.menu_event) handlers_.menu_event(*this, id);
}

void HeadlessApp::set_reduce_transparency(bool reduce) {
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(mutex_);
    reduce_transparency_ = reduce;
    // Observers are called from a copy with the lock released, since one that reads
    // reduce_transparency() would otherwise block on the same mutex. They are notified even when
    // the value stays the same.
    observers = display_observers_;
  }
  for (auto& o : observers) o();
}

}  // namespace tesk::framework
