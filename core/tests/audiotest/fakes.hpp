// Ports of the audio test that the tests script and watch: the catalogue, the
// process list, the capture, the headset, the mark, the window sink and the
// microphone probe and opener.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/src/audio_test.hpp"
#include "core/src/microphone.hpp"

namespace audiotest {

using namespace tesk;

// The last two arguments are browser, then scope, while RecognizedApp takes them the other way
// round. A test that sets the scope must also spell out browser.
inline RecognizedApp app(std::string id, std::string name, std::string process, bool browser = false,
                         contract::CaptureScope scope = contract::CaptureScope::ProcessTree) {
  return RecognizedApp{std::move(id), std::move(name), CaptureIdentity{std::move(process)}, scope, browser};
}

class FakeCatalog final : public AppCatalog {
 public:
  // The lock is taken and freed inside get(), so the coroutine does not hold it when it returns.
  // The answer is copied, not used up: each load gives the same one until set() is called.
  Async<CatalogResult> load() const override {
    CatalogResult result = get();
    co_return result;
  }
  void set(CatalogResult result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  CatalogResult get() const {
    std::lock_guard lock(mutex_);
    return result_;
  }

 private:
  mutable std::mutex mutex_;
  CatalogResult result_ = std::vector<RecognizedApp>{};
};

class FakeProcesses final : public ProcessList {
 public:
  using Result = std::expected<std::vector<capture::ProcessEntry>, capture::TargetError>;
  // A scripted throw wins over the stored result and lasts until it is switched off. The lock
  // guard frees the mutex as the exception leaves.
  Result running() override {
    std::lock_guard lock(mutex_);
    if (throws_) throw std::runtime_error("the list broke");
    return result_;
  }
  void set(Result result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  void set_throws(bool t) {
    std::lock_guard lock(mutex_);
    throws_ = t;
  }

 private:
  std::mutex mutex_;
  Result result_ = std::vector<capture::ProcessEntry>{};
  bool throws_ = false;
};

// Records every start and stop in one journal, in order.
class FakeCapture final : public AudioCapture {
 public:
  // Held by shared_ptr from the fake and from each Running, so a capture can still record its stop
  // after the fake itself is gone.
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> journal;
    std::vector<std::optional<CaptureTarget>> targets;
    std::vector<CaptureCallback> sinks;
    std::deque<std::expected<void, StartError>> answers;  // empty: success
    int live = 0;
    // Called inside every stop, without the lock: what the rest of the
    // program sees while a capture stops.
    std::function<void()> on_stop;
  };
  class Running final : public RunningCapture {
   public:
    Running(std::shared_ptr<Shared> shared, int n) : shared_(std::move(shared)), n_(n) {}
    // A capture dropped without stop() lowers live but adds no journal line, so a test can tell
    // the two endings apart. After stop() the count is already lowered and must not drop twice.
    ~Running() override {
      std::lock_guard lock(shared_->mutex);
      if (!stopped_) --shared_->live;
    }
    void stop() override {
      std::function<void()> during;
      {
        std::lock_guard lock(shared_->mutex);
        // The callback is copied under the lock and called after its release, because one that
        // asks journal() or live() would lock the same non-recursive mutex again. The stop is
        // recorded afterwards, so during the callback this capture still counts as live.
        during = shared_->on_stop;
      }
      if (during) during();
      std::lock_guard lock(shared_->mutex);
      shared_->journal.push_back("stop " + std::to_string(n_));
      stopped_ = true;
      --shared_->live;
    }

   private:
    std::shared_ptr<Shared> shared_;
    int n_;
    bool stopped_ = false;
  };

  std::expected<std::unique_ptr<RunningCapture>, StartError> start(std::optional<CaptureTarget> target,
                                                                   CaptureCallback sink) override {
    std::lock_guard lock(shared->mutex);
    // Numbers count the starts asked for, not those that worked, because targets grows on a
    // refusal too: if the first start is refused, the journal has start 1 without a stop 1, and
    // the next capture is number 2.
    const int n = int(shared->targets.size()) + 1;
    shared->journal.push_back("start " + std::to_string(n));
    shared->targets.push_back(target);
    shared->sinks.push_back(sink);
    // Queued answers are used up one per start, in order, and an empty queue means success. A
    // refusal returns before live is raised.
    if (!shared->answers.empty()) {
      auto answer = std::move(shared->answers.front());
      shared->answers.pop_front();
      if (!answer) return std::unexpected(answer.error());
    }
    ++shared->live;
    return std::make_unique<Running>(shared, n);
  }
  void fail_next(StartError error) {
    std::lock_guard lock(shared->mutex);
    shared->answers.push_back(std::unexpected(std::move(error)));
  }
  std::vector<std::string> journal() {
    std::lock_guard lock(shared->mutex);
    return shared->journal;
  }
  std::vector<std::optional<CaptureTarget>> targets() {
    std::lock_guard lock(shared->mutex);
    return shared->targets;
  }
  // Needs a recorded start, since back() on an empty vector is undefined. The caller gets a copy
  // and runs it without the lock held.
  CaptureCallback last_sink() {
    std::lock_guard lock(shared->mutex);
    return shared->sinks.back();
  }
  int live() {
    std::lock_guard lock(shared->mutex);
    return shared->live;
  }

  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

class FakeHeadset final : public HeadsetProbe {
 public:
  audio_test::HeadsetSignal signal() override {
    if (throws) throw std::runtime_error("no reading");
    return value;
  }
  std::atomic<audio_test::HeadsetSignal> value{audio_test::HeadsetSignal::Absent};
  std::atomic<bool> throws{false};
};

class FakeMark final : public StepMark {
 public:
  std::expected<bool, std::string> read() override {
    std::lock_guard lock(mutex);
    ++reads;
    return read_answer;
  }
  std::expected<void, std::string> write_done() override {
    std::lock_guard lock(mutex);
    // Counted before the throw, so a write that fails still shows up as an attempt.
    ++writes;
    if (write_throws) throw std::runtime_error("the pool broke");
    return write_answer;
  }
  std::mutex mutex;
  std::expected<bool, std::string> read_answer = false;
  std::expected<void, std::string> write_answer;
  bool write_throws = false;
  int reads = 0, writes = 0;
};

class RecordingSink final : public AudioTestSink {
 public:
  void publish(const audio_test::AudioTestEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<audio_test::AudioTestEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<audio_test::AudioTestEvent> events_;
};

class FakeProbe final : public MicrophoneProbe {
 public:
  MicrophoneAccess access() override { return value; }
  std::atomic<MicrophoneAccess> value{MicrophoneAccess::Allowed};
};

class FakeOpener final : public Opener {
 public:
  std::expected<void, std::string> open_with(const std::string& url,
                                             const std::optional<std::string>& application) override {
    std::lock_guard lock(mutex);
    // Recorded before the scripted failure, so refused openings are listed as well. A missing
    // application is stored as an empty string.
    opened.push_back({url, application.value_or("")});
    if (fails) return std::unexpected(std::string("no such program"));
    return {};
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> opened;
  bool fails = false;
};

// The controller over the fakes, on a runtime of its own.
struct Rig {
  // Declared first so that it is destroyed last, after the controller and the fakes.
  Runtime runtime{4};
  std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
  std::shared_ptr<FakeProcesses> processes = std::make_shared<FakeProcesses>();
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  std::shared_ptr<FakeHeadset> headset = std::make_shared<FakeHeadset>();
  std::shared_ptr<FakeMark> mark = std::make_shared<FakeMark>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Members are initialised in the order they are declared, so the controller must stay below the
  // fakes whose pointers it is given.
  AudioTestController controller{AudioTestPorts{catalog, processes, capture, headset, mark, sink}};

  // Stops the runtime before the members are destroyed, while the controller and the fakes still
  // exist for whatever was running on it.
  ~Rig() { runtime.stop(); }
  // This and the helpers below block the test's thread until the controller's coroutine has
  // finished, so what the fakes recorded can be checked right after.
  DetectedApps detected() { return runtime.block_on(controller.detected_apps()); }
  AudioTestStart start(std::optional<std::string> id) { return runtime.block_on(controller.start(std::move(id))); }
  void stop() { runtime.block_on(controller.stop()); }
  void finish() { runtime.block_on(controller.finish()); }
  audio_test::HeadsetSignal headset_signal() { return runtime.block_on(controller.headset()); }
};

inline capture::ProcessEntry process(std::string name, std::uint32_t pid) {
  return capture::ProcessEntry{std::move(name), pid, 1};
}

}  // namespace audiotest
