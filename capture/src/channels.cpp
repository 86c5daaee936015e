/*
 * Brings a group of channel threads up together or not at all. Each thread reports whether its
 * device opened, then waits to be told true or false. go_together gathers the reports in order
 * before it lets any thread run, and on a failure relies on the destructor of Pending to send
 * false and join.
 */
#include "capture/src/channels.hpp"

#include <atomic>
#include <cerrno>

namespace tesk::capture {

std::string thread_name_of(Channel channel) { return "tesk-capture-" + std::string(text_of(channel)); }

// Error numbers are compared only in the generic and system categories, since the same number can
// mean something else in another.
std::string io_kind_name(const std::error_code& code) {
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return "Other";
  switch (code.value()) {
    case EAGAIN: return "WouldBlock";
    case ENOMEM: return "OutOfMemory";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case EINVAL: return "InvalidInput";
    case EINTR: return "Interrupted";
    default: return "Other";
  }
}

// The answer goes out before the join, because a thread still waiting for it would never end.
Pending::~Pending() {
  if (go) {
    go->send(false);  // a thread that already ended is no error
    go.reset();
  }
  if (thread && thread->joinable()) thread->join();
}

namespace channels {
namespace {
std::mutex refusal_mutex;
std::optional<std::errc> refusal;
}  // namespace

void refuse_next_spawn_for_tests(std::errc error) {
  std::lock_guard lock(refusal_mutex);
  refusal = error;
}

// Taking the refusal clears it, so one request fails one spawn. With none set, the code is left
// untouched.
bool take_refusal(std::error_code& code) {
  std::lock_guard lock(refusal_mutex);
  if (!refusal) return false;
  code = std::make_error_code(*refusal);
  refusal.reset();
  return true;
}

// The error returned is the first in the order of the vector, not in time. Later reports are still
// awaited after a failure, so every spawned thread is joined before the error is returned.
std::expected<std::vector<std::thread>, CaptureError> go_together(
    std::vector<std::expected<Pending, CaptureError>> spawned) {
  std::optional<CaptureError> first;
  std::vector<Pending> ready;
  for (auto& result : spawned) {
    if (!result) {
      if (!first) first = std::move(result.error());
      continue;
    }
    Pending& pending = *result;
    std::optional<OpenReport> report = pending.report.receive();
    std::optional<CaptureError> failure;
    // No report at all means the thread ended without sending one, which counts as a failed open.
    if (!report) {
      failure = CaptureError::device(pending.channel, "the thread ended before opening");
    } else if (!*report) {
      failure = std::move(report->error());
    }
    if (failure) {
      if (!first) first = std::move(*failure);
      // The failed channel's Pending is released at once: told false, joined.
      std::optional<Pending> released(std::move(pending));
      released.reset();
      continue;
    }
    ready.push_back(std::move(pending));
  }
  if (first) {
    // Each opened channel is told false, closes its device and is joined, in
    // channel order.
    for (auto& pending : ready) {
      std::optional<Pending> released(std::move(pending));
      released.reset();
    }
    return std::unexpected(std::move(*first));
  }
  std::vector<std::thread> threads;
  for (auto& pending : ready) {
    pending.go->send(true);
    // Emptying both members disarms the destructor of Pending, which would otherwise tell the
    // running thread false or join it.
    pending.go.reset();
    threads.push_back(std::move(*pending.thread));
    pending.thread.reset();
  }
  return threads;
}

}  // namespace channels
}  // namespace tesk::capture
