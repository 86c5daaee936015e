// Channel threads and the joint start, with stand-in open and run steps, and
// the delivery rules they rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "capture/src/capture.hpp"
#include "capture/src/channels.hpp"
#include "fixture.hpp"
#include "platform/src/thread_name.hpp"

using namespace tesk::capture;
using tesk::capture::testing::Recorded;

namespace {

// What one stand-in channel did.
struct Trace {
  // The flags are atomic because the channel's thread sets them. The two strings are plain, so
  // they may be read only after that thread has been joined.
  std::atomic<bool> opened{false};
  std::atomic<bool> ran{false};
  std::atomic<bool> released{false};
  std::string thread_name;
  std::string system_name;
};

// The opened state: its release is what closes a device.
struct Opened {
  Trace* trace;
  explicit Opened(Trace* t) : trace(t) {}
  // Moving clears the source, so only the last holder reports the release. Without that, the
  // temporary moved into the result would set released while the channel is still open.
  Opened(Opened&& o) noexcept : trace(std::exchange(o.trace, nullptr)) {}
  ~Opened() {
    if (trace != nullptr) trace->released = true;
  }
};

using OpenStep = std::function<std::expected<Opened, CaptureError>()>;

// A channel whose open answers `result` after `before_open` ran, and whose run
// returns once the capture is stopped.
std::expected<Pending, CaptureError> stand_in(Channel channel, const std::shared_ptr<Delivery>& delivery, Trace& trace,
                                              std::optional<CaptureError> failure,
                                              std::function<void()> before_open = {},
                                              std::function<void()> after_open = {}) {
  // Both steps run on the new thread after this function has returned, so the hooks and the
  // failure are copied. The trace is held by reference and must outlive the thread.
  return channels::spawn(
      channel, delivery,
      [&trace, failure, before_open, after_open]() -> std::expected<Opened, CaptureError> {
        // Taken before the hook and the failure, so a channel that fails to open still records its
        // names.
        trace.thread_name = tesk::platform::thread_name();
        trace.system_name = tesk::platform::system_thread_name();
        if (before_open) before_open();
        std::expected<Opened, CaptureError> result =
            failure ? std::expected<Opened, CaptureError>(std::unexpected(*failure))
                    : std::expected<Opened, CaptureError>(Opened(&trace));
        if (result) trace.opened = true;
        // Runs before the open step returns, so a test can signal that this channel's result is
        // settled while go_together has not received it yet.
        if (after_open) after_open();
        return result;
      },
      [&trace](Opened, const std::shared_ptr<Delivery>& d) {
        // Set before the first look at stopped, so a channel that was let run counts as run even
        // if the stop came at once. The opened state is a parameter by value and is released when
        // this step ends.
        trace.ran = true;
        while (!d->stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
}

const CaptureError rep_error = CaptureError::of(CaptureError::Kind::NoMicrophone);
const CaptureError counterpart_error = CaptureError::device(Channel::Counterpart, "AudioHardwareCreateProcessTap: -1");

}  // namespace

TEST(JointStart, TheTableOfOpenResults) {
  struct Case {
    const char* what;
    bool rep_fails;
    bool counterpart_fails;
  };
  for (Case c : {Case{"neither fails", false, false}, Case{"the microphone fails", true, false},
                 Case{"the app channel fails", false, true}, Case{"both fail", true, true}}) {
    SCOPED_TRACE(c.what);
    Recorded recorded;
    auto delivery = std::make_shared<Delivery>(recorded.sink());
    Trace rep, counterpart;
    std::vector<std::expected<Pending, CaptureError>> spawned;
    // The order in this vector is the channel order that decides which error is answered, so Rep
    // goes in first.
    spawned.push_back(stand_in(Channel::Rep, delivery, rep, c.rep_fails ? std::optional(rep_error) : std::nullopt));
    spawned.push_back(stand_in(Channel::Counterpart, delivery, counterpart,
                               c.counterpart_fails ? std::optional(counterpart_error) : std::nullopt));
    auto threads = channels::go_together(std::move(spawned));
    if (!c.rep_fails && !c.counterpart_fails) {
      ASSERT_TRUE(threads.has_value());
      ASSERT_EQ(threads->size(), 2u);
      // The handle takes over the threads and shares the delivery, which is how its stop reaches
      // the loops that poll stopped.
      CaptureHandle handle(std::move(*threads), delivery);
      handle.stop();
      EXPECT_TRUE(rep.ran && counterpart.ran);
    } else {
      ASSERT_FALSE(threads.has_value());
      EXPECT_EQ(threads.error(), c.rep_fails ? rep_error : counterpart_error);
      // Every thread was joined before the answer: whatever opened was released
      // without running.
      EXPECT_FALSE(rep.ran || counterpart.ran);
    }
    // A channel is released exactly when it had opened, whether it ran until the stop or was let
    // go because the other one failed.
    EXPECT_EQ(rep.released.load(), !c.rep_fails);
    EXPECT_EQ(counterpart.released.load(), !c.counterpart_fails);
    EXPECT_EQ(rep.thread_name, "tesk-capture-rep");
    EXPECT_EQ(counterpart.thread_name, "tesk-capture-counterpart");
    // The system keeps only the first 15 characters of a thread name, so tesk-capture-rep loses
    // its last letter there while the platform layer's own name stays whole.
    EXPECT_EQ(rep.system_name, "tesk-capture-re");
    EXPECT_EQ(counterpart.system_name, "tesk-capture-co");
  }
}

TEST(JointStart, TheFirstErrorIsTheFirstInChannelOrderNotInTime) {
  Recorded recorded;
  auto delivery = std::make_shared<Delivery>(recorded.sink());
  Trace rep, counterpart;
  // Forces the order in time: Rep cannot fail until Counterpart has. This needs both threads alive
  // together; opening the channels one after the other would leave Rep waiting forever.
  std::latch counterpart_failed(1);
  std::vector<std::expected<Pending, CaptureError>> spawned;
  // The microphone fails only after the app channel has failed.
  spawned.push_back(stand_in(Channel::Rep, delivery, rep, rep_error, [&] { counterpart_failed.wait(); }));
  spawned.push_back(stand_in(Channel::Counterpart, delivery, counterpart, counterpart_error, {},
                             [&] { counterpart_failed.count_down(); }));
  auto threads = channels::go_together(std::move(spawned));
  ASSERT_FALSE(threads.has_value());
  // Counterpart failed first, yet Rep's error is the answer, so the result does not depend on
  // thread timing.
  EXPECT_EQ(threads.error(), rep_error);
}

TEST(JointStart, AThreadThatDiesOrCannotStartIsAnError) {
  Recorded recorded;
  auto delivery = std::make_shared<Delivery>(recorded.sink());
  Trace counterpart;
  std::vector<std::expected<Pending, CaptureError>> spawned;
  // The exception must not leave the thread, which would terminate the program. It becomes an open
  // error with a fixed text that does not carry the thrown message.
  spawned.push_back(channels::spawn(
      Channel::Rep, delivery, []() -> std::expected<Opened, CaptureError> { throw std::runtime_error("boom"); },
      [](Opened, const std::shared_ptr<Delivery>&) {}));
  spawned.push_back(stand_in(Channel::Counterpart, delivery, counterpart, std::nullopt));
  auto threads = channels::go_together(std::move(spawned));
  ASSERT_FALSE(threads.has_value());
  EXPECT_EQ(threads.error(), CaptureError::device(Channel::Rep, "the thread ended before opening"));
  // The healthy channel had opened by itself and must still be released without running when its
  // partner dies.
  EXPECT_TRUE(counterpart.released.load());
  EXPECT_FALSE(counterpart.ran.load());

  // Applies to the next spawn only, which is the one made by stand_in below. The refusal comes
  // back from spawn itself, so go_together is not involved.
  channels::refuse_next_spawn_for_tests(std::errc::resource_unavailable_try_again);
  Trace rep;
  auto refused = stand_in(Channel::Rep, delivery, rep, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "the rep channel did not open: the thread did not start: WouldBlock");
}

TEST(Delivery, OnlyTheFirstEndEventIsDelivered) {
  Recorded recorded;
  Delivery delivery(recorded.sink());
  delivery.packets(Channel::Counterpart, false);
  // The first end event is delivered and also sets stopped. The three calls after it, a second
  // end, a block and a packet state, are all dropped, which leaves two events.
  delivery.end_with(event::TargetEnded{});
  EXPECT_TRUE(delivery.stopped());
  delivery.end_with(event::Failed{Channel::Rep, "kAudioDevicePropertyDeviceIsAlive: 0; no default microphone"});
  delivery.block(Channel::Counterpart, std::vector<std::int16_t>(1600, 1));
  delivery.packets(Channel::Counterpart, true);
  auto events = recorded.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<event::Packets>(events[0]));
  EXPECT_TRUE(std::holds_alternative<event::TargetEnded>(events[1]));
}

TEST(CaptureHandle, StopDropsABlockInFlightAndJoinsBothThreads) {
  Recorded recorded;
  auto delivery = std::make_shared<Delivery>(recorded.sink());
  // Counts both run steps in, so the stop below meets two channels that are really running.
  std::latch both_ready(2);
  std::atomic<int> finished{0};
  // Each channel has a full block in hand and hands it over only once the
  // capture is being halted.
  auto channel_with_block = [&](Channel channel) {
    return channels::spawn(
        channel, delivery, [] { return std::expected<int, CaptureError>(0); },
        [&, channel](int, const std::shared_ptr<Delivery>& d) {
          BlockAssembler assembler(channel);
          both_ready.count_down();
          while (!d->stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // 1600 samples make exactly one block, so the push hands it over at once. The delivery
          // is stopped by then, so the block must not reach the sink.
          assembler.push(std::vector<std::int16_t>(1600, 9), *d);
          ++finished;
        });
  };
  std::vector<std::expected<Pending, CaptureError>> spawned;
  spawned.push_back(channel_with_block(Channel::Rep));
  spawned.push_back(channel_with_block(Channel::Counterpart));
  auto threads = channels::go_together(std::move(spawned));
  ASSERT_TRUE(threads.has_value());
  CaptureHandle handle(std::move(*threads), delivery);
  both_ready.wait();
  handle.stop();
  // Joined threads are removed from the handle, which is what lets a later stop or halt find
  // nothing to do.
  EXPECT_EQ(handle.threads(), 0u);
  EXPECT_EQ(finished.load(), 2);  // both threads ran to their end before stop returned
  EXPECT_TRUE(recorded.events().empty());
  handle.stop();  // a second stop, and the drop after it, are harmless
  handle.halt();
}
