#include "capture/src/sessions.hpp"

#include <algorithm>
#include <map>

#include "capture/src/macos/objects.hpp"
#include "platform/src/libsystem.hpp"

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

namespace {
std::vector<AudioSession> sessions_of(const ProcessObjects& objects) {
  std::vector<AudioSession> sessions;
  for (const auto& o : objects.objects) sessions.push_back(AudioSession{std::nullopt, std::uint32_t(o.pid), o.running});
  return sessions;
}
}  // namespace

std::expected<bool, TargetError> active_on(std::uint32_t root, bool input) {
  auto entries = snapshot();
  if (!entries) return std::unexpected(entries.error());
  auto tree = tree_of(*entries, root);
  auto objects = process_objects(input ? Running::Input : Running::Output);
  if (!objects) return std::unexpected(TargetError::unreadable(objects.error()));
  for (const auto& s : sessions_of(*objects))
    if (s.active && tree.contains(s.pid)) return true;
  if (objects->first_error) return std::unexpected(TargetError::unreadable(*objects->first_error));
  return false;
}

std::expected<bool, TargetError> input_active(const Target& target) { return active_on(target.pid, true); }
std::expected<bool, TargetError> output_active(const Target& target) { return active_on(target.pid, false); }

std::expected<OutputLevel, TargetError> output_level(const Target& target, bool output_device) {
  auto entries = snapshot();
  if (!entries) return std::unexpected(entries.error());
  std::uint32_t root = output_device ? std::uint32_t(libsystem::getpid()) : target.pid;
  auto tree = tree_of(*entries, root);
  auto objects = process_objects(Running::Output);
  if (!objects) return std::unexpected(TargetError::unreadable(objects.error()));
  OutputLevel answer{std::nullopt, false};
  for (const auto& s : sessions_of(*objects)) {
    bool watched = output_device ? !tree.contains(s.pid) : tree.contains(s.pid);
    if (!watched || !s.active) continue;
    answer.active = true;
    if (s.level && (!answer.level || *s.level > *answer.level)) answer.level = s.level;
  }
  if (!answer.active && objects->first_error) return std::unexpected(TargetError::unreadable(*objects->first_error));
  return answer;
}

}  // namespace tesk::capture
