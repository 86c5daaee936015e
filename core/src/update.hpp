// Updates: the controller that finds, downloads, verifies and keeps one
// pending update, the gate that must be clear before an install, the install
// (at close, or "update now"), the readiness that the "opening" window and the
// tray follow, and the adapter that speaks the manifest and the minisign
// signatures.
//
//   UpdateController update(UpdatePorts{source, run_mark, sign_in, sessions, period, timer});
//   spawn(tasks, update.follow_sign_in());          // the background loop
//   spawn(tasks, update.follow_ready(on_change));    // readiness follower
//   auto answer = co_await update.update_now();      // the tray and the command
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/async_mutex.hpp"
#include "base/src/runtime.hpp"
#include "base/src/watch.hpp"
#include "core/src/rest.hpp"
#include "core/src/run_mark.hpp"
#include "core/src/url.hpp"

namespace tesk::update {

using Bytes = std::vector<std::uint8_t>;

enum class UpdateFailure { Network, Manifest, Signature, Install, Other };
std::string_view to_text(UpdateFailure failure);     // "network", "manifest"...
std::string variant_name(UpdateFailure failure);     // "Network", "Manifest"...

enum class FetchFailure { Unreachable, Failed };

// One offered version.
class Update {
 public:
  virtual ~Update() = default;
  virtual std::string version() const = 0;
  virtual Async<std::expected<Bytes, UpdateFailure>> download() = 0;
  // Blocking: verifies and installs the bytes; with `restart`, asks for the
  // program's restart after a successful install.
  virtual std::expected<void, UpdateFailure> install(const Bytes& bytes, bool restart) = 0;
};

// The manifest check: nullptr when there is no version above the running one.
class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  virtual Async<std::expected<std::shared_ptr<Update>, UpdateFailure>> check(url::Url url, std::string token) = 0;
};

// What the updates need of the session controller.
class HeldFollower {
 public:
  virtual ~HeldFollower() = default;
  // Takes the current value as seen.
  virtual void mark_seen() {}
  // Waits for a change of the held flag; false once the session side is gone.
  virtual Async<bool> changed() = 0;
};
class SessionPort {
 public:
  virtual ~SessionPort() = default;
  // A session is live (an interrupted one is not).
  virtual bool live() const = 0;
  // A session is held here, live or interrupted.
  virtual bool holds() const = 0;
  virtual std::unique_ptr<HeldFollower> follow_held() const = 0;
};

// A periodic timer: the first tick one period after its making, then every
// period; a late tick is delivered once and the next follows a full period
// after it.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual Async<void> tick() = 0;
};
using TimerFactory = std::function<std::unique_ptr<Ticker>(std::chrono::steady_clock::duration period)>;
TimerFactory steady_timers();

struct UpdatePorts {
  std::shared_ptr<UpdateSource> source;
  std::shared_ptr<run_mark::RunMark> run_mark;
  std::shared_ptr<rest::SignInPort> sign_in;
  std::shared_ptr<SessionPort> session;
  std::chrono::steady_clock::duration period = std::chrono::hours(6);
  TimerFactory timer;  // empty: steady_timers()
};

struct Pending {
  Bytes bytes;
  std::shared_ptr<Update> update;
};

enum class Gate { Clear, SessionOpen, Unknown };
std::string variant_name(Gate gate);

struct CloseOutcome {
  enum class Kind { NothingPending, Installed, Kept, Failed };
  Kind kind = Kind::NothingPending;
  Gate gate = Gate::Unknown;                        // for Kept
  UpdateFailure failure = UpdateFailure::Other;     // for Failed
  std::string debug() const;                        // "Kept(SessionOpen)", "Installed"...
};

// Answers of the commands.
enum class UpdateCheck { UpToDate, Ready, SessionOpen, Unreachable, Failed };
std::string_view to_text(UpdateCheck check);  // "up_to_date"...
enum class UpdateNow { Installing, SessionOpen, Unreachable, Failed };
std::string_view to_text(UpdateNow now);      // "installing"...
std::string variant_name(UpdateNow now);      // "Installing"...

class UpdateController {
 public:
  struct State {
    std::optional<Pending> pending;
    std::set<std::string> tried;
  };

  explicit UpdateController(UpdatePorts ports);

  Async<void> follow_sign_in() const;
  Async<void> check() const;
  // Run while the caller holds the check lock.
  Async<std::expected<std::optional<Pending>, FetchFailure>> fetch(std::string label) const;
  Async<std::optional<std::pair<url::Url, std::string>>> endpoint(std::string segment) const;
  static std::optional<url::Url> route_of(url::Url origin, std::string_view segment);

  // Short reads and writes of the state.
  std::unique_lock<std::mutex> lock_state() const;
  State& state_locked(const std::unique_lock<std::mutex>& held) const;
  bool has_pending() const;
  void keep_pending(Pending pending) const;
  void tell_pending() const;
  WatchReceiver<bool> pending_watch() const;

  Async<Gate> gate() const;
  std::expected<void, UpdateFailure> install(const Pending& pending, bool restart) const;
  Async<CloseOutcome> install_on_close() const;
  // Blocks the calling thread until no install runs. An install once started
  // on the blocking pool runs to its end even when the task that asked for it
  // is stopped (a second quit): the exit waits here before the program goes.
  void wait_for_installs() const;

  bool ready() const;
  Async<void> follow_ready(std::function<void(bool)> on_change) const;
  // check_for_update once the window and the controller are known.
  Async<UpdateCheck> check_now() const;
  Async<UpdateNow> update_now() const;

  struct Shared;

 private:
  // The coroutines hold their own copy of the handle, never `this`.
  static Async<std::optional<std::pair<url::Url, std::string>>> endpoint_of(UpdateController self, std::string segment);
  static Async<void> check_of(UpdateController self);
  static Async<std::expected<std::optional<Pending>, FetchFailure>> fetch_of(UpdateController self, std::string label);
  static Async<void> follow_sign_in_of(UpdateController self);
  static Async<Gate> gate_of(UpdateController self);
  static Async<CloseOutcome> install_on_close_of(UpdateController self);
  // Installs on the blocking pool; the job owns the update it writes.
  static Async<std::expected<void, UpdateFailure>> install_elsewhere(UpdateController self,
                                                                      std::shared_ptr<const Pending> pending,
                                                                      bool restart);
  static Async<void> follow_ready_of(UpdateController self, std::function<void(bool)> on_change);
  static Async<UpdateCheck> check_now_of(UpdateController self);
  static Async<UpdateNow> update_now_of(UpdateController self);
  std::shared_ptr<Shared> shared_;
};

// ---- the adapter: manifest, signatures, install ----

// Where and how a package is installed.
struct Installer {
  std::filesystem::path target;         // the executable replaced
  std::function<void()> restart;        // asks the window framework to restart
};

struct AdapterSettings {
  std::string public_key;               // minisign public key (base64 of the key file, or the key line)
  std::string running_version;          // "0.1.18"
  std::string target = "darwin-aarch64";
  std::shared_ptr<rest::SignInPort> sign_in;  // the HTTP client and the service origin
  Installer installer;
};

class PluginSource final : public UpdateSource {
 public:
  // Made at start: removes the side files that an install killed in its
  // write left beside the program.
  explicit PluginSource(AdapterSettings settings);
  Async<std::expected<std::shared_ptr<Update>, UpdateFailure>> check(url::Url url, std::string token) override;

 private:
  AdapterSettings settings_;
};

// The minisign check of `message` against the signature file's text; the
// trusted comment must name `version` ("version:<v>") when it is given.
std::expected<void, UpdateFailure> verify_minisign(std::string_view public_key, std::string_view signature_text,
                                                   std::span<const std::uint8_t> message,
                                                   std::optional<std::string_view> version);

// Writes the bytes beside `target`, flushes them to disk and renames them
// over it, so that the target is at every moment either the old or the new
// program. The target's permission bits are kept.
// The side file's name begins with "." and the target's name, then ".update-";
// those left by a killed install go before each install.
std::expected<void, UpdateFailure> replace_executable(const std::filesystem::path& target,
                                                      std::span<const std::uint8_t> bytes);
// Removes the side files of earlier installs beside `target`; how many went.
std::size_t remove_stale_side_files(const std::filesystem::path& target);

// What a manifest offers.
struct Offer {
  std::string version;
  url::Url package;       // over https
  std::string signature;  // the base64 of the signature file
  friend bool operator==(const Offer&, const Offer&) = default;
};
// The body of a manifest answered with success, for the platform `target`:
// the offer when its version is above `running`, nothing when it is not;
// Manifest when the body is out of shape, Network when it is no JSON.
std::expected<std::optional<Offer>, UpdateFailure> read_manifest(std::string_view body, std::string_view target,
                                                                  std::string_view running);

// Semantic versions: whether `offered` is above `running`; nothing when
// `offered` is not a version.
std::optional<bool> version_above(std::string_view offered, std::string_view running);

}  // namespace tesk::update
