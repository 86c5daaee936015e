// Keeping a set of per-object listeners in line with a wanted set: the
// platform-neutral diff step.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tesk::capture::listened {

// Both lists sorted ascending. remove(id) and add(id) answer an error text, or
// nothing on success; an id whose removal failed stays, one whose addition
// failed stays out, so the next follow tries again. Answers the first error.
std::optional<std::string> follow(std::vector<std::uint32_t>& listened, const std::vector<std::uint32_t>& wanted,
                                  const std::function<std::optional<std::string>(std::uint32_t)>& remove,
                                  const std::function<std::optional<std::string>(std::uint32_t)>& add);

}  // namespace tesk::capture::listened
