// The program's log facade: every line the program writes goes through here.
// Records carry a level, a target (the module path, e.g. "tesk_lib::network")
// and a message. Only the program's own targets are kept; sinks (the log file,
// the upload queue, a test's capture) plug in at run time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  // The thread's upload-suppression flag when the line was written: such a
  // line reaches the file but never the upload queue.
  bool upload_suppressed;
  std::chrono::system_clock::time_point time;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called under the facade's lock, one record at a time.
  virtual void write(const Record& record) = 0;
};

// True for the program's own targets: tesk_lib, tesk_turn, tesk_capture
// (alone or followed by "::"), and exactly tesk_window.
bool is_project_target(std::string_view target);

// Sinks receive every kept record at or above the facade's level.
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
void set_level(Level most_verbose);  // default Info

void write(Level level, std::string_view target, std::string_view message);
inline void log(Level level, std::string_view target, std::string_view message) { write(level, target, message); }
inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }

// Per-thread flag: while set, lines written on this thread are not queued for
// upload. Code that runs on several threads (coroutines) notes the flag when
// its work starts and sets it again around each step with this guard.
bool upload_suppressed();
class SuppressUpload {
 public:
  explicit SuppressUpload(bool on = true);
  ~SuppressUpload();
  SuppressUpload(const SuppressUpload&) = delete;
  SuppressUpload& operator=(const SuppressUpload&) = delete;

 private:
  bool previous_;
};

// The only form in which an error value is logged: its variant name, never its
// details. Each error type offers `variant_name(const E&)` (found by ADL); the
// name is cut to its leading identifier of at most 64 characters, "unknown"
// when there is none.
std::string leading_identifier(std::string_view debug_text);
template <class E>
std::string error_variant(const E& error) {
  return leading_identifier(variant_name(error));
}

// A sink that keeps what it is given, for tests.
class CapturingSink final : public Sink {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
    bool upload_suppressed;
  };
  void write(const Record& record) override;
  std::vector<Line> lines() const;
  // Messages only, in order, optionally of one target.
  std::vector<std::string> messages(std::string_view target = {}) const;
  bool contains(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Installs a capturing sink for the lifetime of the guard.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  CapturingSink& operator*() const { return *sink_; }
  CapturingSink* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<CapturingSink> sink_;
};

}  // namespace tesk::log
