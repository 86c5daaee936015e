// System sleep stops a running audio test before the session is interrupted.
#include <gtest/gtest.h>

#include <thread>

#include "core/src/suspend.hpp"
#include "fakes.hpp"

namespace audiotest {
namespace {

// Keeps the callback it is given so that the test can announce sleep itself, at a moment it
// chooses.
class FakeSleep final : public suspend::SleepSource {
 public:
  bool observe(std::function<void()> will_sleep) override {
    observer = std::move(will_sleep);
    return true;
  }
  std::function<void()> observer;
};

TEST(Sleep, StopsTheAudioTestThenInterruptsTheSession) {
  Rig rig;
  ASSERT_EQ(rig.start(std::nullopt), AudioTestStart::Started);
  stand_in::SessionController session;
  FakeSleep sleep;
  suspend::register_observer(session, &rig.runtime, sleep, rig.controller);
  ASSERT_TRUE(sleep.observer);
  sleep.observer();
  // The suspension may arrive from another thread, so this polls for up to 20000 steps of 1 ms.
  for (int i = 0; i < 20000 && session.suspensions() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(session.suspensions(), 1);
  // Read as soon as the suspension is seen, with no further wait, so the stop must already be
  // recorded by then.
  EXPECT_EQ(rig.capture->journal(), (std::vector<std::string>{"start 1", "stop 1"}));
  EXPECT_EQ(rig.capture->live(), 0);
}

}  // namespace
}  // namespace audiotest
