// The audio activity of a target's process tree: whether any of its processes
// runs input (the microphone) or output, and a listener set that wakes its
// owner when the tree's input state changes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "capture/src/target.hpp"

namespace tesk::capture {

// The root and all its descendants in the snapshot. The root is in the set
// even without an entry of its own; a parent loop cannot make the walk endless.
std::set<std::uint32_t> tree_of(const std::vector<ProcessEntry>& entries, std::uint32_t root);

struct AudioSession {
  std::optional<float> level;  // never reported on this back end
  std::uint32_t pid;
  bool active;
};

struct OutputLevel {
  std::optional<float> level;
  bool active;
  bool operator==(const OutputLevel&) const = default;
};

// Whether any process of the root's tree runs input (or output). A single
// unreadable process object does not spoil a true answer; it turns a false
// one into Unreadable.
std::expected<bool, TargetError> active_on(std::uint32_t root, bool input);
std::expected<bool, TargetError> input_active(const Target& target);
std::expected<bool, TargetError> output_active(const Target& target);
// The watched output: the target's tree, or with `output_device` everything
// except this program's own tree.
std::expected<OutputLevel, TargetError> output_level(const Target& target, bool output_device);

// Listeners on the input state of a tree's process objects. The callback is
// called on the audio layer's thread, under a mutex, and must return quickly;
// after release it is never called again.
class InputListener {
 public:
  explicit InputListener(std::function<void()> callback);
  InputListener(const InputListener&) = delete;
  InputListener& operator=(const InputListener&) = delete;
  ~InputListener();

  // Brings the listeners in line with the target's current tree. Failures are
  // logged once per run of failures and retried at the next follow.
  void follow(const Target& target);
  const std::vector<std::uint32_t>& listened() const { return listened_; }

  struct Shared {
    std::mutex mutex;
    std::function<void()> callback;
  };

 private:
  std::vector<std::uint32_t> listened_;
  std::unique_ptr<Shared> shared_;
  bool warned_ = false;
};

}  // namespace tesk::capture
