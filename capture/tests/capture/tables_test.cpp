// Tables of cases for the readings outside the capture itself: roots and
// process trees, the pid listing's buffer, the audio activity of a tree, the
// listener diff, the headset signal and the microphone permission.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>

#include "base/src/log.hpp"
#include "capture/src/capture.hpp"
#include "capture/src/headset.hpp"
#include "capture/src/listened.hpp"
#include "capture/src/sessions.hpp"
#include "capture/src/target.hpp"
#include "fixture.hpp"

using namespace tesk::capture;
using namespace tesk::capture::testing;
using tesk::sim::Call;
using tesk::sim::DeviceSpec;
using tesk::sim::ProcessSpec;
using tesk::sim::ScopedWorld;
namespace ca = tesk::coreaudio;
namespace av = tesk::avfoundation;
using Pids = std::vector<std::uint32_t>;
using Tree = std::set<std::uint32_t>;

// A root is an entry with the wanted name whose parent does not carry that name. Several roots
// mean several instances of the program, and the caller decides what to do with them.
TEST(Tables, RootsOfAName) {
  struct Case {
    const char* what;
    // Each entry is name, pid and parent pid, in the order of the snapshot.
    std::vector<ProcessEntry> entries;
    const char* name;
    // The order counts, because vectors are compared: the roots come in snapshot order and not
    // sorted by pid.
    Pids roots;
  };
  // Traced for the first case: 901, 902 and 903 have parent 900, which is itself named "Call", so
  // they are no roots; 900 has parent 1, named "launchd", so it is one. In the loop, 930 and 931
  // each have a parent named "Call", so neither counts. An entry that is its own parent does
  // count, or a lone process of that kind could not be found.
  const Case cases[] = {
      {"a main process and three same-named children under it",
       {{"launchd", 1, 0}, {"Call", 900, 1}, {"Call", 901, 900}, {"Call", 902, 900}, {"Call", 903, 900}},
       "Call",
       {900}},
      {"a name that differs only in the case of ASCII letters", {{"launchd", 1, 0}, {"Call", 900, 1}}, "cALL", {900}},
      {"a child whose parent has the same name in another case",
       {{"launchd", 1, 0}, {"CALL", 900, 1}, {"call", 901, 900}},
       "Call",
       {900}},
      {"letters outside ASCII do not fold", {{"launchd", 1, 0}, {"Reunião", 900, 1}}, "REUNIÃO", {}},
      {"an orphan: its parent has no entry", {{"Call", 910, 4000}}, "Call", {910}},
      {"its own parent", {{"Call", 911, 911}}, "Call", {911}},
      {"two instances, each under another name",
       {{"launchd", 1, 0}, {"Call", 920, 1}, {"shell", 30, 1}, {"Call", 921, 30}},
       "Call",
       {920, 921}},
      {"a parent loop between same-named processes has no root",
       {{"Call", 930, 931}, {"Call", 931, 930}},
       "Call",
       {}},
      {"a prefix is not the name", {{"launchd", 1, 0}, {"Call Helper", 940, 1}}, "Call", {}},
      {"roots in snapshot order", {{"Call", 951, 1}, {"launchd", 1, 0}, {"Call", 950, 1}}, "Call", {951, 950}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(roots_of(c.entries, c.name), c.roots);
  }
}

// The tree is the root and all that descends from it, as a set of pids. The root is in the answer
// even when the snapshot does not know it.
TEST(Tables, TreesBelowARoot) {
  struct Case {
    const char* what;
    std::vector<ProcessEntry> entries;
    std::uint32_t root;
    Tree tree;
  };
  // In the loop case, 11 is a child of 10, and 10 and 12 are children of 11. As 10 is already in
  // the tree it is not followed again, and the walk ends with {10, 11, 12}. Without that rule it
  // would not end.
  const Case cases[] = {
      {"the root and every descendant, not its siblings",
       {{"launchd", 1, 0}, {"Call", 900, 1}, {"Helper", 901, 900}, {"GPU", 902, 901}, {"Other", 903, 1}},
       900,
       {900, 901, 902}},
      {"a root with no entry of its own", {{"Helper", 901, 900}}, 900, {900, 901}},
      {"a root nobody knows", {{"launchd", 1, 0}}, 12345, {12345}},
      {"a parent loop ends", {{"A", 10, 11}, {"B", 11, 10}, {"C", 12, 11}}, 10, {10, 11, 12}},
      {"an entry that is its own parent is nobody's child", {{"launchd", 1, 1}, {"Call", 900, 1}}, 1, {1, 900}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tree_of(c.entries, c.root), c.tree);
  }
}

// The system call gives no sign that a list was cut off, so a buffer filled to the last place
// counts as too small, and the listing is repeated with twice the room.
TEST(Tables, TheListingBufferDoublesUntilTheListFits) {
  struct Case {
    int extra;  // processes that appear right after the count
    // The size in bytes of each buffer handed over, in order; a pid takes 4 bytes.
    std::vector<int> buffers;
  };
  // Three processes counted (the program itself, launchd, the call): the first
  // buffer holds 3 + 64 pids.
  const Case cases[] = {
      {0, {67 * 4}},
      {64, {67 * 4, 134 * 4}},  // 67 pids fill 67 places: not known to be complete
      {200, {67 * 4, 134 * 4, 268 * 4}},
  };
  // With 200 newcomers there are 203 pids: they fill 67 places, then 134, and fit into 268, so
  // three buffers are expected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    ScopedWorld world;
    world->add_process(ProcessSpec{.pid = 1, .parent = 0, .path = "/sbin/launchd"});
    world->add_process(ProcessSpec{.pid = 940, .parent = 1, .path = "/apps/Call"});
    // Puts the newcomers between the count and the listing, the moment at which a real list can
    // outgrow its buffer.
    world->grow_pid_list_after_count(c.extra);
    auto entries = snapshot();
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(world->pid_list_buffers(), c.buffers);
    // The newcomers cannot be read and are left out.
    EXPECT_EQ(*entries, (std::vector<ProcessEntry>{{"tesk", 4242, 1}, {"launchd", 1, 0}, {"Call", 940, 1}}));
  }
}

// From a name to one watched process: list the processes, find the roots, and watch the only one.
// Each step can fail, and the error has to tell "not running", "ambiguous" and "unreadable" apart.
TEST(Tables, ResolvingATarget) {
  struct Case {
    const char* what;
    std::vector<ProcessSpec> processes;
    std::function<void(tesk::sim::World&)> arrange;
    const char* name;
    // Either the pid of the target or the exact error, including its count or text.
    std::expected<std::uint32_t, TargetError> answer;
    // All the lines the lookup may log, in order; an empty list demands silence.
    std::vector<std::string> warnings;
  };
  const ProcessSpec launchd{.pid = 1, .parent = 0, .path = "/sbin/launchd"};
  const Case cases[] = {
      {"one root", {launchd, {.pid = 900, .parent = 1, .path = "/apps/Call"}}, {}, "call", 900, {}},
      {"nobody has the name", {launchd}, {}, "Call", std::unexpected(TargetError::not_running()), {}},
      {"two roots: one warning each",
       {launchd, {.pid = 910, .parent = 1, .path = "/a/Call"}, {.pid = 911, .parent = 4000, .path = "/b/Call"}},
       {},
       "Call",
       std::unexpected(TargetError::ambiguous(2)),
       {"capture target: root of several: pid=910 window=unknown parent_exists=true parent_exe=launchd",
        "capture target: root of several: pid=911 window=unknown parent_exists=false"}},
      {"the root ended between the listing and the watch",
       {launchd, {.pid = 920, .parent = 1, .path = "/apps/Call"}},
       [](tesk::sim::World& w) { w.inject({.call = Call::Kevent, .status = ESRCH, .times = 1}); },
       "Call",
       std::unexpected(TargetError::not_running()),
       {}},
      {"the process list is unreadable",
       {launchd},
       [](tesk::sim::World& w) { w.inject({.call = Call::ProcListAllPids, .status = EPERM}); },
       "Call",
       std::unexpected(TargetError::unreadable("proc_listallpids: errno 1")),
       {}},
      {"another user's process is left out without an error",
       {launchd, {.pid = 930, .parent = 1, .path = "/apps/Call", .readable = false}},
       {},
       "Call",
       std::unexpected(TargetError::not_running()),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedWorld world;
    for (const auto& p : c.processes) world->add_process(p);
    // Most cases leave arrange empty, and calling an empty std::function throws.
    if (c.arrange) c.arrange(*world);
    tesk::log::ScopedCapture logs;
    auto target = resolve_target(c.name);
    if (c.answer) {
      ASSERT_TRUE(target.has_value()) << target.error().text();
      EXPECT_EQ(target->pid, *c.answer);
    } else {
      ASSERT_FALSE(target.has_value());
      EXPECT_EQ(target.error(), c.answer.error());
    }
    EXPECT_EQ(logs->messages("tesk_capture::target"), c.warnings);
    // Overwriting the result destroys the target it may hold. Otherwise its event queue would
    // still be open when the queues are counted on the next line.
    target = std::unexpected(TargetError::not_running());
    EXPECT_EQ(world->inventory().kqueues, 0u) << "no event queue outlives its target";
  }
}

// The system reports the exit of a process a single time. Copies of a target therefore share what
// was seen, or all but the first to ask would take the process for running.
TEST(Tables, TheExitIsSeenOnceAndThenByEveryCopy) {
  ScopedWorld world;
  world->add_process(ProcessSpec{.pid = 960, .parent = 1, .path = "/apps/Call"});
  auto target = resolve_target("Call");
  ASSERT_TRUE(target.has_value());
  // Three copies and the original, all watching the same process.
  std::vector<Target> copies(3, *target);
  for (const auto& c : copies) EXPECT_FALSE(c.has_ended());
  world->end_process(960);
  // Whichever copy asks first takes the one event; every copy answers true, again and again.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : copies) EXPECT_TRUE(c.has_ended());
  // The original was not asked before, so its answer must come from what a copy has seen.
  EXPECT_TRUE(target->has_ended());
}

namespace {
// The call application "Call" (800) with its helper (801); "Music" (950) is
// another program; all three use audio and none runs anything yet.
struct ActivityWorld {
  // Processes are added in the order 800, 801, 950, and the case with two unreadable objects
  // relies on 801 coming before 950.
  ScopedWorld world;
  ActivityWorld() {
    world->add_process(ProcessSpec{.pid = 1, .parent = 0, .path = "/sbin/launchd"});
    world->add_process(ProcessSpec{.pid = 800, .parent = 1, .path = "/apps/Call", .audio_client = true});
    world->add_process(ProcessSpec{.pid = 801, .parent = 800, .path = "/apps/Call Helper", .audio_client = true});
    world->add_process(ProcessSpec{.pid = 950, .parent = 1, .path = "/apps/Music", .audio_client = true});
  }
  // Only switches a direction on. A process can take the microphone and play at the same time,
  // because the two flags are independent.
  void run(int pid, bool input) {
    if (input)
      world->set_running_input(pid, true);
    else
      world->set_running_output(pid, true);
  }
  // Makes the pid of one process's audio object unreadable, so it cannot be told whether the
  // object belongs to the tree. The process must have an audio object already, since the lookup
  // result is dereferenced.
  void unreadable(int pid, ca::OSStatus status) {
    world->inject({.call = Call::GetPropertyData, .object = *world->process_object_of(pid),
                   .selector = ca::kAudioProcessPropertyPID, .status = status});
  }
};
}  // namespace

// The answer has three values: something in the tree runs, nothing does, or it cannot be known. A
// true reading is enough on its own, while false holds only if all that matters could be read.
TEST(Tables, ActivityOfATree) {
  struct Case {
    const char* what;
    // The direction asked about: true for taking the microphone, false for playing.
    bool input;
    std::function<void(ActivityWorld&)> arrange;
    std::expected<bool, TargetError> answer;
  };
  const Case cases[] = {
      {"nothing runs", true, {}, false},
      {"the root takes the microphone", true, [](ActivityWorld& w) { w.run(800, true); }, true},
      {"a child takes the microphone", true, [](ActivityWorld& w) { w.run(801, true); }, true},
      {"a child plays, asked for input", true, [](ActivityWorld& w) { w.run(801, false); }, false},
      {"a child plays, asked for output", false, [](ActivityWorld& w) { w.run(801, false); }, true},
      {"only a program outside the tree plays", false, [](ActivityWorld& w) { w.run(950, false); }, false},
      {"a true reading beats an unreadable object", true,
       [](ActivityWorld& w) {
         // 801 alone proves the activity, so whatever the unreadable object may be, it cannot
         // change the answer.
         w.run(801, true);
         w.unreadable(950, -7);
       },
       true},
      {"a false reading with an unreadable object is unreadable, with the first error", true,
       [](ActivityWorld& w) {
         // The faults are set in reverse order on purpose of the check: 801's object is listed
         // before 950's, so the error reported is -8, the first one met, and not the first one
         // injected.
         w.unreadable(950, -7);
         w.unreadable(801, -8);
       },
       std::unexpected(TargetError::unreadable("kAudioProcessPropertyPID: -8"))},
      {"the running state of an object cannot be read", false,
       [](ActivityWorld& w) {
         // 950 is outside the tree, and still its unreadable state turns the answer from false
         // into an error.
         w.world->inject({.call = Call::GetPropertyData, .object = *w.world->process_object_of(950),
                          .selector = ca::kAudioProcessPropertyIsRunningOutput, .status = -9});
       },
       std::unexpected(TargetError::unreadable("kAudioProcessPropertyIsRunningOutput: -9"))},
      {"the object list cannot be read", true,
       [](ActivityWorld& w) {
         // The root does run here, but without the object list that reading is never reached, so
         // the failure is the answer.
         w.run(800, true);
         w.world->inject({.call = Call::GetPropertyDataSize, .selector = ca::kAudioHardwarePropertyProcessObjectList,
                          .status = -10});
       },
       std::unexpected(TargetError::unreadable("kAudioHardwarePropertyProcessObjectList: -10"))},
      {"the processes cannot be listed", true,
       [](ActivityWorld& w) {
         // Likewise without the process list: no tree is known, so the running root cannot be
         // matched to it.
         w.run(800, true);
         w.world->inject({.call = Call::ProcListAllPids, .status = EACCES});
       },
       std::unexpected(TargetError::unreadable("proc_listallpids: errno 13"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each case, so neither faults nor running flags carry over.
    ActivityWorld w;
    if (c.arrange) c.arrange(w);
    EXPECT_EQ(active_on(800, c.input), c.answer);
  }
}

// Brings the set of listened ids in line with the wanted one by single removals and additions. One
// failure does not stop the rest, and the first error is what the caller gets.
TEST(Tables, TheListenerDiff) {
  struct Case {
    const char* what;
    Pids listened;
    Pids wanted;
    // The ids for which the callbacks below answer an error.
    std::set<std::uint32_t> removal_fails;
    std::set<std::uint32_t> addition_fails;
    // What is really listened to afterwards. An id whose removal failed is still in it, and one
    // whose addition failed is not, so the next call can try both again.
    Pids after;
    std::optional<std::string> error;
    // Each attempt counts, also a failed one.
    Pids removed_calls;
    Pids added_calls;
  };
  // Traced for the failed removal: of {1, 2, 3} only 2 is wanted, so 1 and 3 are to go. 1 goes, 3
  // fails and stays, then 4 is added; the result is {2, 3, 4}, still sorted, with the error
  // "remove 3".
  const Case cases[] = {
      {"nothing to do", {1, 2}, {1, 2}, {}, {}, {1, 2}, std::nullopt, {}, {}},
      {"additions and removals, in order", {1, 3, 5}, {2, 3, 4}, {}, {}, {2, 3, 4}, std::nullopt, {1, 5}, {2, 4}},
      {"a failed removal stays and answers its error", {1, 2, 3}, {2, 4}, {3}, {}, {2, 3, 4}, "remove 3", {1, 3}, {4}},
      {"a failed addition stays out", {}, {7, 8}, {}, {7}, {8}, "add 7", {}, {7, 8}},
      {"the first error wins: removals come first", {1}, {2}, {1}, {2}, {1}, "remove 1", {1}, {2}},
      {"everything goes", {4, 9}, {}, {}, {}, {}, std::nullopt, {4, 9}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, because follow changes the list in place and the table is const.
    Pids listened = c.listened;
    Pids removed, added;
    auto error = listened::follow(
        listened, c.wanted,
        [&](std::uint32_t id) -> std::optional<std::string> {
          // Recorded before the failure is decided, so the expected calls include the attempts
          // that fail.
          removed.push_back(id);
          if (c.removal_fails.contains(id)) return "remove " + std::to_string(id);
          return std::nullopt;
        },
        [&](std::uint32_t id) -> std::optional<std::string> {
          added.push_back(id);
          if (c.addition_fails.contains(id)) return "add " + std::to_string(id);
          return std::nullopt;
        });
    EXPECT_EQ(listened, c.after);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(removed, c.removed_calls);
    EXPECT_EQ(added, c.added_calls);
  }
}

// The diff at work on real process objects: a helper that ends, removals that fail and a process
// list that cannot be read. Four failures in two runs must give two warnings.
TEST(Tables, TheListenerOverTheTree) {
  ActivityWorld w;
  auto target = resolve_target("Call");
  ASSERT_TRUE(target.has_value());
  const auto root = *w.world->process_object_of(800);
  const auto helper = *w.world->process_object_of(801);
  const std::string warning =
      "call end: the listener of the microphone: ";
  tesk::log::ScopedCapture logs;
  InputListener listener([] {});
  listener.follow(*target);
  // 950 uses audio as well but is not below the target, so its object is not listened to.
  EXPECT_EQ(listener.listened(), (Pids{root, helper}));

  // A removal the layer answers with "bad object" counts as removed.
  w.world->inject({.call = Call::RemovePropertyListener, .object = helper, .status = ca::kAudioHardwareBadObjectError,
                   .times = 1});
  w.world->set_running_input(801, false);
  w.world->end_process(801);
  listener.follow(*target);
  EXPECT_EQ(listener.listened(), (Pids{root}));

  // Any other removal failure keeps the id, warns once per run of failures, and is retried.
  w.world->add_process(ProcessSpec{.pid = 802, .parent = 900, .path = "/apps/Unrelated", .audio_client = true});
  // The fault lasts for two calls: the two follows after the process ends both fail, and the third
  // succeeds.
  w.world->inject({.call = Call::RemovePropertyListener, .object = root, .status = -1, .times = 2});
  w.world->end_process(800);
  listener.follow(*target);
  listener.follow(*target);
  // The id is kept although its process has ended, because it is the only record that a listener
  // is still registered.
  EXPECT_EQ(listener.listened(), (Pids{root}));
  listener.follow(*target);
  // The success empties the list and also closes the run of failures, so the next failure warns
  // again.
  EXPECT_EQ(listener.listened(), (Pids{}));
  // The tree cannot be read: a new run of failures, one more warning.
  w.world->inject({.call = Call::ProcListAllPids, .status = EACCES, .times = 2});
  listener.follow(*target);
  listener.follow(*target);
  EXPECT_EQ(logs->messages("tesk_capture::macos::listener"),
            (std::vector<std::string>{
                warning + "AudioObjectRemovePropertyListener(kAudioProcessPropertyIsRunningInput): -1",
                warning + "the processes could not be read: proc_listallpids: errno 13"}));
}

// Only headphones on the default output device with the expected transport count as confirmed, and
// only the internal speaker counts as absent. All the rest, failed readings included, is
// uncertain.
TEST(Tables, TheHeadsetSignal) {
  struct Case {
    const char* what;
    std::function<void(tesk::sim::World&, ca::AudioObjectID jack)> arrange;
    HeadsetSignal signal;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"headphones in the built-in jack", {}, HeadsetSignal::Confirmed, {}},
      {"the internal speaker", [](auto& w, auto jack) { w.set_data_source(jack, ca::four_cc("ispk")); },
       HeadsetSignal::Absent, {}},
      {"another data source", [](auto& w, auto jack) { w.set_data_source(jack, ca::four_cc("line")); },
       HeadsetSignal::Uncertain, {}},
      {"a Bluetooth headset",
       [](auto& w, auto) {
         // The data source is the same as that of the confirmed jack, so the transport alone makes
         // the difference here.
         w.set_default_output(
             w.add_output_device(DeviceSpec{.uid = "bt", .transport = ca::kAudioDeviceTransportTypeBluetooth,
                                            .data_source = ca::four_cc("hdpn")}));
       },
       HeadsetSignal::Uncertain, {}},
      {"a USB headset",
       [](auto& w, auto) {
         w.set_default_output(w.add_output_device(
             DeviceSpec{.uid = "usb", .transport = ca::kAudioDeviceTransportTypeUSB, .data_source = ca::four_cc("hdpn")}));
       },
       HeadsetSignal::Uncertain, {}},
      {"no output device at all", [](auto& w, auto jack) { w.remove_device(jack); }, HeadsetSignal::Uncertain,
       {"headset signal: there is no default output device"}},
      {"the default output cannot be read",
       [](auto& w, auto) {
         // The three faults from here on break one reading each, in the order in which the signal
         // reads them: default device, transport, data source. Each is logged with the name of its
         // property.
         w.inject({.call = Call::GetPropertyData, .selector = ca::kAudioHardwarePropertyDefaultOutputDevice,
                   .status = -1});
       },
       HeadsetSignal::Uncertain, {"headset signal: kAudioHardwarePropertyDefaultOutputDevice: -1"}},
      {"the transport cannot be read",
       [](auto& w, auto) {
         w.inject({.call = Call::GetPropertyData, .selector = ca::kAudioDevicePropertyTransportType, .status = -2});
       },
       HeadsetSignal::Uncertain, {"headset signal: kAudioDevicePropertyTransportType: -2"}},
      {"the data source cannot be read",
       [](auto& w, auto) {
         w.inject({.call = Call::GetPropertyData, .selector = ca::kAudioDevicePropertyDataSource, .status = -3});
       },
       HeadsetSignal::Uncertain, {"headset signal: kAudioDevicePropertyDataSource: -3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedWorld world;
    // The starting point of each case is a confirmed headset; arrange then changes one thing about
    // it.
    auto jack = world->add_output_device(DeviceSpec{.uid = "jack", .data_source = ca::four_cc("hdpn")});
    world->set_default_output(jack);
    if (c.arrange) c.arrange(*world, jack);
    tesk::log::ScopedCapture logs;
    EXPECT_EQ(headset_signal(), c.signal);
    EXPECT_EQ(logs->messages("tesk_capture::macos::devices"), c.warnings);
  }
}

// A device that is missing is a valid answer with an empty field, while a device that cannot be
// read makes the whole answer an error.
TEST(Tables, TheDefaultDevices) {
  struct Case {
    const char* what;
    std::function<void(tesk::sim::World&, ca::AudioObjectID mic, ca::AudioObjectID speaker)> arrange;
    // The first field is the output's UID and the last the input's; the one between them stays
    // empty in all these cases.
    std::expected<DefaultDevices, std::string> answer;
  };
  const Case cases[] = {
      {"both", {}, DefaultDevices{"speaker", std::nullopt, "mic"}},
      {"no output", [](auto& w, auto, auto speaker) { w.remove_device(speaker); },
       DefaultDevices{std::nullopt, std::nullopt, "mic"}},
      {"no input", [](auto& w, auto mic, auto) { w.set_default_input(0); },
       DefaultDevices{"speaker", std::nullopt, std::nullopt}},
      {"the output cannot be read: nothing further is read",
       [](auto& w, auto, auto) {
         w.inject({.call = Call::GetPropertyData, .selector = ca::kAudioHardwarePropertyDefaultOutputDevice,
                   .status = -1});
         // Both readings are broken, but the error names only the output, which is read first.
         w.inject({.call = Call::GetPropertyData, .selector = ca::kAudioHardwarePropertyDefaultInputDevice,
                   .status = -2});
       },
       std::unexpected("kAudioHardwarePropertyDefaultOutputDevice: -1")},
      {"the input cannot be read",
       [](auto& w, auto, auto) {
         w.inject({.call = Call::GetPropertyData, .selector = ca::kAudioHardwarePropertyDefaultInputDevice,
                   .status = -2});
       },
       std::unexpected("kAudioHardwarePropertyDefaultInputDevice: -2")},
      {"a UID that reads as a null string", [](auto& w, auto mic, auto) { w.set_null_uid(mic, true); },
       std::unexpected("kAudioDevicePropertyDeviceUID: 1853189228")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedWorld world;
    auto mic = world->add_input_device(DeviceSpec{.uid = "mic"});
    auto speaker = world->add_output_device(DeviceSpec{.uid = "speaker"});
    world->set_default_input(mic);
    world->set_default_output(speaker);
    if (c.arrange) c.arrange(*world, mic, speaker);
    EXPECT_EQ(default_devices(), c.answer);
  }
}

// Maps the system's answer to three values. Denied and restricted are the same to the caller, and
// whatever is not understood becomes Unknown with a warning instead of a guess.
TEST(Tables, TheMicrophonePermission) {
  struct Case {
    av::AVAuthorizationStatus status;
    // False makes the AVMediaTypeAudio constant null. The last case pairs this with an authorized
    // status to show that without a media type the status does not count.
    bool media_type;
    MicrophoneAccess access;
    std::vector<std::string> warnings;
  };
  // A status that was not determined yet is a normal answer and logs nothing; 4 and -1 lie outside
  // the four known values, so they are logged with their number.
  const Case cases[] = {
      {av::AVAuthorizationStatusAuthorized, true, MicrophoneAccess::Allowed, {}},
      {av::AVAuthorizationStatusDenied, true, MicrophoneAccess::Blocked, {}},
      {av::AVAuthorizationStatusRestricted, true, MicrophoneAccess::Blocked, {}},
      {av::AVAuthorizationStatusNotDetermined, true, MicrophoneAccess::Unknown, {}},
      {4, true, MicrophoneAccess::Unknown, {"microphone access: authorizationStatusForMediaType answered 4"}},
      {-1, true, MicrophoneAccess::Unknown, {"microphone access: authorizationStatusForMediaType answered -1"}},
      {av::AVAuthorizationStatusAuthorized, false, MicrophoneAccess::Unknown,
       {"microphone access: AVMediaTypeAudio is null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ScopedWorld world;
    world->set_authorization_status(c.status);
    world->set_audio_media_type_present(c.media_type);
    tesk::log::ScopedCapture logs;
    EXPECT_EQ(microphone_access(), c.access);
    EXPECT_EQ(logs->messages("tesk_capture::macos::permission"), c.warnings);
  }
}
