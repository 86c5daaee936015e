// The audio activity of a target's process tree.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "capture/src/target.hpp"

namespace tesk::capture {

// The root and all its descendants in the snapshot. The root is in the set
// even without an entry of its own; a parent loop cannot make the walk endless.
std::set<std::uint32_t> tree_of(const std::vector<ProcessEntry>& entries, std::uint32_t root);

}  // namespace tesk::capture
