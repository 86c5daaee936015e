// The counterpart channel: a process tap of what the target's process tree
// plays ("process_tree"), or of everything the system plays except this
// program's own tree ("output_device"), read through a private aggregate
// device that carries the tap alone.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/src/blocks.hpp"
#include "capture/src/delivery.hpp"
#include "capture/src/errors.hpp"
#include "capture/src/macos/objects.hpp"
#include "capture/src/macos/stream.hpp"
#include "capture/src/target.hpp"
#include "platform/src/ca_tap_description.hpp"
#include "platform/src/core_foundation.hpp"

namespace tesk::capture {

// Each aggregate device description takes the next value.
extern std::atomic<std::uint32_t> AGGREGATES;

namespace tap {

struct TapList {
  enum class Mode { Mixdown, Exclude };
  Mode mode;
  std::vector<std::uint32_t> objects;  // sorted, without repeats
  bool operator==(const TapList&) const = default;
};

// The opened channel. Releasing it tears down in order: the stream, the
// aggregate device, the tap, the description.
class Opened {
 public:
  Opened(TapList list, std::unique_ptr<coreaudio::CATapDescription> description, std::uint32_t pid,
         bool output_device);
  Opened(Opened&&) noexcept;
  Opened& operator=(Opened&&) = delete;
  ~Opened();

  TapList list;
  std::optional<Stream> stream;
  coreaudio::AudioObjectID tap = 0;
  coreaudio::AudioObjectID aggregate = 0;
  std::unique_ptr<coreaudio::CATapDescription> description;
  std::uint32_t pid;
  bool output_device;

  void teardown();
};

std::vector<std::uint32_t> objects_of(const std::set<std::uint32_t>& pids,
                                      const std::vector<ProcessObject>& objects);
coreaudio::NSNumberArray numbers(const std::vector<std::uint32_t>& ids);
coreaudio::CFDictionary aggregate_of(const std::string& tap_uuid, const std::string& uid);
std::expected<TapList, std::string> list_now(bool output_device, std::uint32_t pid);
// The process-object ids of the root's tree.
std::expected<std::vector<std::uint32_t>, std::string> tree_objects(std::uint32_t root);

std::expected<Opened, CaptureError> open(Process& target, bool output_device, const CaptureTimings& timings = {});
void run(Opened opened, Process& target, const std::shared_ptr<Delivery>& delivery,
         const CaptureTimings& timings = {});

}  // namespace tap
}  // namespace tesk::capture
