// The update controller against the loopback HTTPS service: the background
// loop with a hand-fired timer, the failure kinds of the manifest and the
// package, the gate, the install that replaces a program file in one rename,
// and the token that never reaches another host.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/src/base64.hpp"
#include "base/src/channel.hpp"
#include "base/src/log.hpp"
#include "base/src/runtime.hpp"
#include "base/src/task.hpp"
#include "core/src/update.hpp"
#include "core/tests/update/signer.hpp"
#include "testkit/service_kit.hpp"
#include "testkit/temp_dir.hpp"

namespace tesk::update {
namespace {

using namespace std::chrono_literals;
using testkit::Response;

// Opens in binary mode, so the bytes of a program file come back unchanged and can be compared
// with the package. A file that can't be opened reads as an empty string, with no error.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The quotes keep a path with spaces in one piece for the shell that std::system starts. A program
// the shell can't execute shows as the shell's own nonzero code, and -1 means that the shell did
// not exit normally or could not be started. Callers look for 0 or 1, the codes of /bin/true and
// /bin/false.
int run_program(const std::filesystem::path& path) {
  const std::string command = "'" + path.string() + "'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------- ports

class FakeSignIn final : public rest::SignInPort {
 public:
  // Starts signed out. `origin` is dereferenced without a check, so it must parse as a URL; its
  // path and query are kept, since dropping them is the controller's job. The receiver that comes
  // with the watch is let go at once, and followers subscribe later.
  FakeSignIn(std::string origin, const std::string& ca)
      : signed_in_(watch(false).first),
        origin_(*url::parse(origin)),
        client_(network::HttpClientSettings{.trust = {.ca_pem = ca}, .proxy = network::direct_proxy_lookup()}) {}

  // Uses send, not send_if_changed, so that a test can publish the same value twice: the loop test
  // sends `true` again to show that a repeat causes no check. Tests also call this before any
  // follower exists and count on the value being kept.
  void set_signed_in(bool on) { signed_in_.send(on); }

  // The token is a fixed text, which the tests look for behind "Bearer " in the recorded requests.
  // Whether it is given depends on the watch's value at the moment of the call, so a sign-out
  // takes effect on the next request.
  Async<std::expected<std::string, rest::TokenFailure>> fresh_id_token() override {
    std::expected<std::string, rest::TokenFailure> out = std::string("id-token-1");
    if (!signed_in_.borrow()) out = std::unexpected(rest::TokenFailure::SignedOut);
    co_return out;
  }
  // Answers even when signed out, so it is the missing token, not a missing address, that stops a
  // request then.
  Async<std::expected<url::Url, rest::SettingsFailure>> service_origin() override { co_return origin_; }
  Async<std::expected<environment::PageConfig, rest::SettingsFailure>> page_config() override {
    co_return std::unexpected(rest::SettingsFailure::Unreachable);
  }
  Async<void> refuse(contract::RefusalReason) override { co_return; }
  network::HttpClient http() const override { return client_; }
  // Each follower has a receiver of its own, so two of them can wait for the same change. The
  // value is read and the change awaited on that one receiver, which ties changed() to what
  // signed_in_now() last took.
  std::unique_ptr<rest::SignInFollower> follow() override {
    class Follower final : public rest::SignInFollower {
     public:
      explicit Follower(WatchReceiver<bool> rx) : rx_(std::move(rx)) {}
      bool signed_in_now() override { return rx_.borrow_and_update(); }
      Async<bool> changed() override { co_return co_await rx_.changed(); }

     private:
      WatchReceiver<bool> rx_;
    };
    return std::make_unique<Follower>(signed_in_.subscribe());
  }

 private:
  WatchSender<bool> signed_in_;
  url::Url origin_;
  network::HttpClient client_;
};

// Two separate flags, because the controller treats them differently: a live session makes the
// background check skip, while a held one, live or not, closes the gate and turns the commands
// away.
class FakeSessions final : public SessionPort {
 public:
  FakeSessions() : held_tx_(watch(false).first) {}
  bool live() const override { return live_; }
  bool holds() const override { return held_tx_.borrow(); }
  std::unique_ptr<HeldFollower> follow_held() const override {
    class Follower final : public HeldFollower {
     public:
      explicit Follower(WatchReceiver<bool> rx) : rx_(std::move(rx)) {}
      Async<bool> changed() override { co_return co_await rx_.changed(); }

     private:
      WatchReceiver<bool> rx_;
    };
    return std::make_unique<Follower>(held_tx_.subscribe());
  }
  // A live session is held; an interrupted one is held but not live.
  void set(bool live, bool held) {
    // The live flag is stored first, so a follower woken by the held change already reads the new
    // one. Going from (true, true) to (false, true) changes only the live flag and wakes nobody,
    // because send_if_changed passes over an equal value.
    live_ = live;
    held_tx_.send_if_changed(held);
  }

 private:
  std::atomic<bool> live_{false};
  WatchSender<bool> held_tx_;
};

// Counts the calls, so tests can tell how far an install got: one clear and no rearm after a good
// install, one of each after a failed one, and no clear when the install was held back. Atomic,
// since an install may run away from the test's thread.
class CountingMark final : public run_mark::RunMark {
 public:
  void clear() override { ++clears; }
  void rearm() override { ++rearms; }
  std::atomic<int> clears{0}, rearms{0};
};

// Ticks only when the test fires them.
class HandTimers {
 public:
  // The factory keeps a pointer to this object, so the object must outlive the loops that make
  // timers with it. Each call opens a new channel and gives the receiving end to the ticker.
  TimerFactory factory() {
    return [this](std::chrono::steady_clock::duration period) -> std::unique_ptr<Ticker> {
      auto [tx, rx] = channel<int>();
      {
        // Period and sender are added under one lock, so entry n in both lists belongs to the same
        // timer. Senders stay in the list after the loop has dropped its ticker, so made() counts
        // the timers ever made, not those still in use.
        std::lock_guard lock(mutex_);
        periods_.push_back(period);
        senders_.push_back(std::make_shared<ChannelSender<int>>(std::move(tx)));
      }
      class Hand final : public Ticker {
       public:
        explicit Hand(ChannelReceiver<int> rx) : rx_(std::move(rx)) {}
        Async<void> tick() override { (void)co_await rx_.recv(); }

       private:
        ChannelReceiver<int> rx_;
      };
      return std::make_unique<Hand>(std::move(rx));
    };
  }
  // Fires the newest timer. The loop makes timers on the runtime's threads
  // while the test looks, hence the lock.
  void fire() {
    // Needs at least one timer, because back() on an empty vector is undefined; the loop test
    // waits for made() to reach 1 before it fires. After a sign-out the newest timer is still the
    // dropped one, until the next sign-in makes another.
    std::lock_guard lock(mutex_);
    (void)senders_.back()->try_send(1);
  }
  std::size_t made() const {
    std::lock_guard lock(mutex_);
    return senders_.size();
  }
  std::vector<std::chrono::steady_clock::duration> periods() const {
    std::lock_guard lock(mutex_);
    return periods_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::duration> periods_;
  std::vector<std::shared_ptr<ChannelSender<int>>> senders_;
};

// ---------------------------------------------------------------- fixture

class Updates : public ::testing::Test {
 public:
  // The service origin gets a path and a query on purpose, so that requests show whether the
  // controller strips them. Both hosts use certificates of the same test CA, whose address they
  // receive, so the CA must be built before them.
  Updates()
      : package_host_(testkit::ServiceKit::Options{.ca = &ca_}),
        service_(testkit::ServiceKit::Options{.ca = &ca_}),
        sign_in_(std::make_shared<FakeSignIn>(service_.origin() + "/some/path?x=1", ca_.pem())),
        sessions_(std::make_shared<FakeSessions>()),
        mark_(std::make_shared<CountingMark>()) {
    // The installed program is a copy of /bin/true and the package holds the bytes of /bin/false.
    // Running the target therefore tells which one is in place: exit code 0 for the old, 1 for the
    // new.
    target_ = dir_ / "tesk";
    std::filesystem::copy_file("/bin/true", target_);
    package_ = file_text("/bin/false");
    // Until a test sets another route, the manifest answers 204, which the controller takes as no
    // newer version and not as a failure.
    service_.route("GET", "/updates/latest.json", Response{.status = 204});
  }

  // Each call gives a controller with its own memory of pending and tried versions, on top of the
  // same fake ports, timers and target file. The running version is 0.1.18, so 0.2.0 counts as
  // newer. Building one also removes side files that a killed install left beside the target.
  UpdateController controller() {
    AdapterSettings adapter{signer_.public_key(), "0.1.18", "darwin-aarch64", sign_in_,
                            Installer{target_, [this] { ++restarts_; }}};
    return UpdateController(UpdatePorts{std::make_shared<PluginSource>(std::move(adapter)), mark_, sign_in_,
                                        sessions_, 21600s, timers_.factory()});
  }

  // A manifest offering `version` with the package on the package host.
  std::string manifest(std::string_view version, const std::string& signature, std::string host = "") {
    // An empty host means the package host, a different origin from the service. Passing the
    // service's own origin instead lets a test see how the token is treated on the same host.
    if (host.empty()) host = package_host_.origin();
    return nlohmann::json{{"version", version},
                          {"notes", "melhorias"},
                          {"platforms",
                           {{"darwin-aarch64", {{"url", host + "/packages/tesk"}, {"signature", signature}}}}}}
        .dump();
  }
  // The manifest is built and signed in its own statement before the body is moved into the
  // package route. In the other order the signature would cover a moved-from string.
  void offer(std::string_view version, std::string body) {
    service_.route("GET", "/updates/latest.json", Response{.body = manifest(version, signer_.sign(body, version))});
    package_host_.route("GET", "/packages/tesk", Response{.body = std::move(body)});
  }
  // The test's tasks end before anything they use goes, even after a failed assertion.
  ~Updates() override {
    // This body runs before the members are destroyed, while the runtime is still there to join
    // on. Tasks that a test has already ended are in the deque too, so end() must bear being
    // called twice on one task.
    for (auto& task : tasks_) end(task);
  }
  // Returns a reference into a deque, which stays valid when more tasks are added at the end; with
  // a vector, a second keep() could leave the first reference dangling.
  Task<void>& keep(Task<void> task) { return tasks_.emplace_back(std::move(task)); }
  // Stops a task and waits for its end, so that nothing of it outlives the test.
  void end(Task<void>& task) {
    // The stop is asked for before the join, as a task that loops would otherwise keep block_on
    // waiting.
    task.stop();
    (void)rt_.block_on(task.join());
  }
  // Compares the path alone, so a request for "/updates/latest.json?contract_version=6" counts for
  // "/updates/latest.json". Tests that care about the query compare `target` instead.
  std::size_t count(const testkit::ServiceKit& kit, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : kit.requests()) n += r.path == path;
    return n;
  }
  // Looks up to 2000 times with 5 ms between, so it gives up after about 10 seconds. It is
  // satisfied by n or more requests; a test that wants exactly n must call count() afterwards.
  bool wait_count(const testkit::ServiceKit& kit, std::string_view path, std::size_t n) const {
    for (int i = 0; i < 2000; ++i) {
      if (count(kit, path) >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The order of the members matters: they are destroyed from the last to the first. The CA stands
  // before the two hosts that hold its address, and the ports, timers and counters stand before
  // the runtime.
  testkit::TestCa ca_;
  testkit::ServiceKit package_host_;
  testkit::ServiceKit service_;
  testkit::TempDir dir_{"update"};
  std::filesystem::path target_;
  std::string package_;
  Signer signer_;
  std::shared_ptr<FakeSignIn> sign_in_;
  std::shared_ptr<FakeSessions> sessions_;
  std::shared_ptr<CountingMark> mark_;
  HandTimers timers_;
  std::atomic<int> restarts_{0};
  // Declared after what its tasks use, so it is destroyed before them. The tasks come after it and
  // go first.
  Runtime rt_{4};
  std::deque<Task<void>> tasks_;
};

// ---------------------------------------------------------------- the loop

TEST_F(Updates, TheLoopChecksAtSignInThenByTheTimerOnly) {
  auto update = controller();
  // The task goes to keep(), so a failed ASSERT, which returns from the test at once, still has it
  // stopped by the fixture.
  auto& loop = keep(spawn(rt_.executor(), update.follow_sign_in()));
  const std::string manifest_path = "/updates/latest.json";

  // Signed out at start: nothing is asked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count(service_, manifest_path), 0u);

  // Signing in checks at once, with a timer of six hours.
  sign_in_->set_signed_in(true);
  ASSERT_TRUE(wait_count(service_, manifest_path, 1));
  // The request can reach the service before the loop has made its timer, so the timer gets a wait
  // of its own, up to 400 times 5 ms, about 2 seconds.
  for (int i = 0; i < 400 && timers_.made() < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(timers_.made(), 1u);
  EXPECT_EQ(timers_.periods().at(0), 21600s);
  // The route drops the origin's own path and query.
  EXPECT_EQ(service_.requests()[0].target, "/updates/latest.json?contract_version=6");
  EXPECT_EQ(service_.requests()[0].header("authorization"), "Bearer id-token-1");

  // A republished "signed_in" neither checks nor makes a new timer; the tick does.
  sign_in_->set_signed_in(true);
  // Gives a wrongly started check time to show. The count of 2 further down is then one check from
  // the sign-in and one from the fired timer; a check caused by the repeated value would make it
  // 3.
  std::this_thread::sleep_for(50ms);
  timers_.fire();
  ASSERT_TRUE(wait_count(service_, manifest_path, 2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count(service_, manifest_path), 2u);
  EXPECT_EQ(timers_.made(), 1u);

  // A live session skips the check silently; an interrupted one does not.
  sessions_->set(true, true);
  log::ScopedCapture capture;
  timers_.fire();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(service_, manifest_path), 2u);
  // Only the live flag falls here, the session stays held. The check that follows shows that the
  // background loop goes by live() and not by holds().
  sessions_->set(false, true);
  timers_.fire();
  ASSERT_TRUE(wait_count(service_, manifest_path, 3));
  sessions_->set(false, false);

  // Signing out drops the timer; signing in checks at once with a new one.
  sign_in_->set_signed_in(false);
  // Lets the loop see the sign-out before the next sign-in. Without the pause, false and true
  // could follow so closely that the loop meets only the latest value, keeps its old timer and
  // does not check.
  std::this_thread::sleep_for(50ms);
  sign_in_->set_signed_in(true);
  ASSERT_TRUE(wait_count(service_, manifest_path, 4));
  for (int i = 0; i < 400 && timers_.made() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(timers_.made(), 2u);
  // The 204 answers and the skipped check must leave no failure line. The capture began just
  // before the live-session step, so earlier lines are not covered.
  for (const auto& line : capture->lines()) EXPECT_EQ(line.message.find("update: the check failed"), std::string::npos);
  // Ended here and not left to the fixture, because `update` is a local and is destroyed before
  // the fixture's destructor runs.
  end(loop);
}

TEST_F(Updates, ABackgroundDownloadIsPendingAndTriedVersionsAreNotFetchedAgain) {
  auto update = controller();
  sign_in_->set_signed_in(true);
  // A package signed with another key: tried, not downloaded again by the background.
  Signer other;
  // Each Signer makes a new key but uses the same fixed key id. The ids therefore match, and it is
  // the signature itself that does not verify under the controller's public key.
  service_.route("GET", "/updates/latest.json",
                 Response{.body = manifest("0.2.0", other.sign(package_, "0.2.0"))});
  package_host_.route("GET", "/packages/tesk", Response{.body = package_});
  log::ScopedCapture capture;
  rt_.block_on(update.check());
  EXPECT_TRUE(capture->contains("update: the download failed: signature"));
  rt_.block_on(update.check());
  // Two checks, one download: the version whose signature failed is remembered, so the second
  // check stops after the manifest.
  EXPECT_EQ(count(package_host_, "/packages/tesk"), 1u);
  EXPECT_FALSE(update.has_pending());
  // A command's fetch still tries it.
  EXPECT_EQ(rt_.block_on(update.check_now()), UpdateCheck::Failed);
  EXPECT_EQ(count(package_host_, "/packages/tesk"), 2u);

  // A network failure of the download leaves the version open.
  service_.route("GET", "/updates/latest.json", Response{.body = manifest("0.3.0", signer_.sign(package_, "0.3.0"))});
  // A 503 is a failure of the network kind, which must not mark 0.3.0 as tried. If it did, the
  // next check would pass it over and nothing would become pending.
  package_host_.route("GET", "/packages/tesk", Response{.status = 503});
  rt_.block_on(update.check());
  EXPECT_TRUE(capture->contains("update: the download failed: network"));
  package_host_.route("GET", "/packages/tesk", Response{.body = package_});
  // Taken before the check, so the value read from it afterwards shows that the watch follows the
  // stored update.
  auto pending = update.pending_watch();
  rt_.block_on(update.check());
  EXPECT_TRUE(update.has_pending());
  EXPECT_TRUE(pending.borrow());
  EXPECT_TRUE(capture->contains("update: a new version is pending"));
  // The prehashed signature form verifies too; the newest download wins.
  service_.route("GET", "/updates/latest.json",
                 Response{.body = manifest("0.4.0", signer_.sign(package_, "0.4.0", true))});
  rt_.block_on(update.check());
  // state_locked() is reached through this lock, which stays held to the end of the test.
  // Controller calls that may need the same lock belong above this line.
  auto lock = update.lock_state();
  ASSERT_TRUE(update.state_locked(lock).pending.has_value());
  EXPECT_EQ(update.state_locked(lock).pending->update->version(), "0.4.0");
}

// ---------------------------------------------------------------- failure kinds

TEST_F(Updates, FailureKindsOfTheManifestAndThePackage) {
  // One row: `serve` sets the routes, `answer` is what check_now() must return, and `line` is the
  // log text to find, or null when there is none to look for.
  struct Case {
    const char* name;
    std::function<void(Updates&)> serve;
    UpdateCheck answer;
    const char* line;
  };
  // A body that isn't JSON counts as a network failure and answers Unreachable, while an error
  // status or a manifest without this platform counts as a manifest failure and answers Failed.
  // Signature failures come in four forms, each breaking a different part of what is verified.
  const std::vector<Case> cases = {
      {"401", [](Updates& t) { t.service_.route("GET", "/updates/latest.json", Response{.status = 401}); },
       UpdateCheck::Failed, "update: the check now's check failed: manifest"},
      {"500", [](Updates& t) { t.service_.route("GET", "/updates/latest.json", Response{.status = 500}); },
       UpdateCheck::Failed, "update: the check now's check failed: manifest"},
      {"not json",
       [](Updates& t) { t.service_.route("GET", "/updates/latest.json", Response{.body = "<html>"}); },
       UpdateCheck::Unreachable, "update: the check now's check failed: network"},
      {"target missing",
       [](Updates& t) {
         t.service_.route("GET", "/updates/latest.json",
                          Response{.body = R"({"version":"0.2.0","platforms":{"linux-x86_64":{}}})"});
       },
       UpdateCheck::Failed, "update: the check now's check failed: manifest"},
      {"wrong key",
       [](Updates& t) {
         Signer other;
         t.service_.route("GET", "/updates/latest.json",
                          Response{.body = t.manifest("0.2.0", other.sign(t.package_, "0.2.0"))});
         t.package_host_.route("GET", "/packages/tesk", Response{.body = t.package_});
       },
       UpdateCheck::Failed, "update: the check now's download failed: signature"},
      {"one byte changed",
       [](Updates& t) {
         // Flips one bit in the middle of the package while the signature is still made over the
         // unchanged bytes. The length stays the same, so a size comparison would not notice.
         std::string changed = t.package_;
         changed[changed.size() / 2] ^= 0x01;
         t.service_.route("GET", "/updates/latest.json",
                          Response{.body = t.manifest("0.2.0", t.signer_.sign(t.package_, "0.2.0"))});
         t.package_host_.route("GET", "/packages/tesk", Response{.body = changed});
       },
       UpdateCheck::Failed, "update: the check now's download failed: signature"},
      {"signed for another version",
       [](Updates& t) {
         // The signature is good for these very bytes, but its trusted comment names 0.1.99 while
         // the manifest offers 0.2.0. This is what keeps an older signed package from being
         // offered under a newer number.
         t.service_.route("GET", "/updates/latest.json",
                          Response{.body = t.manifest("0.2.0", t.signer_.sign(t.package_, "0.1.99"))});
         t.package_host_.route("GET", "/packages/tesk", Response{.body = t.package_});
       },
       UpdateCheck::Failed, "update: the check now's download failed: signature"},
      {"trusted comment altered",
       [](Updates& t) {
         // Here the comment shows the offered 0.2.0, so comparing versions would pass. The second
         // signature was made over the text with 0.1.99, so it no longer matches the comment
         // shown, and that check must fail.
         t.service_.route("GET", "/updates/latest.json",
                          Response{.body = t.manifest("0.2.0", t.signer_.sign(t.package_, "0.1.99", false, "0.2.0"))});
         t.package_host_.route("GET", "/packages/tesk", Response{.body = t.package_});
       },
       UpdateCheck::Failed, "update: the check now's download failed: signature"},
      {"not above", [](Updates& t) { t.offer("0.1.18", t.package_); }, UpdateCheck::UpToDate, nullptr},
      {"good", [](Updates& t) { t.offer("0.2.0", t.package_); }, UpdateCheck::Ready, nullptr},
  };
  sign_in_->set_signed_in(true);
  for (const auto& c : cases) {
    // A new controller for each row, since several rows offer the same 0.2.0 and a pending or
    // tried version from one row must not decide the next.
    auto update = controller();
    c.serve(*this);
    log::ScopedCapture capture;
    EXPECT_EQ(rt_.block_on(update.check_now()), c.answer) << c.name;
    if (c.line) {
      EXPECT_TRUE(capture->contains(c.line)) << c.name;
    }
    // An update may be pending in the "good" row alone; each failure, and a version that is not
    // newer, must leave nothing to install.
    EXPECT_EQ(update.has_pending(), c.answer == UpdateCheck::Ready) << c.name;
  }
}

TEST_F(Updates, NoAuthorizationReachesThePackageHost) {
  sign_in_->set_signed_in(true);
  offer("0.2.0", package_);
  auto update = controller();
  EXPECT_EQ(rt_.block_on(update.check_now()), UpdateCheck::Ready);
  // Makes sure that a package request was recorded, or the loop below would pass with nothing to
  // look at.
  ASSERT_EQ(count(package_host_, "/packages/tesk"), 1u);
  for (const auto& r : package_host_.requests()) EXPECT_FALSE(r.header("authorization").has_value());
  // On the service's own origin the package keeps the token.
  service_.route("GET", "/updates/latest.json",
                 Response{.body = manifest("0.3.0", signer_.sign(package_, "0.3.0"), service_.origin())});
  service_.route("GET", "/packages/tesk", Response{.body = package_});
  auto again = controller();
  EXPECT_EQ(rt_.block_on(again.check_now()), UpdateCheck::Ready);
  bool seen = false;
  for (const auto& r : service_.requests()) {
    if (r.path == "/packages/tesk") seen = r.header("authorization") == "Bearer id-token-1";
  }
  EXPECT_TRUE(seen);
}

// ---------------------------------------------------------------- the gate

TEST_F(Updates, TheGateTable) {
  // One row: the sign-in and held states, the service's answer, the gate expected from them and
  // the log line, or null when no line is looked for.
  struct Case {
    const char* name;
    bool signed_in;
    bool held;
    std::optional<Response> answer;  // nothing: no request may be sent
    Gate gate;
    const char* line;
  };
  // The body must be an object with the single key "session_open" and a boolean value. An extra
  // key, a repeated key or a text value gives Unknown, so a doubtful answer is not taken for
  // Clear. A session held here answers SessionOpen without asking, and a signed-out user gives
  // Unknown without asking.
  const std::vector<Case> cases = {
      {"held here", true, true, std::nullopt, Gate::SessionOpen, nullptr},
      {"signed out", false, false, std::nullopt, Gate::Unknown, nullptr},
      {"204", true, false, Response{.status = 204}, Gate::Unknown, "update: the gate answered 204"},
      {"500", true, false, Response{.status = 500}, Gate::Unknown, "update: the gate answered 500"},
      {"one more key", true, false, Response{.body = R"({"session_open":false,"more":1})"}, Gate::Unknown,
       "update: the gate answered out of shape"},
      {"repeated key", true, false, Response{.body = R"({"session_open":false,"session_open":false})"},
       Gate::Unknown, "update: the gate answered out of shape"},
      {"not a boolean", true, false, Response{.body = R"({"session_open":"no"})"}, Gate::Unknown,
       "update: the gate answered out of shape"},
      {"dropped", true, false, Response{.drop = true}, Gate::Unknown, "update: the gate got no answer"},
      {"open elsewhere", true, false, Response{.body = R"({"session_open":true})"}, Gate::SessionOpen, nullptr},
      {"clear", true, false, Response{.body = R"({"session_open":false})"}, Gate::Clear, nullptr},
  };
  auto update = controller();
  for (const auto& c : cases) {
    sign_in_->set_signed_in(c.signed_in);
    // The live flag stays false throughout, so what the gate does about a session here follows
    // from the held flag alone.
    sessions_->set(false, c.held);
    if (c.answer) service_.route("GET", "/updates/gate", *c.answer);
    // The requests of earlier rows stay recorded, so each row compares with the count from just
    // before its own call.
    const auto before = count(service_, "/updates/gate");
    log::ScopedCapture capture;
    EXPECT_EQ(rt_.block_on(update.gate()), c.gate) << c.name;
    // A dropped connection may be tried once more by the client on a new one.
    if (c.answer) {
      EXPECT_GE(count(service_, "/updates/gate") - before, 1u) << c.name;
    } else {
      EXPECT_EQ(count(service_, "/updates/gate"), before) << c.name;
    }
    if (c.line) {
      EXPECT_TRUE(capture->contains(c.line)) << c.name;
    }
    if (c.answer) {
      const auto requests = service_.requests();
      // Unlike the manifest route, the gate's address carries no query. The last recorded request
      // is this row's, as rows without an answer are not looked at here.
      EXPECT_EQ(requests.back().target, "/updates/gate") << c.name;
      EXPECT_EQ(requests.back().header("authorization"), "Bearer id-token-1") << c.name;
    }
  }
}

// ---------------------------------------------------------------- install

TEST_F(Updates, UpdateNowReplacesTheProgramAndRestartsOnce) {
  sign_in_->set_signed_in(true);
  service_.route("GET", "/updates/gate", Response{.body = R"({"session_open":false})"});
  offer("0.2.0", package_);
  auto update = controller();
  // What a killed install left since the start goes before this one.
  { std::ofstream(dir_ / ".tesk.update-a1b2c3") << package_; }
  // Shows that the old program runs before the update, so the exit code 1 afterwards can only come
  // from the replacement.
  ASSERT_EQ(run_program(target_), 0);
  // Nothing was checked beforehand, so this one call has to ask the gate, read the manifest,
  // download, verify and install.
  EXPECT_EQ(rt_.block_on(update.update_now()), UpdateNow::Installing);
  EXPECT_EQ(file_text(target_), package_);
  EXPECT_EQ(run_program(target_), 1);  // now the other program
  EXPECT_EQ(restarts_.load(), 1);
  // The run mark is cleared for the install and not set again, as this run is about to end with
  // the restart.
  EXPECT_EQ(mark_->clears.load(), 1);
  EXPECT_EQ(mark_->rearms.load(), 0);
  // A second one answers at once, without the gate.
  const auto gates = count(service_, "/updates/gate");
  EXPECT_EQ(rt_.block_on(update.update_now()), UpdateNow::Installing);
  EXPECT_EQ(count(service_, "/updates/gate"), gates);
  EXPECT_EQ(restarts_.load(), 1);
  // No file of the write is left beside the program.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++files;
  // One file means the target alone: the planted side file is gone, and so is the one this install
  // wrote before its rename.
  EXPECT_EQ(files, 1u);
}

TEST_F(Updates, ABadSignatureAtInstallLeavesTheProgramUntouched) {
  sign_in_->set_signed_in(true);
  offer("0.2.0", package_);
  auto update = controller();
  ASSERT_EQ(rt_.block_on(update.check_now()), UpdateCheck::Ready);
  Pending pending;
  {
    // The block gives the lock back before install() is called, which may need it. The update is
    // copied out, so the damage done below stays in the test's copy.
    auto lock = update.lock_state();
    pending = *update.state_locked(lock).pending;
  }
  const std::string before = file_text(target_);
  // The download was verified before the update became pending, so this bit changes after that
  // check. Only a second verification inside the install can notice it.
  pending.bytes[pending.bytes.size() - 1] ^= 0x01;
  EXPECT_EQ(update.install(pending, true), std::unexpected(UpdateFailure::Signature));
  EXPECT_EQ(file_text(target_), before);
  EXPECT_EQ(run_program(target_), 0);
  EXPECT_EQ(restarts_.load(), 0);
  // The mark is cleared before the install's outcome is known and set again when it fails. Without
  // the rearm, the run that goes on would be left with a cleared mark.
  EXPECT_EQ(mark_->clears.load(), 1);
  EXPECT_EQ(mark_->rearms.load(), 1);  // this run goes on
}

TEST_F(Updates, AKillDuringTheWriteLeavesTheOldProgramRunnable) {
  std::string big = package_;
  // Padded with zeros to 24 MiB (24 * 1,048,576 = 25,165,824 bytes), so that the write lasts long
  // enough for the kill to land in the middle.
  big.resize(24u << 20, '\0');
  const std::vector<std::uint8_t> bytes(big.begin(), big.end());
  const std::string before = file_text(target_);
  // The bytes are prepared before the fork, so the child has only the write to do. It leaves
  // through _exit, which runs no destructors, and so it can't remove the test's directory or end
  // the test run a second time.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)replace_executable(target_, bytes);
    ::_exit(0);
  }
  // Kill it as soon as the new file beside the program appears.
  bool seen = false;
  // Looks without sleeping, since a pause could let the whole write go by. The bound of 200,000
  // rounds ends the loop if no side file appears.
  for (int i = 0; i < 200000 && !seen; ++i) {
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().filename() != "tesk") seen = true;
    }
  }
  ::kill(child, SIGKILL);
  // The wait both collects the child and makes sure it is gone before the files are read. A child
  // that finished first reports a normal exit, which the check on WIFSIGNALED turns into a clear
  // message.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the write ended before the kill";
  EXPECT_EQ(file_text(target_), before);
  EXPECT_EQ(run_program(target_), 0);
  // The next start removes the killed write's side file, and only that.
  { std::ofstream(dir_ / "tesk.update-notes") << "kept"; }
  (void)controller();
  // The controller built just above did the cleaning. The kept file lacks the leading dot of the
  // side files, such as ".tesk.update-a1b2c3", so a loose match on "tesk.update-" would delete it
  // by mistake.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  // A directory is listed in no set order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tesk", "tesk.update-notes"}));
}

TEST_F(Updates, TheQuitStepKeepsTheUpdateWhenASessionBeginsDuringTheGate) {
  sign_in_->set_signed_in(true);
  offer("0.2.0", package_);
  auto update = controller();
  ASSERT_EQ(rt_.block_on(update.check_now()), UpdateCheck::Ready);
  // The gate answers clear, but a session begins while it is asked.
  service_.route("GET", "/updates/gate", [this](const testkit::Request&) {
    // Runs while the controller waits for this very answer. The gate says clear, so only a second
    // look at the session after the answer can hold the install back.
    sessions_->set(true, true);
    return Response{.body = R"({"session_open":false})"};
  });
  log::ScopedCapture capture;
  auto outcome = rt_.block_on(update.install_on_close());
  EXPECT_EQ(outcome.debug(), "Kept(SessionOpen)");
  EXPECT_TRUE(capture->contains("update: the install waits, a session began while the gate was asked"));
  EXPECT_EQ(file_text(target_), file_text("/bin/true"));
  // The quit step takes the update out of the pending place even when it does not install it;
  // update_now() leaves it there in the same situation. That is why the second half has to check
  // again before it can install.
  EXPECT_FALSE(update.has_pending());

  // With the gate clear and nothing held, it installs and does not restart.
  sessions_->set(false, false);
  // The session is over by now, which the check below needs: with one held, check_now() would
  // answer SessionOpen without fetching.
  service_.route("GET", "/updates/gate", Response{.body = R"({"session_open":false})"});
  ASSERT_EQ(rt_.block_on(update.check_now()), UpdateCheck::Ready);
  EXPECT_EQ(rt_.block_on(update.install_on_close()).debug(), "Installed");
  EXPECT_EQ(file_text(target_), package_);
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_EQ(rt_.block_on(update.install_on_close()).debug(), "NothingPending");
}

// An install that waits for the test, then reads every byte of its package
// as the program's write would.
class HeldInstall final : public Update {
 public:
  // What the test sees of it, kept apart: the update itself goes with the
  // install.
  struct Seen {
    // A promise can be set once, so each Seen serves a single install. `ended` tells that
    // install() has finished its work, `gone` that the update object itself has been destroyed.
    std::promise<void> started, release;
    std::atomic<std::size_t> read{0};
    std::atomic<bool> ended{false}, gone{false};
  };
  explicit HeldInstall(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  // Letting go of an update takes a moment, as a real one closing its files.
  ~HeldInstall() override {
    // The flag is set after the pause, so a wait that ends when install() returns, but before the
    // update is released, would still find `gone` false.
    std::this_thread::sleep_for(50ms);
    seen_->gone = true;
  }
  std::string version() const override { return "0.2.0"; }
  Async<std::expected<Bytes, UpdateFailure>> download() override { co_return Bytes{}; }
  std::expected<void, UpdateFailure> install(const Bytes& bytes, bool) override {
    // Tells the test that the install is running, then blocks until the test releases it. The
    // bytes are read only after that, when the task that asked for the install has already gone;
    // bytes owned by that task would be freed by then.
    seen_->started.set_value();
    seen_->release.get_future().wait();
    std::size_t sevens = 0;
    for (const std::uint8_t b : bytes) sevens += b == 7;
    // The count is stored before `ended`, so whoever sees `ended` set also sees the final count.
    seen_->read = sevens;
    seen_->ended = true;
    return {};
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// A second quit (or any stop of the asking task) while the package is being
// written: the install goes on from what it owns, and the exit waits for it,
// also for the install letting go of what it held: past the wait, the
// program's exit frees what the controller's ports use.
TEST_F(Updates, AStopDuringAnInstallLeavesItToItsEndAndTheExitWaits) {
  sign_in_->set_signed_in(true);
  service_.route("GET", "/updates/gate", Response{.body = R"({"session_open":false})"});
  for (const bool at_quit : {true, false}) {
    SCOPED_TRACE(at_quit ? "install at quit" : "update now");
    auto update = controller();
    auto seen = std::make_shared<HeldInstall::Seen>();
    // Puts the update in place directly, with no download. The package is 1 MiB of sevens, so
    // counting the sevens shows whether all of it was still intact. The controller gets the sole
    // pointer to the update, so `gone` turns true once the controller's side lets go.
    update.keep_pending(Pending{Bytes(1 << 20, 7), std::make_shared<HeldInstall>(seen)});
    // The future is taken before the task starts, while the install can't be touching the promise
    // yet.
    auto started = seen->started.get_future();
    // The controller comes in as a parameter, which the coroutine copies into its frame. A capture
    // would live in the lambda, a temporary that is gone while the coroutine still runs.
    auto asking = at_quit ? spawn(rt_.executor(), [](UpdateController u) -> Async<void> {
      auto closing = u.install_on_close();
      (void)co_await std::move(closing);
    }(update))
                          : spawn(rt_.executor(), [](UpdateController u) -> Async<void> {
                              auto running = u.update_now();
                              (void)co_await std::move(running);
                            }(update));
    // Without this wait the stop could come before the install began, and there would be nothing
    // to wait for.
    started.wait();
    // The join returns while the install is still blocked on its release, which shows that the
    // install does not depend on the task that asked for it.
    end(asking);  // the task has gone, with its frame
    // The release comes about 50 ms later from another thread, so wait_for_installs() is normally
    // entered while the install is still blocked and has to wait.
    std::thread releaser([&] {
      std::this_thread::sleep_for(50ms);
      seen->release.set_value();
    });
    update.wait_for_installs();
    EXPECT_TRUE(seen->ended.load());
    // All 1 << 20 = 1,048,576 bytes must still read as 7.
    EXPECT_EQ(seen->read.load(), 1u << 20);
    EXPECT_TRUE(seen->gone.load()) << "the wait ended while the install still held the update";
    releaser.join();
  }
}

// ---------------------------------------------------------------- readiness

TEST_F(Updates, ReadinessFollowsPendingSessionAndSignIn) {
  sign_in_->set_signed_in(true);
  offer("0.2.0", package_);
  auto update = controller();
  // Shared with the follower, which may take a last step after its stop.
  struct Told {
    std::mutex m;
    std::vector<bool> values;
  };
  auto told = std::make_shared<Told>();
  std::function<void(bool)> on_change = [told](bool ready) {
    std::lock_guard lock(told->m);
    told->values.push_back(ready);
  };
  auto follower = spawn(rt_.executor(), update.follow_ready(on_change));
  // Stops the follower on each way out, including an ASSERT that fails. Declared after the
  // controller and the callback, so it runs before they are destroyed.
  struct Stop {
    Task<void>& task;
    Runtime& rt;
    ~Stop() {
      task.stop();
      (void)rt.block_on(task.join());
    }
  } stop{follower, rt_};
  // Returns a copy made under the lock, so the test can look at it while the follower adds more.
  auto told_now = [&] {
    std::lock_guard lock(told->m);
    return told->values;
  };
  auto wait_told = [&](std::size_t n) {
    for (int i = 0; i < 2000 && told_now().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return told_now().size() >= n;
  };
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(told_now().empty());  // nothing ready at start: nothing told
  ASSERT_EQ(rt_.block_on(update.check_now()), UpdateCheck::Ready);
  ASSERT_TRUE(wait_told(1));
  // From here each change waits until it has been told before the next is made. Two quick changes
  // could otherwise cancel out and leave fewer entries than the list below expects.
  sessions_->set(false, true);  // an interrupted session holds it
  ASSERT_TRUE(wait_told(2));
  sessions_->set(false, false);
  ASSERT_TRUE(wait_told(3));
  sign_in_->set_signed_in(false);
  ASSERT_TRUE(wait_told(4));
  sign_in_->set_signed_in(true);
  ASSERT_TRUE(wait_told(5));
  // In order: update downloaded, session held, session over, signed out, signed in. Ready thus
  // needs a pending update, no held session and a signed-in user, all at once.
  EXPECT_EQ(told_now(), (std::vector<bool>{true, false, true, false, true}));
  EXPECT_TRUE(update.ready());
  // A held session answers the commands before anything is asked.
  sessions_->set(false, true);
  EXPECT_EQ(rt_.block_on(update.check_now()), UpdateCheck::SessionOpen);
  EXPECT_EQ(rt_.block_on(update.update_now()), UpdateNow::SessionOpen);
}

TEST_F(Updates, UpdateNowAnswers) {
  auto update = controller();
  // Signed out: the gate is unknown.
  EXPECT_EQ(rt_.block_on(update.update_now()), UpdateNow::Unreachable);
  sign_in_->set_signed_in(true);
  service_.route("GET", "/updates/gate", Response{.body = R"({"session_open":false})"});
  // Nothing newer.
  log::ScopedCapture capture;
  // The manifest route still has the fixture's 204. For a check that means up to date, but a
  // command to update now with nothing to install answers Failed.
  EXPECT_EQ(rt_.block_on(update.update_now()), UpdateNow::Failed);
  EXPECT_TRUE(capture->contains("update: update now found no version above this one"));
  // A package that is no program: the install fails and the update stays pending.
  offer("0.2.0", "not a program");
  // The text is properly signed, so download and signature pass and the failure comes from the
  // install step itself. It stays pending, since a later try needs no new download.
  EXPECT_EQ(rt_.block_on(update.update_now()), UpdateNow::Failed);
  EXPECT_TRUE(capture->contains("update: update now did not install: install"));
  EXPECT_TRUE(update.has_pending());
  EXPECT_EQ(file_text(target_), file_text("/bin/true"));
  EXPECT_EQ(mark_->rearms.load(), 1);
}

TEST_F(Updates, ACheckDuringADownloadIsSkippedAndUpdateNowTakesTheStoredUpdate) {
  sign_in_->set_signed_in(true);
  service_.route("GET", "/updates/gate", Response{.body = R"({"session_open":false})"});
  service_.route("GET", "/updates/latest.json", Response{.body = manifest("0.2.0", signer_.sign(package_, "0.2.0"))});
  // The package answers only once the test lets it.
  struct Release {
    std::promise<void> promise;
    bool done = false;
    void now() {
      // Setting a promise twice throws, so the flag makes a second call harmless. The destructor
      // calls this too: after a failed ASSERT the package handler would otherwise block for good.
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { now(); }
  } release;
  // Shared, because the handler keeps its own copy and may be called more than once, while a plain
  // future can be neither copied nor read twice.
  std::shared_future<void> released = release.promise.get_future().share();
  package_host_.route("GET", "/packages/tesk", [this, released](const testkit::Request&) {
    released.wait();
    return Response{.body = package_};
  });
  auto update = controller();
  auto& background = keep(spawn(rt_.executor(), update.check()));
  // From here the background check is known to be inside its download, which the next two steps
  // depend on.
  ASSERT_TRUE(wait_count(package_host_, "/packages/tesk", 1));

  // The timer fires while the download runs: that check is skipped, not queued.
  auto skipped = std::make_shared<std::atomic<bool>>(false);
  auto& second = keep(spawn(rt_.executor(), [](UpdateController u, std::shared_ptr<std::atomic<bool>> done) -> Async<void> {
    auto checking = u.check();
    co_await std::move(checking);
    done->store(true);
  }(update, skipped)));
  for (int i = 0; i < 2000 && !skipped->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(skipped->load());
  // The manifest was asked once, by the first check. The second one gave up before it sent
  // anything.
  EXPECT_EQ(count(service_, "/updates/latest.json"), 1u);

  // "Update now" waits for the download and installs what it stored.
  auto answer = std::make_shared<std::atomic<int>>(-1);
  auto& now = keep(spawn(rt_.executor(), [](UpdateController u, std::shared_ptr<std::atomic<int>> out) -> Async<void> {
    auto running = u.update_now();
    const UpdateNow got = co_await std::move(running);
    out->store(static_cast<int>(got));
  }(update, answer)));
  // The gate is asked before the wait for the running download, so its request shows that
  // update_now() is under way. The -1 after the pause then shows that it is waiting and has not
  // failed.
  ASSERT_TRUE(wait_count(service_, "/updates/gate", 1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answer->load(), -1);
  release.now();
  for (int i = 0; i < 2000 && answer->load() < 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(answer->load(), static_cast<int>(UpdateNow::Installing));
  // One package request and one manifest request in all: update_now() installed the bytes that the
  // background check had stored, and did not fetch them again.
  EXPECT_EQ(count(package_host_, "/packages/tesk"), 1u);
  EXPECT_EQ(count(service_, "/updates/latest.json"), 1u);
  EXPECT_EQ(file_text(target_), package_);
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_FALSE(update.has_pending());
  // Ended while `update` and the other locals still exist, as they are destroyed before the
  // fixture's own cleanup.
  end(background);
  end(second);
  end(now);
}

TEST_F(Updates, UpdateNowKeepsTheUpdateWhenASessionBeginsMeanwhile) {
  sign_in_->set_signed_in(true);
  offer("0.2.0", package_);
  // The gate answers clear, but a session begins while it is asked.
  service_.route("GET", "/updates/gate", [this](const testkit::Request&) {
    // The session begins after the gate was asked, so the answer is already out of date when it
    // arrives. No check ran before this, so the update that is pending at the end was fetched by
    // update_now() itself.
    sessions_->set(true, true);
    return Response{.body = R"({"session_open":false})"};
  });
  auto update = controller();
  log::ScopedCapture capture;
  EXPECT_EQ(rt_.block_on(update.update_now()), UpdateNow::SessionOpen);
  EXPECT_TRUE(capture->contains("update: update now waits, a session began meanwhile"));
  EXPECT_TRUE(update.has_pending());
  EXPECT_EQ(file_text(target_), file_text("/bin/true"));
  EXPECT_EQ(restarts_.load(), 0);
  // The hold comes before the run mark is touched, so there is nothing to rearm.
  EXPECT_EQ(mark_->clears.load(), 0);
}

TEST(UpdateRoutes, TheRoutesOfAnOrigin) {
  // A port, a path and a query in one address: the port must stay, the other two must go.
  auto origin = url::parse("https://svc.example:8443/api/v1?q=1");
  ASSERT_TRUE(origin);
  EXPECT_EQ(UpdateController::route_of(*origin, "latest.json")->href(),
            "https://svc.example:8443/updates/latest.json?contract_version=6");
  EXPECT_EQ(UpdateController::route_of(*origin, "gate")->href(), "https://svc.example:8443/updates/gate");
}

TEST(UpdateManifest, TheFormatTable) {
  struct Case {
    const char* name;
    const char* body;
    // Three outcomes in one value: an error for a manifest that can't be used, an empty optional
    // for a sound one that offers nothing newer, and an address for an offer.
    std::expected<std::optional<std::string>, UpdateFailure> offered;  // the package address
  };
  using F = UpdateFailure;
  // The kinds turn on how far the reading gets: "<html>" is not JSON and counts as Network, while
  // "[1]" is JSON of the wrong shape and counts as Manifest. A "platforms" value of the wrong type
  // is refused even when a usable top-level entry stands beside it.
  const std::vector<Case> cases = {
      {"platform entry", R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"https://p.example/t","signature":"c2ln"}}})",
       std::optional<std::string>("https://p.example/t")},
      {"top-level entry", R"({"version":"0.2.0","notes":null,"pub_date":"2026-12-01T10:00:00Z","url":"https://p.example/u","signature":"c2ln"})",
       std::optional<std::string>("https://p.example/u")},
      {"not above", R"({"version":"0.1.18","url":"https://p.example/u","signature":"c2ln"})",
       std::optional<std::string>()},
      {"not json", "<html>", std::unexpected(F::Network)},
      {"not an object", "[1]", std::unexpected(F::Manifest)},
      {"target missing", R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://p.example/t","signature":"c2ln"}}})",
       std::unexpected(F::Manifest)},
      {"platforms not an object", R"({"version":"0.2.0","platforms":[],"url":"https://p.example/u","signature":"c2ln"})",
       std::unexpected(F::Manifest)},
      {"invalid version", R"({"version":"1.0","url":"https://p.example/u","signature":"c2ln"})",
       std::unexpected(F::Manifest)},
      {"no signature", R"({"version":"0.2.0","url":"https://p.example/u"})", std::unexpected(F::Manifest)},
      {"package over http", R"({"version":"0.2.0","url":"http://p.example/u","signature":"c2ln"})",
       std::unexpected(F::Manifest)},
      {"notes not text", R"({"version":"0.2.0","notes":3,"url":"https://p.example/u","signature":"c2ln"})",
       std::unexpected(F::Manifest)},
  };
  for (const auto& c : cases) {
    auto read = read_manifest(c.body, "darwin-aarch64", "0.1.18");
    std::expected<std::optional<std::string>, UpdateFailure> got = std::optional<std::string>();
    if (!read) {
      got = std::unexpected(read.error());
    } else if (*read) {
      got = std::optional<std::string>((*read)->package.href());
      // The signature is handed on as the text from the manifest, neither decoded nor verified at
      // this stage.
      EXPECT_EQ((*read)->signature, "c2ln") << c.name;
    }
    EXPECT_EQ(got, c.offered) << c.name;
  }
}

TEST(UpdateTimer, ALateTickComesOnceAndTheNextAFullPeriodAfterIt) {
  // Lower bounds only: a loaded machine makes every wait longer, never shorter.
  constexpr auto period = 200ms;
  // With 100 ms, the first tick is taken about 300 ms after the start, and a fixed schedule would
  // give the next at 400, too soon. With 500 ms, about 700 ms have passed and the marks at 200,
  // 400 and 600 are missed; a timer that catches up would deliver the second tick at once. Both
  // would fall short of the 200 ms asked for.
  for (const auto lateness : {100ms, 500ms}) {
    Runtime rt(1);
    auto ticker = steady_timers()(period);
    std::this_thread::sleep_for(period + lateness);
    // Due already: delivered at once, a single time; the next falls a period
    // after that delivery, which came after `before`.
    const auto before = std::chrono::steady_clock::now();
    rt.block_on(ticker->tick());
    rt.block_on(ticker->tick());
    EXPECT_GE(std::chrono::steady_clock::now() - before, period) << lateness.count() << " ms late";
  }
}

TEST(UpdateVersions, Ordering) {
  struct Case {
    const char* offered;
    const char* running;
    // Empty when the offered text is not a valid version, which is kept apart from a valid one
    // that is not newer.
    std::optional<bool> above;
  };
  // Parts are compared as numbers: 0.1.9 is below 0.1.18 since 9 < 18, though as text it would
  // sort above, and beta.2 is below beta.10 for the same reason. A release is above its own
  // release candidates. "1.0" lacks its third part, so it has no order at all.
  for (const Case& c : {Case{"0.2.0", "0.1.18", true}, Case{"0.1.18", "0.1.18", false},
                        Case{"0.1.9", "0.1.18", false}, Case{"1.0.0-beta.2", "1.0.0-beta.10", false},
                        Case{"1.0.0", "1.0.0-rc.1", true}, Case{"1.0", "0.1.18", std::nullopt},
                        Case{"x.y.z", "0.1.18", std::nullopt}}) {
    EXPECT_EQ(version_above(c.offered, c.running), c.above) << c.offered << " vs " << c.running;
  }
}

}  // namespace
}  // namespace tesk::update
