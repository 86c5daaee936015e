// The simulated world: properties, faults, listeners on the world's own
// thread, IO cycles from the manual pump, taps that hear the processes they
// cover, exit watches, and the inventory.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/src/ca_tap_description.hpp"
#include "platform/src/coreaudio.hpp"
#include "platform/src/sim/world.hpp"
#include "platform/src/thread_name.hpp"

namespace ca = tesk::coreaudio;
namespace ls = tesk::libsystem;
using tesk::sim::Call;
using tesk::sim::DeviceSpec;
using tesk::sim::ProcessSpec;
using tesk::sim::ScopedWorld;

namespace {

// Reads one fixed-size property without a qualifier. T must match the property's type, because
// sizeof(T) is the room offered; the size that comes back is dropped, so callers have only the
// status to go by.
template <class T>
ca::OSStatus get(ca::AudioObjectID object, ca::AudioObjectPropertySelector selector, T& value,
                 ca::AudioObjectPropertyScope scope = ca::kAudioObjectPropertyScopeGlobal) {
  ca::AudioObjectPropertyAddress a{selector, scope, ca::kAudioObjectPropertyElementMain};
  std::uint32_t size = sizeof(T);
  return ca::AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &value);
}

// packets[i] and channels[i] belong to the same callback, since record() appends to both under one
// lock.
struct Recorded {
  std::mutex mutex;
  std::vector<std::vector<float>> packets;
  std::vector<std::uint32_t> channels;
};

// IO procedure that copies the first input buffer, still interleaved, into the Recorded passed as
// client. It copies because the buffers are only good during the callback. A call without input
// buffers leaves no entry, so the number of packets is the number of cycles that brought input.
ca::OSStatus record(ca::AudioObjectID, const ca::AudioTimeStamp*, const ca::AudioBufferList* in,
                    const ca::AudioTimeStamp*, ca::AudioBufferList*, const ca::AudioTimeStamp*, void* client) {
  auto* r = static_cast<Recorded*>(client);
  std::lock_guard lock(r->mutex);
  if (in->mNumberBuffers == 0) return 0;
  auto* data = static_cast<const float*>(in->mBuffers[0].mData);
  // The byte size over 4 counts floats, not frames: 480 stereo frames are 3840 bytes and give 960
  // values.
  r->packets.emplace_back(data, data + in->mBuffers[0].mDataByteSize / 4);
  r->channels.push_back(in->mBuffers[0].mNumberChannels);
  return 0;
}

}  // namespace

TEST(World, PropertiesAndTheFaultTable) {
  ScopedWorld world;
  auto mic = world->add_input_device(DeviceSpec{.uid = "BuiltInMic", .rate = 44100.0, .channels = 2});
  world->set_default_input(mic);

  ca::AudioObjectID device = 0;
  ASSERT_EQ(get(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultInputDevice, device), 0);
  EXPECT_EQ(device, mic);
  ca::CFStringRef uid = nullptr;
  ASSERT_EQ(get(mic, ca::kAudioDevicePropertyDeviceUID, uid), 0);
  ASSERT_NE(uid, nullptr);
  EXPECT_EQ(uid->text, "BuiltInMic");
  // Reading the UID hands the caller a reference, so it is released here, after the last look at
  // its text.
  ca::CFRelease(uid);

  // The UID translates back, with the string as qualifier.
  ca::CFStringHolder q(ca::CFStringCreate("BuiltInMic"));
  // The qualifier is the address of the string reference, not the string, so it needs a variable
  // to point at, and its size is that of a pointer.
  ca::CFStringRef raw = q.get();
  ca::AudioObjectPropertyAddress t{ca::kAudioHardwarePropertyTranslateUIDToDevice, ca::kAudioObjectPropertyScopeGlobal, 0};
  ca::AudioObjectID translated = 0;
  std::uint32_t size = sizeof translated;
  ASSERT_EQ(ca::AudioObjectGetPropertyData(ca::kAudioObjectSystemObject, &t, sizeof raw, &raw, &size, &translated), 0);
  EXPECT_EQ(translated, mic);

  // A fault on one object and selector fails that read only, as often as asked.
  world->inject({.call = Call::GetPropertyData, .object = mic, .selector = ca::kAudioDevicePropertyDeviceIsAlive,
                 .status = -50, .times = 1});
  std::uint32_t alive = 0;
  EXPECT_EQ(get(mic, ca::kAudioDevicePropertyDeviceIsAlive, alive), -50);
  EXPECT_EQ(get(mic, ca::kAudioDevicePropertyDeviceIsAlive, alive), 0);
  EXPECT_EQ(alive, 1u);

  // A null UID still comes with status 0, so code that reads a UID has to check the pointer as
  // well as the status.
  world->set_null_uid(mic, true);
  ASSERT_EQ(get(mic, ca::kAudioDevicePropertyDeviceUID, uid), 0);
  EXPECT_EQ(uid, nullptr);

  // Unknown objects are refused.
  EXPECT_EQ(get(12345, ca::kAudioDevicePropertyDeviceIsAlive, alive), ca::kAudioHardwareBadObjectError);
  world->remove_device(mic);
  // Losing the default device does not make the property fail: the read succeeds and object 0
  // stands for no device.
  EXPECT_EQ(get(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultInputDevice, device), 0);
  EXPECT_EQ(device, 0u);
}

// No ScopedWorld is alive in this test, so even a read on the system object is refused.
TEST(World, WithoutAWorldTheLayerIsNotRunning) {
  std::uint32_t value = 0;
  EXPECT_EQ(get(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultInputDevice, value),
            ca::kAudioHardwareNotRunningError);
}

TEST(World, PumpFeedsStartedIoProcsInTenMillisecondCycles) {
  ScopedWorld world;
  auto mic = world->add_input_device(DeviceSpec{.uid = "mic", .rate = 48000.0, .channels = 2});
  Recorded r;
  ca::AudioDeviceIOProcID id = 0;
  ASSERT_EQ(ca::AudioDeviceCreateIOProcID(mic, &record, &r, &id), 0);
  world->pump(std::chrono::milliseconds(50));
  EXPECT_TRUE(r.packets.empty());  // not started
  ASSERT_EQ(ca::AudioDeviceStart(mic, id), 0);
  world->pump(std::chrono::milliseconds(100));
  // 100 ms in cycles of 10 ms are ten packets, and the 50 ms pumped before the start add none. At
  // 48 kHz each has 480 frames of two channels, hence the 960 floats below.
  ASSERT_EQ(r.packets.size(), 10u);
  for (std::size_t i = 0; i < r.packets.size(); ++i) {
    ASSERT_EQ(r.channels[i], 2u);
    ASSERT_EQ(r.packets[i].size(), 960u);
    // The second channel carries the tone negated.
    EXPECT_FLOAT_EQ(r.packets[i][2], -r.packets[i][3]);
  }
  // The tone is continuous across cycles: frame 480 of the run is the first of cycle 2.
  float expected = 0.25f * float(std::sin(2.0 * M_PI * 440.0 * 480.0 / 48000.0));
  // 480 frames are 4.4 periods of 440 Hz, so about 0.147 is expected here; a tone that restarted
  // with each cycle would give 0.
  EXPECT_NEAR(r.packets[1][0], expected, 1e-6);

  auto inv = world->inventory();
  EXPECT_EQ(inv.io_procs, 1u);
  EXPECT_EQ(inv.running_io_procs, 1u);
  EXPECT_FALSE(inv.empty());
  ASSERT_EQ(ca::AudioDeviceStop(mic, id), 0);
  ASSERT_EQ(ca::AudioDeviceDestroyIOProcID(mic, id), 0);
  EXPECT_TRUE(world->inventory().empty()) << world->inventory().describe();
}

// The tap's coverage is changed while the IO procedure on its aggregate device stays started, so
// the running packet count shows what the tap heard: 3, 3, 3, then 6.
TEST(World, ATapHearsTheProcessesItCoversAndIsSilentOtherwise) {
  ScopedWorld world;
  world->add_process(ProcessSpec{.pid = 500, .parent = 1, .path = "/apps/Call", .audio_client = true,
                                 .running_output = true, .output = tesk::sim::Tone{300.0, 0.5f}});
  auto object = world->process_object_of(500);
  ASSERT_TRUE(object);

  ca::CATapDescription d;
  d.initMonoMixdownOfProcesses({*object});
  d.setUUID(ca::NSUUIDString());
  d.setPrivate(true);
  ca::AudioObjectID tap = 0;
  ASSERT_EQ(ca::AudioHardwareCreateProcessTap(&d, &tap), 0);
  // The taps entry names the tap by its UUID string, not by its object id, so the description
  // needs its UUID before this point.
  ca::CFDictionary description{{"name", "Tesk"},
                               {"uid", "agg-1"},
                               {"private", true},
                               {"tapautostart", true},
                               {"taps", ca::CFArray{ca::CFDictionary{{"uid", d.UUIDString()}, {"drift", true}}}}};
  ca::AudioObjectID aggregate = 0;
  ASSERT_EQ(ca::AudioHardwareCreateAggregateDevice(description, &aggregate), 0);
  ca::AudioObjectID twin = 0;
  EXPECT_EQ(ca::AudioHardwareCreateAggregateDevice(description, &twin), ca::kAudioHardwareIllegalOperationError)
      << "a second device with the same uid";

  Recorded r;
  ca::AudioDeviceIOProcID id = 0;
  ASSERT_EQ(ca::AudioDeviceCreateIOProcID(aggregate, &record, &r, &id), 0);
  ASSERT_EQ(ca::AudioDeviceStart(aggregate, id), 0);
  world->pump(std::chrono::milliseconds(30));
  EXPECT_EQ(r.packets.size(), 3u);

  // The process stops playing: no packets at all.
  world->set_running_output(500, false);
  // The count stays at 3 because a quiet tap skips its cycles instead of delivering zeros; packets
  // from a tap cannot serve as a clock.
  world->pump(std::chrono::milliseconds(30));
  EXPECT_EQ(r.packets.size(), 3u);

  // An excluding tap of that process hears nothing either; of nothing, everything.
  world->set_running_output(500, true);
  d.initMonoGlobalTapButExcludeProcesses({*object});
  ca::AudioObjectPropertyAddress a{ca::kAudioTapPropertyDescription, ca::kAudioObjectPropertyScopeGlobal, 0};
  // The property's value is a pointer to the description, so the address of ref and the size of a
  // pointer are passed. As ref points at d, the same variable serves again after d is changed.
  const ca::CATapDescription* ref = &d;
  ASSERT_EQ(ca::AudioObjectSetPropertyData(tap, &a, 0, nullptr, sizeof ref, &ref), 0);
  world->pump(std::chrono::milliseconds(30));
  EXPECT_EQ(r.packets.size(), 3u);
  // Only the list is emptied; the description still excludes, so an empty list now covers every
  // process and three more packets arrive.
  d.setProcesses({});
  ASSERT_EQ(ca::AudioObjectSetPropertyData(tap, &a, 0, nullptr, sizeof ref, &ref), 0);
  world->pump(std::chrono::milliseconds(30));
  EXPECT_EQ(r.packets.size(), 6u);
  // Counts the two property writes; creating the tap is not an update.
  EXPECT_EQ(world->taps().front().description_updates, 2);

  EXPECT_EQ(world->aggregates().front().uid, "agg-1");
  EXPECT_EQ(world->aggregates().front().tap_uid, d.UUIDString());
  // Teardown runs from the user to the used: the IO procedure, then the aggregate device, then the
  // tap it refers to.
  ASSERT_EQ(ca::AudioDeviceStop(aggregate, id), 0);
  ASSERT_EQ(ca::AudioDeviceDestroyIOProcID(aggregate, id), 0);
  ASSERT_EQ(ca::AudioHardwareDestroyAggregateDevice(aggregate), 0);
  ASSERT_EQ(ca::AudioHardwareDestroyProcessTap(tap), 0);
  EXPECT_TRUE(world->inventory().empty()) << world->inventory().describe();
}

namespace {
// Written by heard() on another thread while the test reads, hence the atomics. caller can be
// plain because it is set before the listener is added and not changed afterwards.
struct Heard {
  std::atomic<int> calls{0};
  std::atomic<bool> on_caller_thread{false};
  std::thread::id caller;
};
ca::OSStatus heard(ca::AudioObjectID, std::uint32_t, const ca::AudioObjectPropertyAddress*, void* client) {
  auto* h = static_cast<Heard*>(client);
  if (std::this_thread::get_id() == h->caller) h->on_caller_thread = true;
  // The count goes up after the thread check, so a test that has seen the count also sees the flag
  // that call may have set.
  ++h->calls;
  return 0;
}
}  // namespace

TEST(World, ListenersRunOnTheWorldThreadAndGoWithTheirObject) {
  ScopedWorld world;
  world->add_process(ProcessSpec{.pid = 600, .parent = 1, .path = "/apps/Call", .audio_client = true});
  auto object = *world->process_object_of(600);
  Heard h;
  h.caller = std::this_thread::get_id();
  ca::AudioObjectPropertyAddress a{ca::kAudioProcessPropertyIsRunningInput, ca::kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(ca::AudioObjectAddPropertyListener(object, &a, &heard, &h), 0);
  world->set_running_input(600, true);
  world->set_running_input(600, false);
  // Listeners run on another thread, so the count is read only after the pending ones are through.
  // Both changes count, although the second undoes the first: calls are not merged.
  world->settle_listeners();
  EXPECT_EQ(h.calls.load(), 2);
  EXPECT_FALSE(h.on_caller_thread.load());
  EXPECT_EQ(world->inventory().listeners, 1u);

  // The process ends: its object and its listeners are gone, and removing the
  // listener answers that the object no longer exists.
  world->end_process(600);
  EXPECT_EQ(world->inventory().listeners, 0u);
  EXPECT_EQ(ca::AudioObjectRemovePropertyListener(object, &a, &heard, &h), ca::kAudioHardwareBadObjectError);
  std::int32_t pid = 0;
  EXPECT_EQ(get(object, ca::kAudioProcessPropertyPID, pid), ca::kAudioHardwareBadObjectError);
}

TEST(World, ProcessesAndTheirExitWatch) {
  // The world is given 4242 as its own pid, which getpid() then answers in place of the test's
  // real one.
  ScopedWorld world(true, 4242);
  world->add_process(ProcessSpec{.pid = 700, .parent = 1, .path = "/apps/Call"});
  world->add_process(ProcessSpec{.pid = 701, .parent = 700, .path = "/apps/Hidden", .readable = false});
  EXPECT_EQ(ls::getpid(), 4242);
  // A null buffer asks for the count alone: the two processes added and the world's own. The
  // unreadable 701 is listed too.
  EXPECT_EQ(ls::proc_listallpids(nullptr, 0), 3);
  ls::proc_bsdinfo info{};
  EXPECT_EQ(ls::proc_pidinfo(700, ls::PROC_PIDTBSDINFO, 0, &info, sizeof info), 136);
  EXPECT_EQ(info.pbi_ppid, 1u);
  // An unreadable process answers 0 bytes, not -1, so a caller has to compare the result with the
  // full size, 136 for 700 above.
  EXPECT_EQ(ls::proc_pidinfo(701, ls::PROC_PIDTBSDINFO, 0, &info, sizeof info), 0);

  int kq = ls::kqueue();
  ls::KEvent change{700, ls::EVFILT_PROC, std::uint16_t(ls::EV_ADD | ls::EV_ENABLE | ls::EV_ONESHOT), ls::NOTE_EXIT,
                    0, nullptr};
  ASSERT_EQ(ls::kevent(kq, &change, 1, nullptr, 0, nullptr), 0);
  EXPECT_EQ(world->inventory().kqueues, 1u);
  world->end_process(700);
  ls::KEvent e{};
  timespec zero{0, 0};
  // With a zero timeout kevent() only polls, so the exit must already be queued when end_process()
  // returns.
  ASSERT_EQ(ls::kevent(kq, nullptr, 0, &e, 1, &zero), 1);
  EXPECT_EQ(e.ident, 700u);
  // EV_ONESHOT removed the watch along with its first event, so a second poll finds nothing.
  EXPECT_EQ(ls::kevent(kq, nullptr, 0, &e, 1, &zero), 0);
  change.ident = 700;
  // errno is cleared first so that a value left by an earlier call cannot pass for this one's
  // result.
  errno = 0;
  // Adding a watch after the end fails at once and no event follows, so a caller that comes too
  // late learns of the exit from ESRCH alone.
  EXPECT_EQ(ls::kevent(kq, &change, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, ESRCH);
  ls::close(kq);
  EXPECT_EQ(world->inventory().kqueues, 0u);

  // For this call the injected status comes out through errno with a result of -1, whereas a
  // faulted property read returns the status itself.
  world->inject({.call = Call::ProcListAllPids, .status = EPERM, .times = 1});
  errno = 0;
  EXPECT_EQ(ls::proc_listallpids(nullptr, 0), -1);
  EXPECT_EQ(errno, EPERM);
}

TEST(ThreadName, TheRecordKeepsTheFullNameAndTheSystemFifteenBytes) {
  std::string recorded;
  std::string system;
  // Runs in a thread of its own so the test runner's thread keeps its name; join() finishes the
  // writes before the strings are read.
  std::thread([&] {
    tesk::platform::set_thread_name("tesk-capture-counterpart");
    recorded = tesk::platform::thread_name();
    system = tesk::platform::system_thread_name();
  }).join();
  EXPECT_EQ(recorded, "tesk-capture-counterpart");
  // A Linux thread name has room for 16 bytes including the terminator, so 15 of the 24 characters
  // remain.
  EXPECT_EQ(system, "tesk-capture-co");
}
