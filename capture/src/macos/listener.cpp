// The audio layer's side of the input listener: one property listener on
// each process object of the tree.
#include "base/src/log.hpp"
#include "capture/src/listened.hpp"
#include "capture/src/macos/properties.hpp"
#include "capture/src/macos/tap.hpp"
#include "capture/src/sessions.hpp"

namespace tesk::capture {
namespace {
constexpr std::string_view target_log = "tesk_capture::macos::listener";
// Shared by adding and removing: the audio layer finds a listener again by its address, function
// and client pointer, so all three must match.
constexpr ca::AudioObjectPropertyAddress running_input =
    property::address(ca::kAudioProcessPropertyIsRunningInput);

// Called by the audio layer with the Shared as client. The callback runs under the mutex, so the
// destructor cannot clear it halfway through a call.
ca::OSStatus changed(ca::AudioObjectID, std::uint32_t, const ca::AudioObjectPropertyAddress*, void* client) {
  auto* shared = static_cast<InputListener::Shared*>(client);
  std::lock_guard lock(shared->mutex);
  if (shared->callback) shared->callback();
  return 0;
}
}  // namespace

// Shared sits on the heap because the audio layer keeps its raw pointer as the client of each
// listener.
InputListener::InputListener(std::function<void()> callback) : shared_(std::make_unique<Shared>()) {
  shared_->callback = std::move(callback);
}

InputListener::~InputListener() {
  for (std::uint32_t id : listened_) ca::AudioObjectRemovePropertyListener(id, &running_input, &changed, shared_.get());
  // A notification under way finishes first; a late one finds no callback.
  std::lock_guard lock(shared_->mutex);
  shared_->callback = nullptr;
}

// Reads the process tree anew on each call and adjusts the listeners to it. When the tree cannot
// be read, the present listeners stay as they are.
void InputListener::follow(const Target& target) {
  std::optional<std::string> failure;
  auto wanted = tap::tree_objects(target.pid);
  if (!wanted) {
    failure = wanted.error();
  } else {
    Shared* shared = shared_.get();
    failure = listened::follow(
        listened_, *wanted,
        [shared](std::uint32_t id) -> std::optional<std::string> {
          ca::OSStatus s = ca::AudioObjectRemovePropertyListener(id, &running_input, &changed, shared);
          // Without this, the id of an ended process would stay in listened_ and fail again on
          // each follow.
          if (s == 0 || s == ca::kAudioHardwareBadObjectError) return std::nullopt;  // gone counts as removed
          return call_failed("AudioObjectRemovePropertyListener(kAudioProcessPropertyIsRunningInput)", s);
        },
        [shared](std::uint32_t id) -> std::optional<std::string> {
          ca::OSStatus s = ca::AudioObjectAddPropertyListener(id, &running_input, &changed, shared);
          if (s == 0) return std::nullopt;
          return call_failed("AudioObjectAddPropertyListener(kAudioProcessPropertyIsRunningInput)", s);
        });
  }
  if (failure) {
    // Warns once per run of failures: the first logs, further ones stay silent, and a follow
    // without failure arms the warning again.
    if (!warned_) log::warn(target_log, "call end: the listener of the microphone: " + *failure);
    warned_ = true;
  } else {
    warned_ = false;
  }
}

}  // namespace tesk::capture
