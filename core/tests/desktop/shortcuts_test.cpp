// The shortcuts controller over a fake hot-key facility and a store in memory.
#include <gtest/gtest.h>

#include <thread>

#include "base/src/log.hpp"
#include "core/tests/desktop/fakes.hpp"

namespace tesk::testing_desktop {
namespace {

// Written in canonical order, because the tests compare these with text() and with the recorded
// calls. They are the factory combinations under the macOS flag, which each controller here is
// built with.
constexpr const char* kReopen = "ctrl+alt+cmd+KeyV";
constexpr const char* kPanic = "ctrl+alt+cmd+KeyX";

// Keeps only warnings from the shortcuts target, so other log lines cannot disturb the exact
// comparisons.
std::vector<std::string> warnings(const log::CapturingSink& sink) {
  std::vector<std::string> out;
  for (auto& l : sink.lines()) {
    if (l.level == log::Level::Warn && l.target == "tesk_lib::shortcuts") out.push_back(l.message);
  }
  return out;
}

// The file and the read error feed the store; the rest is what the controller must hold and log
// after loading.
struct LoadCase {
  std::string what;
  std::optional<std::string> file;
  std::optional<std::string> read_error;
  std::string reopen, panic;
  std::vector<std::string> logged;
};

TEST(Shortcuts, LoadingFallsBackToTheFactoryCombinationsAsEachFaultSays) {
  // Text that is not JSON rejects the file as a whole, with one warning; otherwise each key falls
  // back alone. A missing key and a value that is not a string both count as not saved, while a
  // bad string counts as not valid. In the reopen-only case the missing panic takes its factory
  // ctrl+alt+cmd+KeyX, which equals the saved reopen, so both return to the factory pair and there
  // are two warnings.
  const std::vector<LoadCase> cases = {
      {"no file", std::nullopt, std::nullopt, kReopen, kPanic, {}},
      {"unreadable", std::nullopt, "PermissionDenied", kReopen, kPanic,
       {"shortcuts: the saved combinations were not read, and the factory ones hold: PermissionDenied"}},
      {"not JSON", "{panic", std::nullopt, kReopen, kPanic,
       {"shortcuts: the saved combinations are not valid; the factory ones hold"}},
      {"both saved", R"({"panic":"alt+F5","reopen":"ctrl+shift+KeyR"})", std::nullopt, "ctrl+shift+KeyR", "alt+F5", {}},
      {"reopen only, set to the panic factory combination", R"({"reopen":"ctrl+alt+cmd+KeyX"})", std::nullopt, kReopen,
       kPanic,
       {"shortcuts: no saved panic combination; the factory one holds",
        "shortcuts: the saved combinations are the same; the factory ones hold"}},
      {"one types a character", R"({"panic":"alt+KeyA","reopen":"cmd+F1"})", std::nullopt, "cmd+F1", kPanic,
       {"shortcuts: the saved panic combination is not valid; the factory one holds"}},
      {"not an object", R"(["x"])", std::nullopt, kReopen, kPanic,
       {"shortcuts: no saved reopen combination; the factory one holds",
        "shortcuts: no saved panic combination; the factory one holds"}},
      {"a number", R"({"panic":5,"reopen":"nonsense"})", std::nullopt, kReopen, kPanic,
       {"shortcuts: the saved reopen combination is not valid; the factory one holds",
        "shortcuts: no saved panic combination; the factory one holds"}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = std::make_shared<MemoryStore>(c.file);
    store->read_error = c.read_error;
    // Loading happens in the constructor, so the capture has to be in place first.
    log::ScopedCapture capture;
    ShortcutsController controller(std::make_shared<FakeHotkeys>(), store, true);
    const auto s = controller.statuses();
    EXPECT_EQ(s.reopen.combination.text(), c.reopen);
    EXPECT_EQ(s.panic.combination.text(), c.panic);
    // Loading only picks combinations; nothing is registered until check runs.
    EXPECT_FALSE(s.reopen.registered);
    EXPECT_EQ(warnings(*capture), c.logged);
    EXPECT_EQ(store->writes, 0);  // never rewritten at load
  }
}

TEST(Shortcuts, CheckRegistersWhatIsNotRegisteredAndTellsTheObserverOfChangesOnly) {
  auto hotkeys = std::make_shared<FakeHotkeys>();
  // Blocks only the panic combination, so one check gives one success and one failure.
  hotkeys->taken.insert(kPanic);
  ShortcutsController controller(hotkeys, std::make_shared<MemoryStore>(), true);
  std::vector<GlobalShortcuts> told;
  controller.on_change([&](const GlobalShortcuts& s) { told.push_back(s); });
  log::ScopedCapture capture;
  auto s = controller.check();
  EXPECT_TRUE(s.reopen.registered);
  EXPECT_FALSE(s.panic.registered);
  EXPECT_EQ(warnings(*capture),
            std::vector<std::string>{"shortcuts: the panic shortcut is not registered: AlreadyRegistered"});
  // One check tells the observer once with the whole state, not once for each shortcut.
  EXPECT_EQ(told.size(), 1u);
  EXPECT_EQ(s.to_json().dump(),
            R"({"reopen":{"combination":"ctrl+alt+cmd+KeyV","registered":true},"panic":{"combination":"ctrl+alt+cmd+KeyX","registered":false}})");
  // Empties the record of the first check, so the next comparison shows only the retry. The reopen
  // shortcut is already registered and must not be registered again.
  hotkeys->take_calls();
  controller.check();  // the panic one is tried again; nothing changed
  EXPECT_EQ(hotkeys->take_calls(), std::vector<std::string>{"register ctrl+alt+cmd+KeyX"});
  EXPECT_EQ(told.size(), 1u);
  // The combination is free again, so the next check succeeds and the observer hears of it.
  hotkeys->taken.clear();
  controller.check();
  EXPECT_EQ(told.size(), 2u);
  EXPECT_TRUE(told.back().panic.registered);
  // A second observer is refused.
  capture->clear();
  controller.on_change([](const GlobalShortcuts&) {});
  EXPECT_EQ(warnings(*capture), std::vector<std::string>{"shortcuts: the shortcuts already had an observer"});
}

TEST(Shortcuts, ChangingRegistersTheNewBeforeReleasingTheOldAndSavesCompactSortedKeys) {
  auto hotkeys = std::make_shared<FakeHotkeys>();
  auto store = std::make_shared<MemoryStore>();
  ShortcutsController controller(hotkeys, store, true);
  int told = 0;
  controller.on_change([&](const GlobalShortcuts&) { ++told; });
  controller.check();
  hotkeys->take_calls();
  // The first check has already told the observer, so the count starts again here.
  told = 0;

  // The current registered combination: "changed", nothing called, written or told.
  auto same = controller.change(GlobalShortcut::Reopen, "cmd+alt+ctrl+KeyV");
  EXPECT_EQ(same.outcome, ShortcutChange::Changed);
  EXPECT_TRUE(hotkeys->take_calls().empty());
  EXPECT_EQ(store->writes, 0);
  EXPECT_EQ(told, 0);

  auto changed = controller.change(GlobalShortcut::Reopen, "shift+cmd+F13");
  EXPECT_EQ(changed.to_json().dump(),
            R"({"outcome":"changed","shortcuts":{"reopen":{"combination":"shift+cmd+F13","registered":true},"panic":{"combination":"ctrl+alt+cmd+KeyX","registered":true}}})");
  // The new combination is registered before the old one is released. If the first step fails, the
  // old shortcut still works.
  EXPECT_EQ(hotkeys->take_calls(),
            (std::vector<std::string>{"register shift+cmd+F13", "unregister ctrl+alt+cmd+KeyV"}));
  // The saved file has its keys sorted, with panic first, while the answer above lists reopen
  // first.
  EXPECT_EQ(store->text, std::optional<std::string>(R"({"panic":"ctrl+alt+cmd+KeyX","reopen":"shift+cmd+F13"})"));
  EXPECT_EQ(told, 1);

  // Taken: the old combination stays registered, nothing saved.
  hotkeys->taken.insert("ctrl+F5");
  log::ScopedCapture capture;
  auto taken = controller.change(GlobalShortcut::Reopen, "ctrl+F5");
  EXPECT_EQ(taken.outcome, ShortcutChange::Taken);
  EXPECT_EQ(taken.shortcuts.reopen.combination.text(), "shift+cmd+F13");
  EXPECT_TRUE(taken.shortcuts.reopen.registered);
  // Still the single write of the earlier successful change.
  EXPECT_EQ(store->writes, 1);
  EXPECT_EQ(warnings(*capture),
            std::vector<std::string>{"shortcuts: the new reopen combination is not registered: AlreadyRegistered"});

  // Refused: the reason, and nothing else happens.
  hotkeys->take_calls();
  // Compared with the reopen combination now in force, shift+cmd+F13, not with the factory one.
  auto refused = controller.change(GlobalShortcut::Panic, "shift+cmd+F13");
  EXPECT_EQ(refused.to_json()["outcome"], "refused");
  EXPECT_EQ(refused.to_json()["refusal"], "same_as_other");
  // Validation comes before the hot-key facility is touched.
  EXPECT_TRUE(hotkeys->take_calls().empty());
  EXPECT_EQ(controller.change(GlobalShortcut::Panic, "alt+KeyQ").refusal, Combination::Refusal::TypesACharacter);

  // A failed save and a failed release only log; the change holds.
  store->write_error = "PermissionDenied";
  hotkeys->fail_unregister = true;
  capture->clear();
  auto held = controller.change(GlobalShortcut::Panic, "ctrl+F6");
  EXPECT_EQ(held.outcome, ShortcutChange::Changed);
  EXPECT_EQ(held.shortcuts.panic.combination.text(), "ctrl+F6");
  // The order of the warnings shows the order of the steps: the old combination is released first,
  // then the new pair is saved.
  EXPECT_EQ(warnings(*capture),
            (std::vector<std::string>{"shortcuts: the old panic combination was not taken away: NotRegistered",
                                      "shortcuts: the combinations were not saved: PermissionDenied"}));
}

TEST(Shortcuts, RestoringAlreadyFactoryCallsNothingAndOtherwiseReregisters) {
  auto hotkeys = std::make_shared<FakeHotkeys>();
  auto store = std::make_shared<MemoryStore>();
  ShortcutsController controller(hotkeys, store, true);
  controller.check();
  hotkeys->take_calls();
  // Both shortcuts are at the factory combination and registered, so each is reported as changed
  // without a call or a write.
  auto r = controller.restore();
  EXPECT_EQ(r.to_json()["outcomes"].dump(), R"({"reopen":"changed","panic":"changed"})");
  EXPECT_TRUE(hotkeys->take_calls().empty());
  EXPECT_EQ(store->writes, 0);

  controller.change(GlobalShortcut::Reopen, "ctrl+F1");
  hotkeys->take_calls();
  // The factory combination was released by the change above, so another owner can now hold it.
  hotkeys->taken.insert(kReopen);
  // Taken after the change, which has already written once.
  const int writes = store->writes;
  log::ScopedCapture capture;
  r = controller.restore();
  // Here the old combination is released first, the reverse of change. The panic shortcut is at
  // its factory combination already and causes no call.
  EXPECT_EQ(hotkeys->take_calls(), (std::vector<std::string>{"unregister ctrl+F1", "register ctrl+alt+cmd+KeyV"}));
  EXPECT_EQ(r.reopen, ShortcutChange::Taken);
  EXPECT_EQ(r.panic, ShortcutChange::Changed);
  // A failed restore does not go back to ctrl+F1: the factory combination is kept and marked as
  // not registered, and it is saved as well. A later check can then try it again.
  EXPECT_EQ(r.shortcuts.reopen.combination.text(), kReopen);
  EXPECT_FALSE(r.shortcuts.reopen.registered);
  EXPECT_EQ(store->writes, writes + 1);
  EXPECT_EQ(warnings(*capture),
            std::vector<std::string>{"shortcuts: the factory reopen combination is not registered: AlreadyRegistered"});
}

TEST(Shortcuts, APressMatchesOnlyARegisteredShortcutAndStillWorksWhileAChangeRuns) {
  auto hotkeys = std::make_shared<FakeHotkeys>();
  ShortcutsController controller(hotkeys, std::make_shared<MemoryStore>(), true);
  // The id stands for the combination and not its spelling, so a different modifier order gives
  // the same id.
  const auto reopen_id = *framework::hotkey_id(kReopen);
  const auto panic_id = *framework::hotkey_id(kPanic);
  EXPECT_EQ(controller.kind_matching(reopen_id), std::nullopt);  // not registered yet
  controller.check();
  EXPECT_EQ(controller.kind_matching(reopen_id), GlobalShortcut::Reopen);
  EXPECT_EQ(controller.kind_matching(panic_id), GlobalShortcut::Panic);
  EXPECT_EQ(framework::hotkey_id("alt+ctrl+cmd+KeyX"), panic_id);  // the same combination

  // A change that waits inside the facility does not hold up a press.
  std::mutex gate;
  // Taken before any thread starts, so whoever holds this lock decides when a registration may
  // finish.
  std::unique_lock hold(gate);
  // Registering blocks while the test holds the gate; releasing a combination returns at once.
  class Slow final : public HotkeyPort {
   public:
    explicit Slow(std::mutex& g) : gate(g) {}
    std::expected<void, std::string> register_combination(const Combination&) override {
      std::lock_guard wait(gate);
      return {};
    }
    std::expected<void, std::string> unregister_combination(const Combination&) override { return {}; }
    std::mutex& gate;
  };
  ShortcutsController slow(std::make_shared<Slow>(gate), std::make_shared<MemoryStore>(), true);
  // The first check has to finish so that both shortcuts are registered: the gate is opened, the
  // thread joined, and the gate closed again before the change starts.
  std::thread first([&] { slow.check(); });
  hold.unlock();
  first.join();
  hold.lock();
  std::thread changing([&] { slow.change(GlobalShortcut::Reopen, "ctrl+F9"); });
  // Gives the other thread time to reach the gate inside register_combination.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The gate is still closed. If matching needed a lock that change holds while it registers, this
  // call would never return and the test would hang.
  EXPECT_EQ(slow.kind_matching(panic_id), GlobalShortcut::Panic);
  // Must come before the join, since the changing thread cannot finish while the gate is closed.
  hold.unlock();
  changing.join();
  // Once the change has finished, the new combination matches the reopen shortcut.
  EXPECT_EQ(slow.kind_matching(*framework::hotkey_id("ctrl+F9")), GlobalShortcut::Reopen);
}

}  // namespace
}  // namespace tesk::testing_desktop
