#include "capture/src/sessions.hpp"

#include <map>

namespace tesk::capture {

std::set<std::uint32_t> tree_of(const std::vector<ProcessEntry>& entries, std::uint32_t root) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  for (const auto& e : entries)
    if (e.pid != e.parent) children.emplace(e.parent, e.pid);
  std::set<std::uint32_t> tree{root};
  std::vector<std::uint32_t> stack{root};
  while (!stack.empty()) {
    std::uint32_t pid = stack.back();
    stack.pop_back();
    auto [from, to] = children.equal_range(pid);
    for (auto it = from; it != to; ++it)
      if (tree.insert(it->second).second) stack.push_back(it->second);
  }
  return tree;
}

}  // namespace tesk::capture
