// Fakes of the desktop ports: a hot-key facility and a text store.
#pragma once

#include <mutex>
#include <set>

#include "core/src/shortcuts.hpp"
#include "core/src/text_store.hpp"

namespace tesk::testing_desktop {

// Keeps a log of calls, refused ones included, so tests can check their order. The test fills
// taken to play a combination owned elsewhere, while held follows what was registered through this
// object.
class FakeHotkeys final : public HotkeyPort {
 public:
  std::expected<void, std::string> register_combination(const Combination& c) override {
    std::lock_guard lock(mutex);
    calls.push_back("register " + c.text());
    // Registering a held combination again fails too, so a caller that forgets it already owns one
    // gets an error.
    if (taken.contains(c.text()) || held.contains(c.text())) return std::unexpected(std::string("AlreadyRegistered"));
    held.insert(c.text());
    return {};
  }
  std::expected<void, std::string> unregister_combination(const Combination& c) override {
    std::lock_guard lock(mutex);
    calls.push_back("unregister " + c.text());
    // Returns before the erase, so a failed release leaves the combination held.
    if (fail_unregister) return std::unexpected(std::string("NotRegistered"));
    held.erase(c.text());
    return {};
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex);
    // Hands over the log and empties it, so the next check sees only later calls.
    return std::exchange(calls, {});
  }
  std::mutex mutex;
  std::set<std::string> taken, held;
  std::vector<std::string> calls;
  bool fail_unregister = false;
};

// One text in memory. Tests set the public errors to make calls fail, and a failed write leaves
// the text unchanged.
class MemoryStore final : public TextStore {
 public:
  explicit MemoryStore(std::optional<std::string> text = std::nullopt) : text(std::move(text)) {}
  std::expected<std::optional<std::string>, std::string> read() override {
    std::lock_guard lock(mutex);
    if (read_error) return std::unexpected(*read_error);
    return text;
  }
  std::expected<void, std::string> write(const std::string& t) override {
    std::lock_guard lock(mutex);
    // Counted before the error check, so failed attempts are included.
    ++writes;
    if (write_error) return std::unexpected(*write_error);
    text = t;
    return {};
  }
  std::mutex mutex;
  std::optional<std::string> text;
  std::optional<std::string> read_error, write_error;
  int writes = 0;
};

}  // namespace tesk::testing_desktop
