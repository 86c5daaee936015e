/*
 * Filters log lines by level and target, then hands each kept one to the registered sinks,
 * synchronously on the caller's thread. One process-wide registry holds the sinks and the level;
 * the upload flag is separate for each thread and is copied into the record as the line is
 * written.
 */
#include "base/src/log.hpp"

#include <algorithm>
#include <atomic>

namespace tesk::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::atomic<int> level{static_cast<int>(Level::Info)};
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every static that logs on exit
  return *r;
}

thread_local bool suppressed_here = false;

// The root must end at a scope boundary: for root "tesk_lib", "tesk_lib::network" matches but
// "tesk_library" does not, since "ra" follows the root.
bool starts_with_scope(std::string_view target, std::string_view root) {
  if (target.substr(0, root.size()) != root) return false;
  if (target.size() == root.size()) return true;
  return target.substr(root.size(), 2) == "::";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

bool is_project_target(std::string_view target) {
  return starts_with_scope(target, "tesk_lib") || starts_with_scope(target, "tesk_turn") ||
         starts_with_scope(target, "tesk_capture") || target == "tesk_window";
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Since write holds this mutex while it calls the sinks, no call into the sink is still running
  // once this returns, unless another registration of it remains.
  std::erase(r.sinks, sink);
}

void set_level(Level most_verbose) { registry().level = static_cast<int>(most_verbose); }

void write(Level level, std::string_view target, std::string_view message) {
  auto& r = registry();
  // Levels count up from Error at 0, so a larger number is more verbose: with Info (2) set, Debug
  // (3) is dropped. This check takes no lock, which keeps dropped lines cheap.
  if (static_cast<int>(level) > r.level.load(std::memory_order_relaxed)) return;
  if (!is_project_target(target)) return;
  Record record{level, target, message, suppressed_here, std::chrono::system_clock::now()};
  // The mutex is not recursive and stays held during the sink calls, so a sink must not log a line
  // that would be kept, or add or remove sinks, from its write.
  std::lock_guard lock(r.mutex);
  for (auto& sink : r.sinks) sink->write(record);
}

bool upload_suppressed() { return suppressed_here; }

// Saving the earlier value lets guards nest: an inner guard made with false lifts the flag for its
// scope, then restores the outer true.
SuppressUpload::SuppressUpload(bool on) : previous_(suppressed_here) { suppressed_here = on; }
SuppressUpload::~SuppressUpload() { suppressed_here = previous_; }

// "Timeout(30)" gives "Timeout", so whatever follows the name stays out of the log.
std::string leading_identifier(std::string_view text) {
  std::size_t n = 0;
  auto ident = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  while (n < text.size() && n < 64 && ident(text[n])) ++n;
  if (n == 0) return "unknown";
  return std::string(text.substr(0, n));
}

void CapturingSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  // The record only views the caller's text, so target and message are copied to outlive the call.
  lines_.push_back({record.level, std::string(record.target), std::string(record.message),
                    record.upload_suppressed});
}

std::vector<CapturingSink::Line> CapturingSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> CapturingSink::messages(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& l : lines_)
    if (target.empty() || l.target == target) out.push_back(l.message);
  return out;
}

bool CapturingSink::contains(std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(), [&](auto& l) { return l.message == message; });
}

void CapturingSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CapturingSink>()) { add_sink(sink_); }
ScopedCapture::~ScopedCapture() { remove_sink(sink_); }

}  // namespace tesk::log
