// The audio layer's process objects: one per process that uses audio, with
// its pid and whether it runs input or output.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/src/coreaudio.hpp"

namespace tesk::capture {

struct ProcessObject {
  coreaudio::AudioObjectID object;
  std::int32_t pid;
  bool running;
  bool operator==(const ProcessObject&) const = default;
};

enum class Running { Output, Input, None };

struct ProcessObjects {
  std::vector<ProcessObject> objects;
  std::optional<std::string> first_error;  // the first object that could not be read
};

// The process-object list; objects that cannot be read are skipped with a
// warning "process objects: …", objects with a pid of 0 or less are skipped.
std::expected<ProcessObjects, std::string> process_objects(Running what);

}  // namespace tesk::capture
