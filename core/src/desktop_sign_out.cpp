#include "core/src/desktop_sign_out.hpp"

#include <mutex>

#include "base/src/async_mutex.hpp"
#include "base/src/log.hpp"
#include "base/src/task.hpp"
#include "core/src/app_windows.hpp"
#include "core/src/buffer_sweep.hpp"

namespace tesk {

namespace {

constexpr std::string_view target = desktop_sign_out_log_target;

// The buffer's removal on the blocking pool: the failure count, or nothing
// when the task did not complete.
Async<std::optional<std::uint64_t>> remove_buffer(std::filesystem::path folder) {
  std::optional<std::uint64_t> out;
  try {
    auto remove = [folder] { return buffer::remove_all(folder); };
    auto removing = blocking(std::move(remove));
    out = co_await std::move(removing);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    out.reset();
  } catch (const std::exception&) {
    out.reset();
  }
  co_return out;
}

}  // namespace

std::string_view to_text(DesktopSignOutOutcome outcome) {
  switch (outcome) {
    case DesktopSignOutOutcome::SignedOut: return "signed_out";
    case DesktopSignOutOutcome::ConfirmationRequired: return "confirmation_required";
    case DesktopSignOutOutcome::Failed: return "failed";
  }
  return "failed";
}

nlohmann::ordered_json to_json(DesktopSignOutOutcome outcome) { return {{"outcome", std::string(to_text(outcome))}}; }

struct DesktopSignOut::Shared {
  explicit Shared(DesktopSignOutPorts p) : ports(std::move(p)) {}
  DesktopSignOutPorts ports;
  AsyncMutex one_at_a_time;
  mutable std::mutex asked_mutex;
  std::vector<OpenSession> asked;
};

DesktopSignOut::DesktopSignOut(DesktopSignOutPorts ports) : shared_(std::make_shared<Shared>(std::move(ports))) {}

std::vector<OpenSession> DesktopSignOut::asked() const {
  if (!shared_) return {};
  std::lock_guard lock(shared_->asked_mutex);
  return shared_->asked;
}

Async<DesktopSignOutOutcome> DesktopSignOut::sign_out(bool confirmed) const {
  DesktopSignOutOutcome outcome = DesktopSignOutOutcome::Failed;
  const std::shared_ptr<Shared> s = shared_;
  if (s) {
    const DesktopSignOutPorts& ports = s->ports;
    // 1-2. The two locks, always in this order; released in reverse.
    auto locking = s->one_at_a_time.lock();
    AsyncMutex::Guard one = co_await std::move(locking);
    auto operating = ports.session.operation();
    AsyncMutex::Guard operation = co_await std::move(operating);
    // 3. Whatever this call ends with, the asked list is taken out.
    std::vector<OpenSession> taken;
    {
      std::lock_guard lock(s->asked_mutex);
      taken = std::move(s->asked);
      s->asked.clear();
    }
    bool go_on = true;
    if (ports.session.live()) {
      log::warn(target, "desktop sign-out: refused, with a session alive");
      go_on = false;
    }
    std::vector<OpenSession> sessions;
    if (go_on) {
      if (confirmed && !taken.empty()) {
        sessions = std::move(taken);
      } else {
        auto reading = ports.session.open_sessions(ports.open_session_read_timeout);
        sessions = co_await std::move(reading);
      }
      if (!sessions.empty() && !confirmed) {
        std::lock_guard lock(s->asked_mutex);
        s->asked = std::move(sessions);
        outcome = DesktopSignOutOutcome::ConfirmationRequired;
        go_on = false;
      }
    }
    if (go_on && !sessions.empty()) {
      auto stopping = ports.audio_test.stop();
      co_await std::move(stopping);
      auto closing = ports.session.close_open_sessions(std::move(sessions));
      auto bounded = with_timeout(std::move(closing), ports.close_timeout);
      const auto closed = co_await std::move(bounded);
      if (!closed) log::warn(target, "desktop sign-out: the close of the open session got no answer in time: timeout");
    }
    if (go_on) {
      auto stopping = ports.audio_test.stop();
      co_await std::move(stopping);
      if (auto deleted = ports.sign_in.delete_credential(); !deleted) {
        log::warn(target, "desktop sign-out: the vault did not delete: " + deleted.error());
        go_on = false;
      }
    }
    if (go_on) {
      ports.session.forget_person();
      ports.documents.forget();
      ports.one_time_notices.forget_person();
      if (ports.buffer_folder) {
        auto removing = remove_buffer(*ports.buffer_folder);
        const std::optional<std::uint64_t> stayed = co_await std::move(removing);
        if (!stayed) {
          log::warn(target, "desktop sign-out: the buffer was not deleted");
        } else if (*stayed > 0) {
          log::warn(target, "desktop sign-out: " + std::to_string(*stayed) + " folders of the buffer stayed");
        }
      }
      if (ports.person_windows) ports.person_windows->forget_person();
      auto opening = ports.sign_in.open_page(std::nullopt);
      co_await std::move(opening);
      ports.organization.forget();
      log::info(target, "desktop sign-out: signed out of this machine");
      outcome = DesktopSignOutOutcome::SignedOut;
    }
    operation.unlock();
    one.unlock();
  }
  co_return outcome;
}

}  // namespace tesk
