/*
 * Works out which ids to drop and which to add, and changes listened only after the matching call
 * succeeded.
 */
#include "capture/src/listened.hpp"

namespace tesk::capture::listened {

std::optional<std::string> follow(std::vector<std::uint32_t>& listened, const std::vector<std::uint32_t>& wanted,
                                  const std::function<std::optional<std::string>(std::uint32_t)>& remove,
                                  const std::function<std::optional<std::string>(std::uint32_t)>& add) {
  // Both differences are taken before listened changes: {1,2,3} against {2,3,4} removes 1 and adds
  // 4, with no call for 2 or 3.
  std::vector<std::uint32_t> removed;
  std::vector<std::uint32_t> added;
  std::set_difference(listened.begin(), listened.end(), wanted.begin(), wanted.end(), std::back_inserter(removed));
  std::set_difference(wanted.begin(), wanted.end(), listened.begin(), listened.end(), std::back_inserter(added));
  std::optional<std::string> first;
  for (std::uint32_t id : removed) {
    if (auto error = remove(id)) {
      if (!first) first = std::move(error);
    } else {
      std::erase(listened, id);
    }
  }
  for (std::uint32_t id : added) {
    if (auto error = add(id)) {
      if (!first) first = std::move(error);
    } else {
      listened.push_back(id);
    }
  }
  // Additions went to the end; set_difference needs ascending order on the next call.
  std::sort(listened.begin(), listened.end());
  return first;
}

}  // namespace tesk::capture::listened
