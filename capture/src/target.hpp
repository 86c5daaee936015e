// The call application as one running process: the system's process snapshot,
// root resolution by name, and the exit watch that every copy of a target shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::capture {

struct ProcessEntry {
  std::string name;  // the executable's file name
  std::uint32_t pid;
  std::uint32_t parent;
  bool operator==(const ProcessEntry&) const = default;
};

struct TargetError {
  enum class Kind { NotRunning, Ambiguous, Unreadable };
  Kind kind;
  std::size_t roots = 0;  // Ambiguous
  std::string detail;     // Unreadable

  static TargetError not_running() { return {Kind::NotRunning, 0, {}}; }
  static TargetError ambiguous(std::size_t roots) { return {Kind::Ambiguous, roots, {}}; }
  static TargetError unreadable(std::string detail) { return {Kind::Unreadable, 0, std::move(detail)}; }
  std::string text() const;
  std::string debug() const;
  bool operator==(const TargetError&) const = default;
};
std::string variant_name(const TargetError& error);

// The exit watch of one process. Releasing it closes its event queue.
class Process {
 public:
  static std::expected<Process, TargetError> open(std::uint32_t pid, std::string_view name);
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  std::uint32_t pid() const { return pid_; }
  // True once the exit has been seen, through any holder.
  bool has_ended();
  // Polls the event queue once without waiting; an exit sets the flag.
  bool poll_exit();
  bool ended_flag() const { return ended_.load(); }

 private:
  Process(int queue, std::uint32_t pid) : queue_(queue), pid_(pid) {}
  int queue_ = -1;
  std::uint32_t pid_ = 0;
  std::atomic<bool> ended_{false};
};

struct Target {
  std::shared_ptr<Process> process;
  std::uint32_t pid = 0;
  bool has_ended() const { return process->has_ended(); }
};

// Names compare equal when they have the same length and the same bytes after
// A-Z are folded to a-z.
bool same_name(std::string_view a, std::string_view b);

std::expected<std::vector<ProcessEntry>, TargetError> snapshot();
// Those of `candidates` that tree_of(snapshot(), root) holds, found by reading
// their parents only: the tap's relist asks this once a second, and a full
// snapshot reads every process of the system.
std::expected<std::set<std::uint32_t>, TargetError> tree_among(std::uint32_t root,
                                                               const std::set<std::uint32_t>& candidates);
std::vector<std::uint32_t> roots_of(const std::vector<ProcessEntry>& entries, std::string_view name);
std::expected<Target, TargetError> resolve_target(std::string_view name);
std::optional<std::string> path_of(std::uint32_t pid);

}  // namespace tesk::capture
