/*
 * Finds, downloads and installs new versions of the program, and tells others when one is ready. A
 * background loop checks at sign-in and again on each tick, and keeps a finished download as the
 * pending update. That update is installed either when the program closes or on request, and in
 * both cases only after the service's gate and the local session port agree that no session is
 * open. Copies of the controller share one state block: the state mutex guards the pending update
 * and the versions already tried, one async lock runs checks one at a time, and another does so
 * for requested installs. Code that needs both async locks takes the install lock first, then the
 * check lock.
 */
#include "core/src/update.hpp"

#include <condition_variable>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/task.hpp"

namespace tesk::update {

namespace {
constexpr const char* target = "tesk_lib::update";
using Clock = std::chrono::steady_clock;

// Ticker on the monotonic clock. The next deadline is kept in the object and not in the wait, so a
// wait that is cancelled halfway and started again still ends at the same moment.
class SteadyTicker final : public Ticker {
 public:
  // The first tick falls one whole period after construction, so whoever wants something done at
  // once does it before the first wait.
  explicit SteadyTicker(Clock::duration period) : period_(period), due_(Clock::now() + period) {}
  Async<void> tick() override {
    const Executor ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, due_);
    // Cancellation throws here, before the deadline moves, and that keeps the timer's phase when
    // another event wins the race against the tick.
    co_await timer.async_wait(boost::asio::use_awaitable);
    // A late tick counts once and the next one falls a whole period after
    // it; missed ticks are not made up. A few milliseconds of lateness is
    // only the timer's own and keeps the phase.
    const auto now = Clock::now();
    // With a period of 60 s and a deadline at 100 s, waking at 100.003 s sets the next deadline to
    // 160 s, while waking at 130 s sets it to 190 s.
    due_ = (now > due_ + std::chrono::milliseconds(5) ? now : due_) + period_;
  }

 private:
  Clock::duration period_;
  Clock::time_point due_;
};

// These small coroutines give the parallel groups below something to spawn. They borrow their
// argument through a raw pointer, so the caller's object must outlive the wait; the group ensures
// this because it completes only after all its operations have ended, the cancelled ones included.
Async<bool> follower_changed(rest::SignInFollower* follower) { co_return co_await follower->changed(); }
Async<void> ticked(Ticker* ticker) { co_await ticker->tick(); }
Async<bool> held_changed(HeldFollower* follower) { co_return co_await follower->changed(); }
Async<bool> pending_changed(WatchReceiver<bool>* rx) { co_return co_await rx->changed(); }

// The losers of a parallel group end with a cancellation error, which is expected and passes
// silently. Any other exception is real and goes on to the caller.
void rethrow_unless_cancelled(std::exception_ptr e) {
  if (e && !is_cancellation(e)) std::rethrow_exception(e);
}

std::string token_failure_name(rest::TokenFailure failure) {
  switch (failure) {
    case rest::TokenFailure::SignedOut: return "SignedOut";
    case rest::TokenFailure::Revoked: return "Revoked";
    case rest::TokenFailure::Unreachable: return "Unreachable";
    case rest::TokenFailure::Failed: break;
  }
  return "Failed";
}

// Opens a fresh follower for each question, so a caller's own follower is left untouched. A port
// that gives no follower counts as signed out.
bool signed_in_now(rest::SignInPort& sign_in) {
  auto follower = sign_in.follow();
  return follower && follower->signed_in_now();
}
}  // namespace

// Lower-case text used in the log lines. The last case breaks out to the final return, so a value
// outside the enumeration also reads as "other".
std::string_view to_text(UpdateFailure failure) {
  switch (failure) {
    case UpdateFailure::Network: return "network";
    case UpdateFailure::Manifest: return "manifest";
    case UpdateFailure::Signature: return "signature";
    case UpdateFailure::Install: return "install";
    case UpdateFailure::Other: break;
  }
  return "other";
}

std::string variant_name(UpdateFailure failure) {
  switch (failure) {
    case UpdateFailure::Network: return "Network";
    case UpdateFailure::Manifest: return "Manifest";
    case UpdateFailure::Signature: return "Signature";
    case UpdateFailure::Install: return "Install";
    case UpdateFailure::Other: break;
  }
  return "Other";
}

std::string variant_name(Gate gate) {
  switch (gate) {
    case Gate::Clear: return "Clear";
    case Gate::SessionOpen: return "SessionOpen";
    case Gate::Unknown: break;
  }
  return "Unknown";
}

// Adds the detail that matters to the kind: the gate when kept, the failure when failed. A kept
// update with an open session reads "Kept(SessionOpen)", a failed one may read
// "Failed(Signature)".
std::string CloseOutcome::debug() const {
  switch (kind) {
    case Kind::NothingPending: return "NothingPending";
    case Kind::Installed: return "Installed";
    case Kind::Kept: return "Kept(" + variant_name(gate) + ")";
    case Kind::Failed: break;
  }
  return "Failed(" + variant_name(failure) + ")";
}

std::string_view to_text(UpdateCheck check) {
  switch (check) {
    case UpdateCheck::UpToDate: return "up_to_date";
    case UpdateCheck::Ready: return "ready";
    case UpdateCheck::SessionOpen: return "session_open";
    case UpdateCheck::Unreachable: return "unreachable";
    case UpdateCheck::Failed: break;
  }
  return "failed";
}

std::string_view to_text(UpdateNow now) {
  switch (now) {
    case UpdateNow::Installing: return "installing";
    case UpdateNow::SessionOpen: return "session_open";
    case UpdateNow::Unreachable: return "unreachable";
    case UpdateNow::Failed: break;
  }
  return "failed";
}

std::string variant_name(UpdateNow now) {
  switch (now) {
    case UpdateNow::Installing: return "Installing";
    case UpdateNow::SessionOpen: return "SessionOpen";
    case UpdateNow::Unreachable: return "Unreachable";
    case UpdateNow::Failed: break;
  }
  return "Failed";
}

TimerFactory steady_timers() {
  return [](Clock::duration period) -> std::unique_ptr<Ticker> { return std::make_unique<SteadyTicker>(period); };
}

// The state behind every copy of a controller. Coroutines and install jobs hold it by shared
// pointer, so it lives until the last of them lets go.
struct UpdateController::Shared {
  // Only the sending half of the watch is kept; receivers subscribe later. A missing timer factory
  // is filled in here, so later code can call it without a test.
  explicit Shared(UpdatePorts p) : pending_tx(watch(false).first), ports(std::move(p)) {
    if (!ports.timer) ports.timer = steady_timers();
  }
  // Held through a whole check, download included. The background check gives up when it is taken,
  // while the requests from outside wait for it.
  AsyncMutex check_lock;
  // Guards the state below. It is taken only for short steps and never held across a co_await,
  // where the coroutine might resume on another thread.
  std::mutex state_mutex;
  State state;
  // Held through a whole update-now request, so a second request waits for the first one's result
  // instead of installing alongside it.
  AsyncMutex install_lock;
  bool installed = false;  // guarded by install_lock
  WatchSender<bool> pending_tx;
  UpdatePorts ports;
  // Installs started and not yet ended. Apart from the rest: an install's
  // job lets go of the controller before it counts itself out.
  struct Installs {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
  };
  std::shared_ptr<Installs> installs = std::make_shared<Installs>();
};

UpdateController::UpdateController(UpdatePorts ports) : shared_(std::make_shared<Shared>(std::move(ports))) {}

std::unique_lock<std::mutex> UpdateController::lock_state() const { return std::unique_lock(shared_->state_mutex); }
UpdateController::State& UpdateController::state_locked(const std::unique_lock<std::mutex>&) const {
  return shared_->state;
}

// Takes the state mutex, which is not recursive, so neither this nor tell_pending may be called
// while lock_state is held.
bool UpdateController::has_pending() const {
  auto lock = lock_state();
  return shared_->state.pending.has_value();
}

// The first one stays: an update already pending is not replaced. This suits handing back an
// update after a failed install, since a background check may have stored another one in the
// meantime.
void UpdateController::keep_pending(Pending pending) const {
  auto lock = lock_state();
  if (!shared_->state.pending) shared_->state.pending = std::move(pending);
}

// Publishes whether an update is pending, read afresh from the state. Receivers wake only when the
// value differs from the last one, so calling it after every operation, changed or not, costs them
// nothing.
void UpdateController::tell_pending() const { shared_->pending_tx.send_if_changed(has_pending()); }

WatchReceiver<bool> UpdateController::pending_watch() const { return shared_->pending_tx.subscribe(); }

// Accepts only http and https. The origin's own query and fragment are dropped so that they don't
// end up in the request, and only the manifest route gets a contract version; the gate route has
// no query.
std::optional<url::Url> UpdateController::route_of(url::Url origin, std::string_view segment) {
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  origin.query.reset();
  origin.fragment.reset();
  auto route = url::with_path_segments(std::move(origin), {"updates", std::string(segment)});
  if (!route) return std::nullopt;
  if (segment == "latest.json") return url::with_query(std::move(*route), {{"contract_version", "6"}});
  return route;
}

// Plain function that hands a copy of the controller to a static coroutine, as the other public
// operations do. A member coroutine would keep only the this pointer, which dangles if the
// caller's controller goes before the coroutine ends.
Async<std::optional<std::pair<url::Url, std::string>>> UpdateController::endpoint(std::string segment) const {
  return endpoint_of(*this, std::move(segment));
}

// Gives the route together with a fresh identity token, or nothing when the token, the origin or
// the route cannot be had. Callers read nothing as "the service cannot be asked now".
Async<std::optional<std::pair<url::Url, std::string>>> UpdateController::endpoint_of(UpdateController self, std::string segment) {
  auto shared = self.shared_;
  std::optional<std::pair<url::Url, std::string>> out;
  auto token = co_await shared->ports.sign_in->fresh_id_token();
  if (!token) {
    log::warn(target, "update: no identity token: " + token_failure_name(token.error()));
  } else {
    auto origin = co_await shared->ports.sign_in->service_origin();
    if (!origin) {
      log::warn(target, "update: the service's origin was not read");
    } else if (auto route = route_of(*origin, segment)) {
      out.emplace(std::move(*route), std::move(*token));
    }
  }
  co_return out;
}

Async<void> UpdateController::check() const {
  return check_of(*this);
}

// The silent background check: its failures go only to the log. It does nothing while another
// check runs or a session is live, and skips versions already tried.
Async<void> UpdateController::check_of(UpdateController self) {
  auto shared = self.shared_;
  // Tried, not awaited: a check already under way does the same work, so queueing a second one
  // behind it would gain nothing.
  auto guard = shared->check_lock.try_lock();
  if (guard && !shared->ports.session->live()) {
    auto asking = self.endpoint("latest.json");
    auto address = co_await std::move(asking);
    if (address) {
      auto checking = shared->ports.source->check(address->first, address->second);
      auto offered = co_await std::move(checking);
      if (!offered) {
        log::warn(target, "update: the check failed: " + std::string(to_text(offered.error())));
      } else if (*offered) {
        std::shared_ptr<Update> update = *offered;
        const std::string version = update->version();
        bool tried = false;
        {
          auto lock = self.lock_state();
          tried = shared->state.tried.contains(version);
        }
        if (!tried) {
          auto bytes = co_await update->download();
          // Locked only after the download has been awaited, and held to the end of this block so
          // that the tried set and the pending update change together.
          auto lock = self.lock_state();
          if (!bytes) {
            log::warn(target, "update: the download failed: " + std::string(to_text(bytes.error())));
            // A network failure leaves the version untried, so the next tick downloads it again.
            // After any other failure, such as a bad signature, the background check leaves this
            // version alone.
            if (bytes.error() != UpdateFailure::Network) shared->state.tried.insert(version);
          } else {
            log::info(target, "update: a new version is pending");
            // Marked as tried on success too, otherwise each tick would download the same version
            // again while it is pending.
            shared->state.tried.insert(version);
            // The newest download wins over one pending before.
            shared->state.pending = Pending{std::move(*bytes), update};
          }
        }
      }
    }
  }
  if (guard) guard->unlock();
  self.tell_pending();
}

Async<std::expected<std::optional<Pending>, FetchFailure>> UpdateController::fetch(std::string label) const {
  return fetch_of(*this, std::move(label));
}

// Check and download for a request from outside. The result has three forms: an error, an empty
// optional when there is no newer version, or the downloaded update. Callers hold the check lock,
// and they decide whether to store or install the result. The tried set is not consulted, so a
// version that failed in the background gets another chance here.
Async<std::expected<std::optional<Pending>, FetchFailure>> UpdateController::fetch_of(UpdateController self, std::string label) {
  auto shared = self.shared_;
  std::expected<std::optional<Pending>, FetchFailure> out = std::nullopt;
  auto asking = self.endpoint("latest.json");
  auto address = co_await std::move(asking);
  if (!address) {
    out = std::unexpected(FetchFailure::Unreachable);
  } else {
    auto checking = shared->ports.source->check(address->first, address->second);
    auto offered = co_await std::move(checking);
    if (!offered) {
      log::warn(target, "update: " + label + "'s check failed: " + std::string(to_text(offered.error())));
      out = std::unexpected(offered.error() == UpdateFailure::Network ? FetchFailure::Unreachable
                                                                      : FetchFailure::Failed);
    } else if (*offered) {
      std::shared_ptr<Update> update = *offered;
      const std::string version = update->version();
      auto bytes = co_await update->download();
      auto lock = self.lock_state();
      if (!bytes) {
        log::warn(target, "update: " + label + "'s download failed: " + std::string(to_text(bytes.error())));
        if (bytes.error() != UpdateFailure::Network) shared->state.tried.insert(version);
        out = std::unexpected(bytes.error() == UpdateFailure::Network ? FetchFailure::Unreachable
                                                                      : FetchFailure::Failed);
      } else {
        // Keeps the background check from downloading again what the caller now has in hand.
        shared->state.tried.insert(version);
        out = Pending{std::move(*bytes), update};
      }
    }
  }
  co_return out;
}

Async<void> UpdateController::follow_sign_in() const {
  return follow_sign_in_of(*this);
}

// Alternates between waiting for a sign-in and checking on a timer while signed in. It returns
// when the follower closes or when there is none; a sign-out only leads back to the waiting part.
Async<void> UpdateController::follow_sign_in_of(UpdateController self) {
  namespace asio = boost::asio;
  auto shared = self.shared_;
  auto sign_in = shared->ports.sign_in->follow();
  if (!sign_in) co_return;
  for (;;) {
    // Wait for "signed_in".
    bool open = true;
    while (!sign_in->signed_in_now()) {
      open = co_await sign_in->changed();
      if (!open) break;
    }
    if (!open) break;
    co_await self.check();
    // A new ticker for each sign-in, created after the first check, so the first tick comes a full
    // period after that check has ended.
    auto ticker = shared->ports.timer(shared->ports.period);
    bool leave = false, closed = false;
    while (!leave) {
      auto ex = co_await asio::this_coro::executor;
      auto tick_op = asio::co_spawn(ex, ticked(ticker.get()), asio::deferred);
      auto watch_op = asio::co_spawn(ex, follower_changed(sign_in.get()), asio::deferred);
      auto group = asio::experimental::make_parallel_group(std::move(tick_op), std::move(watch_op));
      // Whichever comes first ends the wait and cancels the other. Both results are looked at
      // below, since both operations may have finished before the cancellation took hold.
      auto [order, tick_error, watch_error, still_open] =
          co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      rethrow_unless_cancelled(tick_error);
      rethrow_unless_cancelled(watch_error);
      if (!watch_error) {
        // A change that leaves the user signed in neither checks nor moves the timer.
        if (!still_open) {
          closed = true;
          leave = true;
        } else if (!sign_in->signed_in_now()) {
          leave = true;
        }
      }
      // If the tick and a sign-out arrive together, leaving wins and no check is made.
      if (!tick_error && !leave) co_await self.check();
    }
    if (closed) break;
  }
}

Async<Gate> UpdateController::gate() const {
  return gate_of(*this);
}

// Asks whether an install may go ahead. Unknown is the starting value and remains for every doubt:
// signed out, no address, no answer, a status other than 200 or a malformed body. Only an explicit
// "no session" from the service gives Clear.
Async<Gate> UpdateController::gate_of(UpdateController self) {
  auto shared = self.shared_;
  Gate out = Gate::Unknown;
  // A session held here settles the question without a request.
  if (shared->ports.session->holds()) {
    out = Gate::SessionOpen;
  } else if (signed_in_now(*shared->ports.sign_in)) {
    auto asking = self.endpoint("gate");
    auto address = co_await std::move(asking);
    if (address) {
      network::HttpRequest request;
      request.method = "GET";
      request.url = address->first.href();
      request.headers.emplace_back("authorization", "Bearer " + address->second);
      auto client = shared->ports.sign_in->http();
      auto sending = client.send(std::move(request));
      auto answer = co_await std::move(sending);
      if (!answer) {
        log::warn(target, "update: the gate got no answer");
      } else if (answer->status != 200) {
        log::warn(target, "update: the gate answered " + std::to_string(answer->status));
      } else {
        auto body = json::parse_strict(answer->body);
        if (answer->broke_off) {
          // A body that broke off is refused even if the part received happens to parse.
          log::warn(target, "update: the gate got no answer");
        } else if (!body || !body->is_object() || body->size() != 1 || !body->contains("session_open") ||
            !(*body)["session_open"].is_boolean()) {
          log::warn(target, "update: the gate answered out of shape");
        } else {
          // The body must be an object with exactly one boolean member: {"session_open": false}
          // gives Clear, while the same object with a second member stays Unknown.
          out = (*body)["session_open"].get<bool>() ? Gate::SessionOpen : Gate::Clear;
        }
      }
    }
  }
  co_return out;
}

// Blocks while the update is written, so it is run through install_elsewhere. The run mark, where
// there is one, is cleared before the install and rearmed only if that fails; after a success it
// stays cleared.
std::expected<void, UpdateFailure> UpdateController::install(const Pending& pending, bool restart) const {
  if (shared_->ports.run_mark) shared_->ports.run_mark->clear();
  auto done = pending.update->install(pending.bytes, restart);
  if (!done && shared_->ports.run_mark) shared_->ports.run_mark->rearm();
  return done;
}

// Blocks the calling thread until no install job is left, and returns at once if none is running.
// It does not keep new installs from starting afterwards.
void UpdateController::wait_for_installs() const {
  auto& installs = *shared_->installs;
  std::unique_lock lock(installs.mutex);
  installs.ended.wait(lock, [&] { return installs.running == 0; });
}

Async<std::expected<void, UpdateFailure>> UpdateController::install_elsewhere(UpdateController self,
                                                                               std::shared_ptr<const Pending> pending,
                                                                               bool restart) {
  // The job holds the update and the controller itself: a stopped caller
  // leaves it nothing freed to write from. It is counted from here to its
  // end, also when it is dropped unrun; it lets go of the update and the
  // controller first, and only then counts itself out, since the exit's wait
  // ends there and the exit then frees what the controller's ports use.
  struct Running {
    std::optional<UpdateController> self;
    std::shared_ptr<const Pending> pending;
    // Declared after the controller because its initializer reads it from there. Holding the
    // counter separately keeps its mutex alive after the controller, and perhaps the shared state
    // with it, has been released.
    std::shared_ptr<Shared::Installs> installs;
    Running(UpdateController c, std::shared_ptr<const Pending> p)
        : self(std::move(c)), pending(std::move(p)), installs(self->shared_->installs) {
      std::lock_guard lock(installs->mutex);
      ++installs->running;
    }
    // A copy would be counted out without having been counted in.
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
      pending.reset();
      self.reset();
      std::lock_guard lock(installs->mutex);
      if (--installs->running == 0) installs->ended.notify_all();
    }
  };
  // The job holds its Running through a shared pointer, so copying the callable does not add to
  // the count; the last copy to go counts it out.
  auto work = [running = std::make_shared<Running>(std::move(self), std::move(pending)), restart] {
    return running->self->install(*running->pending, restart);
  };
  auto installing = blocking(std::move(work));
  auto installed = co_await std::move(installing);
  co_return installed;
}

Async<CloseOutcome> UpdateController::install_on_close() const {
  return install_on_close_of(*this);
}

// Installs the pending update at closing time, without a restart. With nothing pending it returns
// the outcome as constructed and asks the service nothing.
Async<CloseOutcome> UpdateController::install_on_close_of(UpdateController self) {
  auto shared = self.shared_;
  CloseOutcome outcome;
  std::optional<Pending> taken;
  {
    auto lock = self.lock_state();
    // Taking the update out under the lock means that no other caller can install the same one at
    // the same time.
    taken = std::exchange(shared->state.pending, std::nullopt);
  }
  if (taken) {
    self.tell_pending();
    const Gate gate = co_await self.gate();
    if (gate != Gate::Clear) {
      log::info(target, "update: the install waits, the gate is " + variant_name(gate));
      outcome = {CloseOutcome::Kind::Kept, gate};
    } else if (shared->ports.session->holds()) {
      log::info(target, "update: the install waits, a session began while the gate was asked");
      outcome = {CloseOutcome::Kind::Kept, Gate::SessionOpen};
    } else {
      // The install writes and flushes the program: off the runtime's threads.
      auto owned = std::make_shared<const Pending>(std::move(*taken));
      auto installing = install_elsewhere(self, std::move(owned), false);
      auto installed = co_await std::move(installing);
      if (!installed) {
        log::warn(target, "update: the install failed: " + std::string(to_text(installed.error())));
        outcome = {CloseOutcome::Kind::Failed, Gate::Unknown, installed.error()};
      } else {
        outcome.kind = CloseOutcome::Kind::Installed;
      }
    }
  }
  taken.reset();
  co_return outcome;
}

// True only when an update is pending, no session is held and the user is signed in. The gate is
// not asked, so an install requested after this can still be refused.
bool UpdateController::ready() const {
  return has_pending() && !shared_->ports.session->holds() && signed_in_now(*shared_->ports.sign_in);
}

Async<void> UpdateController::follow_ready(std::function<void(bool)> on_change) const {
  return follow_ready_of(*this, std::move(on_change));
}

// Reports each change of ready() to the callback, starting from an assumed false: an update that
// is not ready at the start causes no call. It ends as soon as one of the three sources closes, or
// at once if a follower is missing.
Async<void> UpdateController::follow_ready_of(UpdateController self, std::function<void(bool)> on_change) {
  namespace asio = boost::asio;
  auto shared = self.shared_;
  auto pending = self.pending_watch();
  auto held = shared->ports.session->follow_held();
  auto sign_in = shared->ports.sign_in->follow();
  if (!held || !sign_in) co_return;
  bool told = false;
  for (;;) {
    // The sources are marked as seen before ready() is read. A change that falls between the two
    // then still wakes the wait below; in the reverse order it would be marked as seen without
    // having been taken into account.
    pending.mark_seen();
    held->mark_seen();
    (void)sign_in->signed_in_now();
    const bool now = self.ready();
    // Several wake-ups may leave the answer the same, for example a session beginning while
    // nothing is pending, and these are not reported.
    if (now != told) {
      told = now;
      on_change(now);
    }
    auto ex = co_await asio::this_coro::executor;
    auto pending_op = asio::co_spawn(ex, pending_changed(&pending), asio::deferred);
    auto held_op = asio::co_spawn(ex, held_changed(held.get()), asio::deferred);
    auto sign_in_op = asio::co_spawn(ex, follower_changed(sign_in.get()), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(pending_op), std::move(held_op), std::move(sign_in_op));
    auto [order, e1, open1, e2, open2, e3, open3] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    rethrow_unless_cancelled(e1);
    rethrow_unless_cancelled(e2);
    rethrow_unless_cancelled(e3);
    // An operation that ended without an error but returned false means its source has closed. A
    // cancelled one carries an error, so its false is not mistaken for a close.
    if ((!e1 && !open1) || (!e2 && !open2) || (!e3 && !open3)) break;
  }
}

Async<UpdateCheck> UpdateController::check_now() const {
  return check_now_of(*this);
}

// Check on request, which reports its result and leaves the update pending without installing it.
Async<UpdateCheck> UpdateController::check_now_of(UpdateController self) {
  auto shared = self.shared_;
  UpdateCheck out = UpdateCheck::Failed;
  // Waits for a running background check, so that a download it has just finished is found by
  // has_pending below instead of being fetched a second time.
  auto guard = co_await shared->check_lock.lock();
  if (shared->ports.session->holds()) {
    log::info(target, "update: the check now waits, a session is held");
    out = UpdateCheck::SessionOpen;
  } else if (self.has_pending()) {
    out = UpdateCheck::Ready;
  } else {
    auto fetching = self.fetch("the check now");
    auto fetched = co_await std::move(fetching);
    // Two layers to unwrap: the outer one tells failure from an answer, the inner one tells "no
    // newer version" from an update.
    if (!fetched) {
      out = fetched.error() == FetchFailure::Unreachable ? UpdateCheck::Unreachable : UpdateCheck::Failed;
    } else if (!*fetched) {
      out = UpdateCheck::UpToDate;
    } else {
      log::info(target, "update: the check now found a new version, pending");
      self.keep_pending(std::move(**fetched));
      out = UpdateCheck::Ready;
    }
  }
  guard.unlock();
  self.tell_pending();
  co_return out;
}

Async<UpdateNow> UpdateController::update_now() const {
  return update_now_of(*this);
}

// Installs on request with a restart, using the pending update or fetching one if there is none.
Async<UpdateNow> UpdateController::update_now_of(UpdateController self) {
  auto shared = self.shared_;
  UpdateNow out = UpdateNow::Failed;
  auto install_guard = co_await shared->install_lock.lock();
  // A request that waited behind a successful one gets the same answer and starts no second
  // install.
  if (shared->installed) {
    out = UpdateNow::Installing;
  } else {
    // The gate is asked before anything is taken, so a refusal leaves the pending update where it
    // was.
    const Gate gate = co_await self.gate();
    if (gate == Gate::Unknown) {
      log::warn(target, "update: update now got no answer from the gate");
      out = UpdateNow::Unreachable;
    } else if (gate == Gate::SessionOpen) {
      log::info(target, "update: update now waits, a session is open");
      out = UpdateNow::SessionOpen;
    } else {
      std::optional<Pending> in_hand;
      bool answered = false;
      {
        auto lock = self.lock_state();
        in_hand = std::exchange(shared->state.pending, std::nullopt);
      }
      // The lock is awaited and the state read again before fetching, since a check in progress
      // may store an update while this request waits. Holding it during the fetch also keeps the
      // background check from downloading the same version in parallel.
      if (!in_hand) {
        // A background check may have just stored one.
        auto check_guard = co_await shared->check_lock.lock();
        {
          auto lock = self.lock_state();
          in_hand = std::exchange(shared->state.pending, std::nullopt);
        }
        if (!in_hand) {
          auto fetching = self.fetch("update now");
          auto fetched = co_await std::move(fetching);
          if (!fetched) {
            out = fetched.error() == FetchFailure::Unreachable ? UpdateNow::Unreachable : UpdateNow::Failed;
            answered = true;
          } else if (!*fetched) {
            log::warn(target, "update: update now found no version above this one");
            out = UpdateNow::Failed;
            answered = true;
          } else {
            in_hand = std::move(**fetched);
          }
        }
        // Released before the install, so checks are not held up while the update is being
        // written.
        check_guard.unlock();
      }
      if (!answered && in_hand) {
        // Asked again because the gate request and a possible download have taken time. The update
        // goes back to pending, so the download is not lost.
        if (shared->ports.session->holds()) {
          log::info(target, "update: update now waits, a session began meanwhile");
          self.keep_pending(std::move(*in_hand));
          out = UpdateNow::SessionOpen;
        } else {
          // The job and this coroutine share the update, which leaves a copy here to put back as
          // pending if the install fails.
          auto owned = std::make_shared<const Pending>(std::move(*in_hand));
          auto installing = install_elsewhere(self, owned, true);
          auto installed = co_await std::move(installing);
          if (!installed) {
            log::warn(target, "update: update now did not install: " + std::string(to_text(installed.error())));
            self.keep_pending(*owned);
            out = UpdateNow::Failed;
          } else {
            out = UpdateNow::Installing;
          }
        }
      }
    }
    // Only a successful install sets this; after any other result a later request goes through the
    // whole course again.
    shared->installed = out == UpdateNow::Installing;
  }
  // Covers every path above, whether the update was taken, put back or never there, so followers
  // see the final state once.
  self.tell_pending();
  install_guard.unlock();
  co_return out;
}

}  // namespace tesk::update
