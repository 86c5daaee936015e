// One-time notices: short explanations the "opening" window shows on its home
// page until the person dismisses them. Three come from the service, which
// remembers their dismissal per person; "small_screen" is decided here from
// the size of the monitor that shows the "opening" window and remembered in a
// mark file. Dismissals of this run are kept in memory as well, so a notice
// stays hidden even when the service or the mark could not record it.
//
//   OneTimeNoticeController notices({service, screen, mark});
//   auto list = co_await notices.pending();   // sorted, without repeats
//   co_await notices.dismiss(OneTimeNotice::MutedSpeech);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/runtime.hpp"
#include "core/src/step_mark.hpp"
#include "core/src/contract.hpp"
#include "core/src/organization.hpp"

namespace tesk {

// In this order, which is also the order of every answer.
enum class OneTimeNotice { UnverifiableExclusion, MutedSpeech, SmallScreen, ContinueWithoutDocuments };
std::string_view to_text(OneTimeNotice notice);
// The same names; any other text is refused with the contract's wording.
std::expected<OneTimeNotice, std::string> read_one_time_notice(std::string_view text);

enum class NoticeServiceError { Unreachable, OutsideWindow, Revoked, Failed };
std::string_view variant_name(NoticeServiceError error);

class OneTimeNoticeService {
 public:
  virtual ~OneTimeNoticeService() = default;
  virtual Async<std::expected<std::vector<contract::OneTimeNoticeKind>, NoticeServiceError>> pending() = 0;
  virtual Async<std::expected<void, NoticeServiceError>> dismiss(contract::OneTimeNoticeKind kind) = 0;
};

// The monitor's physical pixels and its scale factor.
struct ScreenSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

class OpeningScreen {
 public:
  virtual ~OpeningScreen() = default;
  // The "opening" window's monitor; nothing without a window or a monitor.
  virtual Async<std::optional<ScreenSize>> screen() = 0;
};

// Whether a screen is below 1366 x 768 logical points; a scale that is not a
// finite number above 0 never makes a small screen.
bool small_screen(const ScreenSize& screen);

// The notices on the service, through the authenticated client.
class ServiceOneTimeNotices final : public OneTimeNoticeService {
 public:
  explicit ServiceOneTimeNotices(OrganizationController organization) : organization_(std::move(organization)) {}
  Async<std::expected<std::vector<contract::OneTimeNoticeKind>, NoticeServiceError>> pending() override;
  Async<std::expected<void, NoticeServiceError>> dismiss(contract::OneTimeNoticeKind kind) override;

 private:
  OrganizationController organization_;
};

struct OneTimeNoticePorts {
  std::shared_ptr<OneTimeNoticeService> service;
  std::shared_ptr<OpeningScreen> screen;
  std::shared_ptr<StepMark> mark;
};

class OneTimeNoticeController {
 public:
  // No service, no screen, no mark: only the fall-back notice.
  OneTimeNoticeController();
  explicit OneTimeNoticeController(OneTimeNoticePorts ports);

  // The notices to show; never fails.
  Async<std::vector<OneTimeNotice>> pending() const;
  // Hides the notice for the rest of the run and records it where it lives.
  Async<void> dismiss(OneTimeNotice notice) const;
  // The next person sees the service's notices again; a dismissed small
  // screen stays dismissed.
  void forget_person() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tesk
