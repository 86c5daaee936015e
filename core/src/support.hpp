// Support on the help page: the commercial contact, the help site, and the
// support request that sends a problem or a suggestion to the service,
// optionally with the end of the application log. The person's text is never
// logged; a request's log line names only its outcome, kind and size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/runtime.hpp"
#include "core/src/contract.hpp"
#include "core/src/opener.hpp"
#include "core/src/organization.hpp"

namespace tesk {

enum class SupportOutcome { Sent, Limited, Unavailable };
std::string_view to_text(SupportOutcome outcome);        // "sent", "limited", "unavailable"
std::string_view variant_name(SupportOutcome outcome);   // "Sent", "Limited", "Unavailable"

// How much of the log's end a problem report carries.
inline constexpr std::uint64_t support_log_limit = 524288;

struct SupportPorts {
  std::shared_ptr<rest::SignInPort> sign_in;  // the page configuration
  OrganizationController organization;
  OpenerHandle opener;
  // The application's log folder; nothing: no log to send.
  std::optional<std::filesystem::path> log_folder;
  std::string version;  // the application's version
};

class SupportController {
 public:
  SupportController();  // nothing configured: null, "not_opened", "unavailable"
  explicit SupportController(SupportPorts ports);

  // The commercial contact of the page configuration, or nothing.
  Async<std::optional<std::string>> contact() const;
  // The help site ("/ajuda" on the site origin) in the system browser.
  Async<PageOpening> open_help() const;
  Async<SupportOutcome> send(std::string text, bool include_log, contract::SupportRequestKind kind) const;
  // The end of the application log, read on the blocking pool.
  Async<std::optional<std::string>> log_tail() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tesk
