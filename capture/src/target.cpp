#include "capture/src/target.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <map>
#include <set>

#include "base/src/log.hpp"
#include "platform/src/libsystem.hpp"

namespace tesk::capture {

namespace sys = tesk::libsystem;

namespace {
constexpr std::string_view log_target = "tesk_capture::target";

std::string errno_text(std::string_view call, int error) {
  return std::string(call) + ": errno " + std::to_string(error);
}

// Appends `bytes` read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    if (ok && len > 1) {
      unsigned char c1 = s[i + 1];
      if (c == 0xE0 && c1 < 0xA0) ok = false;
      if (c == 0xED && c1 > 0x9F) ok = false;
      if (c == 0xF0 && c1 < 0x90) ok = false;
      if (c == 0xF4 && c1 > 0x8F) ok = false;
      for (std::size_t k = 1; ok && k < len; ++k)
        if ((s[i + k] & 0xC0) != 0x80) ok = false;
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Skip the longest invalid prefix as one sequence: the lead byte and the
    // continuation bytes that could still have belonged to it.
    std::size_t skip = 1;
    if (len > 1) {
      while (skip < len && i + skip < n && (s[i + skip] & 0xC0) == 0x80) ++skip;
      if (skip >= len) skip = 1;
    }
    i += skip;
  }
  return out;
}

std::string_view last_component(std::string_view path) {
  std::size_t at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

bool exit_event(const sys::KEvent& e) { return e.filter == sys::EVFILT_PROC && (e.fflags & sys::NOTE_EXIT) != 0; }

}  // namespace

std::string TargetError::text() const {
  switch (kind) {
    case Kind::NotRunning: return "no process has that name";
    case Kind::Ambiguous: return std::to_string(roots) + " root instances have that name";
    case Kind::Unreadable: return "the processes could not be read: " + detail;
  }
  return {};
}

std::string variant_name(const TargetError& error) {
  switch (error.kind) {
    case TargetError::Kind::NotRunning: return "NotRunning";
    case TargetError::Kind::Ambiguous: return "Ambiguous";
    case TargetError::Kind::Unreadable: return "Unreadable";
  }
  return "Unreadable";
}

std::string TargetError::debug() const {
  switch (kind) {
    case Kind::NotRunning: return "NotRunning";
    case Kind::Ambiguous: return "Ambiguous { roots: " + std::to_string(roots) + " }";
    case Kind::Unreadable: return "Unreadable { detail: \"" + detail + "\" }";
  }
  return {};
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::optional<std::string> path_of(std::uint32_t pid) {
  std::string buffer(sys::PROC_PIDPATHINFO_MAXSIZE, '\0');
  int n = sys::proc_pidpath(int(pid), buffer.data(), std::uint32_t(buffer.size()));
  if (n < 1) return std::nullopt;
  buffer.resize(std::min<std::size_t>(std::size_t(n), buffer.size()));
  return lossy_utf8(buffer);
}

namespace {
// Every pid the system lists.
std::expected<std::vector<int>, TargetError> all_pids() {
  errno = 0;
  int n = sys::proc_listallpids(nullptr, 0);
  if (n < 0) return std::unexpected(TargetError::unreadable(errno_text("proc_listallpids", errno)));
  std::size_t capacity = std::size_t(n) + 64;
  std::vector<int> pids;
  for (;;) {
    pids.assign(capacity, 0);
    errno = 0;
    int r = sys::proc_listallpids(pids.data(), int(capacity * sizeof(int)));
    if (r < 0) return std::unexpected(TargetError::unreadable(errno_text("proc_listallpids", errno)));
    if (std::size_t(r) < capacity) {
      pids.resize(std::size_t(r));
      return pids;
    }
    capacity *= 2;
  }
}
}  // namespace

std::expected<std::vector<ProcessEntry>, TargetError> snapshot() {
  auto pids = all_pids();
  if (!pids) return std::unexpected(pids.error());
  std::vector<ProcessEntry> entries;
  for (int pid : *pids) {
    if (pid <= 0) continue;
    sys::proc_bsdinfo info{};
    if (sys::proc_pidinfo(pid, sys::PROC_PIDTBSDINFO, 0, &info, int(sizeof info)) != int(sizeof info)) continue;
    auto path = path_of(std::uint32_t(pid));
    if (!path) continue;
    entries.push_back(ProcessEntry{std::string(last_component(*path)), std::uint32_t(pid), info.pbi_ppid});
  }
  return entries;
}

std::expected<std::set<std::uint32_t>, TargetError> tree_among(std::uint32_t root,
                                                               const std::set<std::uint32_t>& candidates) {
  auto pids = all_pids();
  if (!pids) return std::unexpected(pids.error());
  const std::set<int> listed(pids->begin(), pids->end());
  std::map<std::uint32_t, bool> known{{root, true}};  // pid: in the tree
  std::set<std::uint32_t> tree;
  for (std::uint32_t candidate : candidates) {
    // Up the parents until a pid already judged, the root, or one that the
    // snapshot would leave out (unlisted, unreadable, its own parent).
    std::vector<std::uint32_t> chain;
    std::uint32_t pid = candidate;
    bool inside = false;
    for (;;) {
      if (auto k = known.find(pid); k != known.end()) {
        inside = k->second;
        break;
      }
      if (pid == 0 || pid > std::uint32_t(INT_MAX) || !listed.contains(int(pid)) ||
          std::find(chain.begin(), chain.end(), pid) != chain.end())
        break;
      sys::proc_bsdinfo info{};
      if (sys::proc_pidinfo(int(pid), sys::PROC_PIDTBSDINFO, 0, &info, int(sizeof info)) != int(sizeof info)) break;
      if (!path_of(pid)) break;
      chain.push_back(pid);
      if (info.pbi_ppid == pid) break;
      pid = info.pbi_ppid;
    }
    for (std::uint32_t p : chain) known[p] = inside;
    if (inside) tree.insert(candidate);
  }
  return tree;
}

std::vector<std::uint32_t> roots_of(const std::vector<ProcessEntry>& entries, std::string_view name) {
  std::map<std::uint32_t, const ProcessEntry*> by_pid;
  for (const auto& e : entries) by_pid.emplace(e.pid, &e);
  std::vector<std::uint32_t> roots;
  for (const auto& e : entries) {
    if (!same_name(e.name, name)) continue;
    auto parent = by_pid.find(e.parent);
    bool root = e.parent == e.pid || parent == by_pid.end() || !same_name(parent->second->name, name);
    if (root) roots.push_back(e.pid);
  }
  return roots;
}

std::expected<Target, TargetError> resolve_target(std::string_view name) {
  auto entries = snapshot();
  if (!entries) return std::unexpected(entries.error());
  auto roots = roots_of(*entries, name);
  if (roots.empty()) return std::unexpected(TargetError::not_running());
  if (roots.size() > 1) {
    std::map<std::uint32_t, const ProcessEntry*> by_pid;
    for (const auto& e : *entries) by_pid.emplace(e.pid, &e);
    for (auto root : roots) {
      const ProcessEntry* self = by_pid.at(root);
      auto parent = by_pid.find(self->parent);
      std::string line = "capture target: root of several: pid=" + std::to_string(root) + " window=unknown";
      if (parent != by_pid.end() && parent->second->pid != root)
        line += " parent_exists=true parent_exe=" + parent->second->name;
      else
        line += " parent_exists=false";
      log::warn(log_target, line);
    }
    return std::unexpected(TargetError::ambiguous(roots.size()));
  }
  auto process = Process::open(roots.front(), name);
  if (!process) return std::unexpected(process.error());
  return Target{std::make_shared<Process>(std::move(*process)), roots.front()};
}

std::expected<Process, TargetError> Process::open(std::uint32_t pid, std::string_view name) {
  errno = 0;
  int queue = sys::kqueue();
  if (queue < 0) return std::unexpected(TargetError::unreadable(errno_text("kqueue", errno)));
  auto fail = [&](TargetError error) -> std::expected<Process, TargetError> {
    sys::close(queue);
    return std::unexpected(std::move(error));
  };
  sys::KEvent change{pid, sys::EVFILT_PROC, std::uint16_t(sys::EV_ADD | sys::EV_ENABLE | sys::EV_ONESHOT),
                     sys::NOTE_EXIT, 0, nullptr};
  errno = 0;
  if (sys::kevent(queue, &change, 1, nullptr, 0, nullptr) < 0) {
    int error = errno;
    if (error == ESRCH) return fail(TargetError::not_running());
    return fail(TargetError::unreadable(errno_text("kevent", error)));
  }
  sys::KEvent event{};
  timespec zero{0, 0};
  if (sys::kevent(queue, nullptr, 0, &event, 1, &zero) == 1 && exit_event(event))
    return fail(TargetError::not_running());
  auto path = path_of(pid);
  if (!path) return fail(TargetError::unreadable("proc_pidpath: the path of the root was not read"));
  if (!same_name(last_component(*path), name)) return fail(TargetError::not_running());
  return Process(queue, pid);
}

Process::Process(Process&& other) noexcept : queue_(other.queue_), pid_(other.pid_), ended_(other.ended_.load()) {
  other.queue_ = -1;
}

Process::~Process() {
  if (queue_ >= 0) sys::close(queue_);
}

bool Process::poll_exit() {
  sys::KEvent event{};
  timespec zero{0, 0};
  if (sys::kevent(queue_, nullptr, 0, &event, 1, &zero) == 1 && exit_event(event)) {
    ended_.store(true, std::memory_order_seq_cst);
    return true;
  }
  return false;
}

bool Process::has_ended() {
  if (ended_.load()) return true;
  return poll_exit();
}

}  // namespace tesk::capture
