// The description of a process tap, in the shape of the object the system's
// tap API takes: which processes are tapped (a mixdown of the listed process
// objects, or everything except them), its UUID, whether it is private, and
// whether the tapped audio stays audible.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/src/coreaudio.hpp"

namespace tesk::coreaudio {

enum class CATapMuteBehavior { CATapUnmuted = 0, CATapMuted = 1, CATapMutedWhenTapped = 2 };

// An NSArray of NSNumbers (unsigned 32-bit process-object ids).
using NSNumberArray = std::vector<std::uint32_t>;

class CATapDescription {
 public:
  enum class Mode { MonoMixdown, MonoGlobalExcluding };

  CATapDescription() = default;
  void initMonoMixdownOfProcesses(NSNumberArray processes);
  void initMonoGlobalTapButExcludeProcesses(NSNumberArray processes);
  void setProcesses(NSNumberArray processes) { processes_ = std::move(processes); }
  void setUUID(std::string uuid) { uuid_ = std::move(uuid); }
  void setPrivate(bool is_private) { private_ = is_private; }
  void setMuteBehavior(CATapMuteBehavior behavior) { mute_ = behavior; }

  Mode mode() const { return mode_; }
  const NSNumberArray& processes() const { return processes_; }
  // The UUID's text form ("UUIDString").
  const std::string& UUIDString() const { return uuid_; }
  bool isPrivate() const { return private_; }
  CATapMuteBehavior muteBehavior() const { return mute_; }
  bool initialised() const { return initialised_; }

 private:
  Mode mode_ = Mode::MonoMixdown;
  NSNumberArray processes_;
  std::string uuid_;
  bool private_ = false;
  CATapMuteBehavior mute_ = CATapMuteBehavior::CATapUnmuted;
  bool initialised_ = false;
};

}  // namespace tesk::coreaudio
