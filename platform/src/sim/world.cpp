/*
 * Simulates in memory the audio hardware, microphone permission and process functions that
 * ScopedWorld installs behind the coreaudio, avfoundation and libsystem layers. All mutable state
 * lives in one State under one mutex; the setters change it and queue notices, while the backend
 * methods read and change the same maps. Time is simulated: it moves only when run_cycles runs,
 * called from pump or from the real-time pump thread, and IO procedures are called from there with
 * the mutex held. Property listeners run on a separate notifier thread with the mutex released, so
 * they may call back into the World. Each backend call that can be made to fail first asks
 * State::fault for an injected status.
 */
#include "platform/src/sim/world.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>
#include <variant>

namespace tesk::sim {

using namespace coreaudio;
namespace ls = libsystem;

// Packed interleaved floats, one frame per packet. Two channels give 4 * 2 = 8 bytes per packet
// and per frame, with 32 bits per channel.
AudioStreamBasicDescription float_format(double rate, std::uint32_t channels) {
  return AudioStreamBasicDescription{rate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                     4 * channels, 1, 4 * channels, channels, 32, 0};
}

// The same layout with signed 16-bit samples: two channels give 2 * 2 = 4 bytes per packet and per
// frame.
AudioStreamBasicDescription int16_format(double rate, std::uint32_t channels) {
  return AudioStreamBasicDescription{rate,         kAudioFormatLinearPCM,
                                     kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
                                     2 * channels, 1,
                                     2 * channels, channels,
                                     16,           0};
}

// Puts the counts on one line so that two inventories can be compared or printed as text.
std::string Inventory::describe() const {
  std::ostringstream out;
  out << "taps=" << taps << " aggregates=" << aggregates << " io_procs=" << io_procs
      << " running_io_procs=" << running_io_procs << " listeners=" << listeners << " kqueues=" << kqueues
      << " converters=" << converters;
  return out.str();
}

namespace {

// One registered IO procedure. It is called only while `started` is set, so a procedure that was
// created but not started costs nothing in a cycle.
struct IOProc {
  AudioDeviceIOProc proc;
  void* client;
  bool started = false;
};

enum class DeviceKind { Input, Output, Aggregate };

// One struct serves all three kinds. Fields that a kind has no use for keep their defaults, and a
// 0 in `stream` or `tap` means there is none.
struct Device {
  DeviceKind kind;
  std::string uid;
  std::string name;
  AudioStreamBasicDescription format{};
  bool has_input_stream = true;
  // Id of the input stream object, or 0. Output and aggregate devices keep 0, so their stream list
  // is empty whatever has_input_stream says.
  AudioObjectID stream = 0;
  std::uint32_t transport = 0;
  std::uint32_t data_source = 0;
  bool alive = true;
  // Makes the UID property succeed with a null string reference. The device keeps its real uid, so
  // find_uid still finds it.
  bool null_uid = false;
  std::optional<Tone> tone;
  // 0 chooses cycles of 10 ms, which is rate / 100 frames: 480 at 48000.
  std::uint32_t frames_per_cycle = 0;
  std::uint64_t frames = 0;  // frames played so far (keeps the tone's phase)
  // Simulated time at which the next cycle starts. run_cycles moves it on for idle devices too.
  std::chrono::nanoseconds due{0};
  // Aggregates.
  AudioObjectID tap = 0;
  std::string tap_uid;
  bool is_private = false;
  bool tap_auto_start = false;
  bool drift = false;
  std::map<AudioDeviceIOProcID, IOProc> procs;
};

// A process as specified, with the id of its audio object. The id is 0 for a process that is no
// audio client, and such a process has no object to read or listen to.
struct Process {
  ProcessSpec spec;
  AudioObjectID object = 0;
};

// The format is fixed when the tap is created; a later set_tap_format leaves it alone.
struct Tap {
  TapState state;
  AudioStreamBasicDescription format{};
};

// One registration. The same object, address, procedure and client may be registered twice, and
// then counts as two entries.
struct Listener {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerProc proc;
  void* client;
};

// Interest in the exit of one process; the pid is the key in Queue::watches.
struct Watch {
  bool one_shot;
  void* udata;
};

// A simulated kqueue: watches wait for an exit, and end_process turns them into events in `ready`,
// which kevent hands out in order.
struct Queue {
  std::map<int, Watch> watches;
  std::deque<ls::KEvent> ready;
};

// A queued property change. It carries no value, so a listener that reads the property sees its
// state at the time of the read.
struct Notice {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
};

// A property's value before it is laid out in the caller's buffer.
struct Null {};
using Value =
    std::variant<std::uint32_t, std::int32_t, double, AudioStreamBasicDescription, std::vector<AudioObjectID>, std::string, Null>;

// Bytes the value takes in a caller's buffer. Strings are passed as references, so both a string
// and a null one count as one CFStringRef, whatever the text's length. A list of three ids takes
// 12 bytes.
std::uint32_t size_of(const Value& v) {
  struct {
    std::uint32_t operator()(std::uint32_t) const { return 4; }
    std::uint32_t operator()(std::int32_t) const { return 4; }
    std::uint32_t operator()(double) const { return 8; }
    std::uint32_t operator()(const AudioStreamBasicDescription&) const { return sizeof(AudioStreamBasicDescription); }
    std::uint32_t operator()(const std::vector<AudioObjectID>& l) const { return std::uint32_t(l.size() * 4); }
    std::uint32_t operator()(const std::string&) const { return sizeof(CFStringRef); }
    std::uint32_t operator()(Null) const { return sizeof(CFStringRef); }
  } visitor;
  return std::visit(visitor, v);
}

// The selector must be equal, while a wildcard scope or element on either side matches anything. A
// listener on the wildcard scope hears a change sent with output scope; one on the global scope
// does not.
bool matches(const AudioObjectPropertyAddress& listened, const AudioObjectPropertyAddress& changed) {
  return listened.mSelector == changed.mSelector &&
         (listened.mScope == changed.mScope || listened.mScope == kAudioObjectPropertyScopeWildcard ||
          changed.mScope == kAudioObjectPropertyScopeWildcard) &&
         (listened.mElement == changed.mElement || listened.mElement == kAudioObjectPropertyElementWildcard ||
          changed.mElement == kAudioObjectPropertyElementWildcard);
}

constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector s) {
  return {s, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Plain function for the converter layer's hook, which takes a context pointer instead of an
// object; the context is the World given at installation.
OSStatus converter_hook(int stage, void* context) { return static_cast<World*>(context)->converter_fault(stage); }

}  // namespace

// Everything the World knows. The helpers here take no lock themselves: the caller must already
// hold `mutex`, which is not recursive.
struct World::State {
  mutable std::mutex mutex;
  std::condition_variable queue_cv;  // kqueue waits

  // Shared by devices, streams, processes and taps, and only ever counted up, so an id names one
  // object for the World's whole life. Starting at 100 keeps ids clear of 0, which means none, and
  // of the system object.
  AudioObjectID next_id = 100;
  AudioDeviceIOProcID next_proc = 1;
  // Far above any real descriptor, so a queue can never be mistaken for one.
  int next_kq = 0x40000000;

  std::vector<int> order;  // pids in the order the list gives them
  std::map<int, Process> processes;
  std::map<AudioObjectID, int> process_objects;  // object -> pid
  // Keeps the order of creation for the process list. Ids of ended processes stay here, and read
  // skips those that are gone from process_objects.
  std::vector<AudioObjectID> process_object_order;
  // Number of processes to add right after the next count made by proc_listallpids; 0 for none.
  int grow_after_count = 0;
  int next_extra_pid = 700000;
  std::vector<int> pid_list_buffers;  // the byte size of every listing call with a buffer
  std::vector<DeviceRun> device_runs;  // every successful device start and stop, in order

  std::map<AudioObjectID, Device> devices;
  std::vector<AudioObjectID> device_order;
  // Lets a stream id lead back to its device, whose format answers for the stream.
  std::map<AudioObjectID, AudioObjectID> streams;  // stream -> device
  std::map<AudioObjectID, Tap> taps;
  AudioObjectID default_input = 0;
  AudioObjectID default_output = 0;
  // Format given to taps created from now on.
  AudioStreamBasicDescription tap_format = float_format(48000.0, 1);

  avfoundation::AVAuthorizationStatus permission = avfoundation::AVAuthorizationStatusAuthorized;
  bool media_type_present = true;

  std::vector<Fault> faults;
  std::vector<Listener> listeners;
  std::map<int, Queue> queues;

  // The simulated clock. Both pumps advance it through run_cycles, so using them together adds
  // their durations.
  std::chrono::nanoseconds now{0};

  // The listener thread.
  std::thread notifier;
  // Has two kinds of waiter: the notifier, waiting for notices, and settle_listeners, waiting for
  // their end. That is why signals on it use notify_all; notify_one could wake the wrong one.
  std::condition_variable notice_cv;
  std::deque<Notice> notices;
  // True from the moment a notice is taken until its last listener has returned. Without it the
  // queue would look empty while listeners were still running.
  bool dispatching = false;
  bool quit = false;

  // The real-time pump.
  std::thread pump;
  std::atomic<bool> pump_on{false};

  // Returns the status of the first injected fault that fits, in order of injection, and uses up
  // one of its turns. A fault with `times` 2 fires twice and is then erased; one with `times` 0
  // stays until clear_faults. The status is copied first because erasing destroys the entry.
  std::optional<std::int32_t> fault(Call call, AudioObjectID object, AudioObjectPropertySelector selector) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->call != call) continue;
      if (it->object != kAnyObject && it->object != object) continue;
      if (it->selector != kAnySelector && it->selector != selector) continue;
      std::int32_t status = it->status;
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      return status;
    }
    return std::nullopt;
  }

  // Only queues the change. The notifier calls the listeners later, so a setter returns before
  // they have run; settle_listeners waits for them.
  void notify(AudioObjectID object, AudioObjectPropertyAddress address) {
    notices.push_back({object, address});
    notice_cv.notify_all();
  }

  Device* device(AudioObjectID id) {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
  }

  // Looks in order of creation, so the earliest device wins if two share a uid.
  std::optional<AudioObjectID> find_uid(const std::string& uid) const {
    for (auto id : device_order) {
      auto it = devices.find(id);
      if (it != devices.end() && it->second.uid == uid) return id;
    }
    return std::nullopt;
  }

  // A property's value, or the status that refuses it.
  std::variant<Value, OSStatus> read(AudioObjectID object, const AudioObjectPropertyAddress& a, std::uint32_t qsize,
                                     const void* qualifier) {
    // The id decides first which kind of object answers, and only then the selector. An id of no
    // known object gives a bad-object status, a known object without that property gives an
    // unknown-property status. Successful results are wrapped in Value so that an integer value
    // cannot be taken for a status.
    const auto s = a.mSelector;
    if (object == kAudioObjectSystemObject) {
      if (s == kAudioHardwarePropertyDefaultInputDevice) return Value{default_input};
      if (s == kAudioHardwarePropertyDefaultOutputDevice) return Value{default_output};
      if (s == kAudioHardwarePropertyDevices) {
        std::vector<AudioObjectID> ids;
        for (auto id : device_order)
          if (devices.contains(id)) ids.push_back(id);
        return Value{ids};
      }
      if (s == kAudioHardwarePropertyProcessObjectList) {
        std::vector<AudioObjectID> ids;
        for (auto id : process_object_order)
          if (process_objects.contains(id)) ids.push_back(id);
        return Value{ids};
      }
      if (s == kAudioHardwarePropertyTranslateUIDToDevice) {
        // The qualifier holds a string reference, not characters, and so must have exactly the
        // size of one.
        if (qsize != sizeof(CFStringRef) || qualifier == nullptr) return kAudioHardwareBadPropertySizeError;
        CFStringRef uid = nullptr;
        std::memcpy(&uid, qualifier, sizeof uid);
        if (uid == nullptr) return kAudioHardwareIllegalOperationError;
        // An unknown uid is no error: the call succeeds with device 0.
        return Value{find_uid(uid->text).value_or(0)};
      }
      return kAudioHardwareUnknownPropertyError;
    }
    if (Device* d = device(object)) {
      if (s == kAudioDevicePropertyDeviceUID) return d->null_uid ? Value{Null{}} : Value{d->uid};
      if (s == kAudioDevicePropertyDeviceIsAlive) return Value{std::uint32_t(d->alive ? 1 : 0)};
      if (s == kAudioDevicePropertyTransportType) return Value{d->transport};
      if (s == kAudioDevicePropertyDataSource) return Value{d->data_source};
      if (s == kAudioDevicePropertyNominalSampleRate) return Value{d->format.mSampleRate};
      if (s == kAudioDevicePropertyStreams) {
        std::vector<AudioObjectID> ids;
        // Output scope gives an empty list, which is how a caller sees that a device has no output
        // streams here.
        bool input = a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeGlobal;
        if (input && d->has_input_stream && d->stream != 0) ids.push_back(d->stream);
        return Value{ids};
      }
      return kAudioHardwareUnknownPropertyError;
    }
    if (auto st = streams.find(object); st != streams.end()) {
      Device* d = device(st->second);
      if (d == nullptr) return kAudioHardwareBadObjectError;
      if (s == kAudioStreamPropertyVirtualFormat) return Value{d->format};
      return kAudioHardwareUnknownPropertyError;
    }
    if (auto po = process_objects.find(object); po != process_objects.end()) {
      // `at` relies on process_objects and processes being changed together: an object is mapped
      // only while its process is present.
      const Process& p = processes.at(po->second);
      if (s == kAudioProcessPropertyPID) return Value{std::int32_t(p.spec.pid)};
      if (s == kAudioProcessPropertyIsRunningInput) return Value{std::uint32_t(p.spec.running_input ? 1 : 0)};
      if (s == kAudioProcessPropertyIsRunningOutput) return Value{std::uint32_t(p.spec.running_output ? 1 : 0)};
      return kAudioHardwareUnknownPropertyError;
    }
    if (auto t = taps.find(object); t != taps.end()) {
      if (s == kAudioTapPropertyFormat) return Value{t->second.format};
      if (s == kAudioTapPropertyUID) return Value{t->second.state.uuid};
      return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareBadObjectError;
  }

  // The sources a tap hears now, each with its tone.
  std::vector<Tone> heard_by(const Tap& tap) const {
    // MonoMixdown takes the listed processes, and any other mode takes all but the listed ones.
    // With A and B playing and only A listed, the first hears A and the second hears B. A process
    // counts only if it has an audio object, is running output and has a tone.
    std::vector<Tone> tones;
    const auto& listed = tap.state.processes;
    for (const auto& [pid, p] : processes) {
      if (p.object == 0 || !p.spec.running_output || !p.spec.output) continue;
      bool in_list = std::find(listed.begin(), listed.end(), p.object) != listed.end();
      bool covered = tap.state.mode == CATapDescription::Mode::MonoMixdown ? in_list : !in_list;
      if (covered) tones.push_back(*p.spec.output);
    }
    return tones;
  }

  // Calls the started procedures of one device with the same data. Null data sends a list of zero
  // buffers. The mutex is held throughout, so a procedure must not call back into this World: it
  // would wait for a lock its own thread holds. The buffer is valid only during the call.
  void call_procs(AudioObjectID id, Device& d, const std::vector<float>* data, std::uint32_t channels) {
    AudioBufferList list{};
    if (data != nullptr) {
      list.mNumberBuffers = 1;
      list.mBuffers[0].mNumberChannels = channels;
      list.mBuffers[0].mDataByteSize = std::uint32_t(data->size() * 4);
      list.mBuffers[0].mData = const_cast<float*>(data->data());
    }
    // The sample time counts frames played by this device, while the host time is the simulated
    // clock at the start of the current step. Two cycles within one step therefore carry the same
    // host time.
    AudioTimeStamp stamp{double(d.frames), std::uint64_t(now.count())};
    for (auto& [pid, proc] : d.procs)
      if (proc.started) proc.proc(id, &stamp, &list, &stamp, nullptr, &stamp, proc.client);
  }

  // One IO cycle of one device, if its time has come.
  void cycle(AudioObjectID id, Device& d) {
    // Makes and delivers one block of audio. On each early return `frames` stays as it is, so a
    // tone goes on from the phase where it stopped once delivery resumes.
    bool any_started = std::any_of(d.procs.begin(), d.procs.end(), [](auto& p) { return p.second.started; });
    if (!any_started || !d.alive) return;
    double rate = d.format.mSampleRate;
    // Written as a negated test so that a NaN rate is refused along with zero and negative ones.
    if (!(rate > 0.0) || !std::isfinite(rate)) return;
    std::uint32_t frames = d.frames_per_cycle != 0 ? d.frames_per_cycle : std::uint32_t(std::lround(rate / 100.0));
    std::uint32_t channels = std::max<std::uint32_t>(1, d.format.mChannelsPerFrame);
    std::vector<Tone> tones;
    if (d.kind == DeviceKind::Aggregate) {
      // An aggregate refers to its tap by id, so destroying the tap first is harmless: the lookup
      // fails and the device falls silent.
      auto t = taps.find(d.tap);
      if (t == taps.end()) return;
      tones = heard_by(t->second);
      if (tones.empty()) return;  // a silent tap delivers no packets
      channels = std::max<std::uint32_t>(1, t->second.format.mChannelsPerFrame);
    } else {
      if (!d.tone) return;
      tones.push_back(*d.tone);
    }
    std::vector<float> data(std::size_t(frames) * channels);
    for (std::uint32_t f = 0; f < frames; ++f) {
      // Counting from the device's total keeps the sine continuous across blocks: with 480 frames
      // a cycle, the second block starts at n = 480.
      double n = double(d.frames + f);
      double v = 0.0;
      for (const Tone& tone : tones) v += tone.amplitude * std::sin(2.0 * std::numbers::pi * tone.frequency * n / rate);
      // The first channel carries the sum of the tones and the others its negative. A stereo block
      // averaged to mono thus cancels to silence, while reading a single channel gives the full
      // tone.
      for (std::uint32_t c = 0; c < channels; ++c) data[std::size_t(f) * channels + c] = float(c == 0 ? v : -v);
    }
    call_procs(id, d, &data, channels);
    d.frames += frames;
  }

  // Advances the clock by `duration`, running devices side by side in short steps instead of one
  // after another for the whole time.
  void run_cycles(std::chrono::nanoseconds duration) {
    auto until = now + duration;
    // 10 ms steps; each device runs the cycles whose start falls in the step.
    while (now < until) {
      // The last step is cut to what remains: 25 ms runs as 10, 10 and 5.
      auto step = std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(10), until - now);
      auto end = now + step;
      for (auto id : device_order) {
        Device* d = device(id);
        if (d == nullptr) continue;
        double rate = d->format.mSampleRate;
        // Must agree with the frame count in cycle, since the period worked out from it is the
        // time those frames take to play.
        std::uint32_t frames = d->frames_per_cycle != 0 ? d->frames_per_cycle
                                                        : std::uint32_t(std::lround(rate > 0 ? rate / 100.0 : 0.0));
        // The 10 ms fallback keeps the period above zero for a device without a usable rate; with
        // a zero period the loop below would not end.
        auto period = (rate > 0 && frames > 0)
                          ? std::chrono::nanoseconds(std::int64_t(double(frames) / rate * 1e9))
                          : std::chrono::nanoseconds(std::chrono::milliseconds(10));
        // Drops time that a device has missed, so it does not catch up with a burst of cycles.
        if (d->due < now) d->due = now;
        // `due` carries over between steps. With 256 frames at 48000 the period is about 5.33 ms:
        // the first step runs the cycles at 0 and 5.33, the second those at 10.67 and 16.
        while (d->due < end) {
          cycle(id, *d);
          d->due += period;
        }
      }
      now = end;
    }
  }
};

World::World(int self_pid, std::string self_path) : state_(std::make_unique<State>()), self_pid_(self_pid) {
  // The own process is added before the notifier thread starts. Any notice this queues is kept
  // until the thread looks, since its wait tests the queue first.
  add_process(ProcessSpec{self_pid, 1, std::move(self_path), false, false, false, std::nullopt, true});
  State* s = state_.get();
  s->notifier = std::thread([s] {
    std::unique_lock lock(s->mutex);
    for (;;) {
      s->notice_cv.wait(lock, [s] { return s->quit || !s->notices.empty(); });
      // Quits only once the queue is empty, so notices still pending at destruction are delivered
      // first. Clients of registered listeners must therefore stay valid until the destructor
      // returns.
      if (s->notices.empty() && s->quit) return;
      Notice n = s->notices.front();
      s->notices.pop_front();
      s->dispatching = true;
      // Listeners are copied out because the list may change whenever the mutex is released below,
      // which would invalidate iterators into it.
      std::vector<Listener> due;
      for (const Listener& l : s->listeners)
        if (l.object == n.object && matches(l.address, n.address)) due.push_back(l);
      for (const Listener& l : due) {
        // Still registered? A removed listener may get at most a call that
        // was already under way, as on the real system.
        bool still = std::any_of(s->listeners.begin(), s->listeners.end(), [&](const Listener& x) {
          return x.object == l.object && x.proc == l.proc && x.client == l.client &&
                 x.address.mSelector == l.address.mSelector;
        });
        if (!still) continue;
        // Released for the call so that the listener can read properties and add or remove
        // listeners without blocking on itself.
        lock.unlock();
        l.proc(n.object, 1, &n.address, l.client);
        lock.lock();
      }
      s->dispatching = false;
      // Wakes settle_listeners, which waits on this same condition.
      s->notice_cv.notify_all();
    }
  });
}

World::~World() {
  // Done before taking the mutex: the pump thread needs that mutex to finish its cycle, so joining
  // it with the lock held could wait forever.
  stop_real_time_pump();
  {
    std::lock_guard lock(state_->mutex);
    state_->quit = true;
    state_->notice_cv.notify_all();
  }
  // Joined outside the lock for the same reason. A listener must not destroy the World, as the
  // notifier would then be joining itself.
  state_->notifier.join();
}

// ---- processes --------------------------------------------------------------

void World::add_process(ProcessSpec spec) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  // Read before the spec is moved from below.
  int pid = spec.pid;
  if (auto old = s.processes.find(pid); old != s.processes.end()) {
    // The pid is reused: the old process's object goes with it.
    if (old->second.object != 0) {
      AudioObjectID object = old->second.object;
      s.process_objects.erase(object);
      std::erase_if(s.listeners, [&](const Listener& l) { return l.object == object; });
    }
  } else {
    // Only a new pid is appended. A reused one keeps its place, so the pid list holds it once.
    s.order.push_back(pid);
  }
  Process p{std::move(spec), 0};
  if (p.spec.audio_client) {
    p.object = s.next_id++;
    s.process_objects[p.object] = pid;
    s.process_object_order.push_back(p.object);
    s.notify(kAudioObjectSystemObject, global(kAudioHardwarePropertyProcessObjectList));
  }
  s.processes[pid] = std::move(p);
}

// Ends a process in all three views: its audio object, the pid list, and the queues watching it.
// An unknown pid is ignored.
void World::end_process(int pid) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  auto it = s.processes.find(pid);
  if (it == s.processes.end()) return;
  if (it->second.object != 0) {
    AudioObjectID object = it->second.object;
    s.process_objects.erase(object);
    // Listeners on a vanished object are gone with it.
    std::erase_if(s.listeners, [&](const Listener& l) { return l.object == object; });
    s.notify(kAudioObjectSystemObject, global(kAudioHardwarePropertyProcessObjectList));
  }
  s.processes.erase(it);
  std::erase(s.order, pid);
  for (auto& [fd, q] : s.queues) {
    auto w = q.watches.find(pid);
    if (w == q.watches.end()) continue;
    ls::KEvent e{};
    e.ident = std::uintptr_t(pid);
    e.filter = ls::EVFILT_PROC;
    e.flags = w->second.one_shot ? ls::EV_ONESHOT : 0;
    // The event carries the udata given at registration, so the waiter can tell which of its
    // watches fired.
    e.fflags = ls::NOTE_EXIT;
    e.udata = w->second.udata;
    q.ready.push_back(e);
    // The watch goes whether one-shot or not, because this process cannot exit a second time.
    q.watches.erase(w);
  }
  s.queue_cv.notify_all();
}

// Setting the value it already has queues no notice. A process without an audio object changes
// silently, having no object to listen to.
void World::set_running_input(int pid, bool running) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->processes.find(pid);
  if (it == state_->processes.end()) return;
  if (it->second.spec.running_input == running) return;
  it->second.spec.running_input = running;
  if (it->second.object != 0) state_->notify(it->second.object, global(kAudioProcessPropertyIsRunningInput));
}

void World::set_running_output(int pid, bool running) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->processes.find(pid);
  if (it == state_->processes.end()) return;
  if (it->second.spec.running_output == running) return;
  it->second.spec.running_output = running;
  if (it->second.object != 0) state_->notify(it->second.object, global(kAudioProcessPropertyIsRunningOutput));
}

// Takes effect at the next IO cycle of a tap that covers the process, and is heard only while the
// process is running output. No notice is queued.
void World::set_output(int pid, std::optional<Tone> tone) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->processes.find(pid);
  if (it != state_->processes.end()) it->second.spec.output = tone;
}

// Gives nothing both for an unknown pid and for a process that is no audio client.
std::optional<AudioObjectID> World::process_object_of(int pid) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->processes.find(pid);
  if (it == state_->processes.end() || it->second.object == 0) return std::nullopt;
  return it->second.object;
}

void World::grow_pid_list_after_count(int extra) {
  std::lock_guard lock(state_->mutex);
  state_->grow_after_count = extra;
}

std::vector<DeviceRun> World::device_runs() const {
  std::lock_guard lock(state_->mutex);
  return state_->device_runs;
}

std::vector<int> World::pid_list_buffers() const {
  std::lock_guard lock(state_->mutex);
  return state_->pid_list_buffers;
}

// ---- devices ----------------------------------------------------------------

namespace {
// A full format in the spec overrides its rate and channel count. Only input devices get a stream
// and a tone; for an output device both are dropped, so cycle has nothing to play on it.
Device device_from(const DeviceSpec& spec, DeviceKind kind) {
  Device d;
  d.kind = kind;
  d.uid = spec.uid;
  d.name = spec.uid;
  d.format = spec.format.value_or(float_format(spec.rate, spec.channels));
  d.has_input_stream = kind == DeviceKind::Input && spec.has_input_stream;
  d.transport = spec.transport;
  d.data_source = spec.data_source;
  d.tone = kind == DeviceKind::Input ? spec.tone : std::nullopt;
  d.frames_per_cycle = spec.frames_per_cycle;
  return d;
}
}  // namespace

AudioObjectID World::add_input_device(DeviceSpec spec) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  AudioObjectID id = s.next_id++;
  Device d = device_from(spec, DeviceKind::Input);
  if (d.has_input_stream) {
    // The stream takes its own id after the device's and must be entered in `streams`, or reads of
    // its format would find no object.
    d.stream = s.next_id++;
    s.streams[d.stream] = id;
  }
  d.due = s.now;
  s.devices[id] = std::move(d);
  s.device_order.push_back(id);
  s.notify(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices));
  return id;
}

AudioObjectID World::add_output_device(DeviceSpec spec) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  AudioObjectID id = s.next_id++;
  Device d = device_from(spec, DeviceKind::Output);
  d.due = s.now;
  s.devices[id] = std::move(d);
  s.device_order.push_back(id);
  s.notify(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices));
  return id;
}

// Unknown ids are ignored. The device's IO procedures disappear with it, running or not, and as
// cycles hold the same mutex none of them is under way at that point.
void World::remove_device(AudioObjectID device) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  auto it = s.devices.find(device);
  if (it == s.devices.end()) return;
  if (it->second.stream != 0) s.streams.erase(it->second.stream);
  s.devices.erase(it);
  std::erase(s.device_order, device);
  std::erase_if(s.listeners, [&](const Listener& l) { return l.object == device; });
  // A default that pointed at the device falls back to 0, meaning none; no other device is chosen
  // in its place. The default's notice is queued before that of the device list.
  if (s.default_input == device) {
    s.default_input = 0;
    s.notify(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultInputDevice));
  }
  if (s.default_output == device) {
    s.default_output = 0;
    s.notify(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultOutputDevice));
  }
  s.notify(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices));
}

// Queues a notice even if the value is unchanged. A dead device refuses device_start and runs no
// cycles, but its procedures stay marked as started, so audio resumes if it comes alive again.
void World::set_alive(AudioObjectID device, bool alive) {
  std::lock_guard lock(state_->mutex);
  if (Device* d = state_->device(device)) {
    d->alive = alive;
    state_->notify(device, global(kAudioDevicePropertyDeviceIsAlive));
  }
}

// The id is stored without a check, so 0 or an id of no device can be set to see how a caller
// copes. The notice is sent even for the same id.
void World::set_default_input(AudioObjectID device) {
  std::lock_guard lock(state_->mutex);
  state_->default_input = device;
  state_->notify(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultInputDevice));
}

void World::set_default_output(AudioObjectID device) {
  std::lock_guard lock(state_->mutex);
  state_->default_output = device;
  state_->notify(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultOutputDevice));
}

void World::set_data_source(AudioObjectID device, std::uint32_t source) {
  std::lock_guard lock(state_->mutex);
  if (Device* d = state_->device(device)) {
    d->data_source = source;
    // Sent with output scope, so a listener must have registered for that scope or for the
    // wildcard.
    state_->notify(device, {kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput, 0});
  }
}

void World::set_device_tone(AudioObjectID device, std::optional<Tone> tone) {
  std::lock_guard lock(state_->mutex);
  if (Device* d = state_->device(device)) d->tone = tone;
}

void World::set_null_uid(AudioObjectID device, bool null_uid) {
  std::lock_guard lock(state_->mutex);
  if (Device* d = state_->device(device)) d->null_uid = null_uid;
}

void World::set_tap_format(AudioStreamBasicDescription format) {
  std::lock_guard lock(state_->mutex);
  state_->tap_format = format;
}

void World::set_authorization_status(avfoundation::AVAuthorizationStatus status) {
  std::lock_guard lock(state_->mutex);
  state_->permission = status;
}

void World::set_audio_media_type_present(bool present) {
  std::lock_guard lock(state_->mutex);
  state_->media_type_present = present;
}

// Faults add up and are tried in this order, so an earlier broad one hides a later specific one
// until it is used up.
void World::inject(Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back(fault);
}

void World::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

// ---- audio ------------------------------------------------------------------

void World::pump(std::chrono::nanoseconds duration) {
  std::lock_guard lock(state_->mutex);
  state_->run_cycles(duration);
}

void World::start_real_time_pump() {
  // The exchange makes a second start do nothing, so a running thread object is not assigned over,
  // which would end the program.
  if (state_->pump_on.exchange(true)) return;
  State* s = state_.get();
  s->pump = std::thread([s] {
    auto next = std::chrono::steady_clock::now();
    while (s->pump_on.load()) {
      next += std::chrono::milliseconds(10);
      // Sleeps until a fixed point instead of for a fixed time, so delays do not add up: after a
      // late wake-up the next steps follow at once until real time is reached.
      std::this_thread::sleep_until(next);
      std::lock_guard lock(s->mutex);
      s->run_cycles(std::chrono::milliseconds(10));
    }
  });
}

// Returns after the pump's last cycle. It must not be called from an IO procedure on the pump
// thread, which would be joining itself.
void World::stop_real_time_pump() {
  if (!state_->pump_on.exchange(false)) return;
  if (state_->pump.joinable()) state_->pump.join();
}

// Hands the given samples to the started procedures at once, without moving the clock or the
// device's frame count. It ignores `alive`, rate and tone.
void World::deliver(AudioObjectID device, const std::vector<float>& interleaved, std::uint32_t channels) {
  std::lock_guard lock(state_->mutex);
  if (Device* d = state_->device(device)) state_->call_procs(device, *d, &interleaved, channels);
}

// Calls the started procedures with an empty buffer list, to exercise their handling of a cycle
// without data.
void World::deliver_no_buffers(AudioObjectID device) {
  std::lock_guard lock(state_->mutex);
  if (Device* d = state_->device(device)) state_->call_procs(device, *d, nullptr, 0);
}

// ---- observation ------------------------------------------------------------

Inventory World::inventory() const {
  std::lock_guard lock(state_->mutex);
  const State& s = *state_;
  Inventory inv;
  inv.taps = s.taps.size();
  for (const auto& [id, d] : s.devices) {
    if (d.kind == DeviceKind::Aggregate) ++inv.aggregates;
    inv.io_procs += d.procs.size();
    for (const auto& [pid, p] : d.procs)
      if (p.started) ++inv.running_io_procs;
  }
  inv.listeners = s.listeners.size();
  inv.kqueues = s.queues.size();
  // Unlike the other counts, this one comes from outside the World's state.
  inv.converters = live_converters();
  return inv;
}

std::vector<TapState> World::taps() const {
  std::lock_guard lock(state_->mutex);
  std::vector<TapState> out;
  for (const auto& [id, t] : state_->taps) out.push_back(t.state);
  return out;
}

std::vector<AggregateState> World::aggregates() const {
  std::lock_guard lock(state_->mutex);
  std::vector<AggregateState> out;
  // Walks device_order to give them in order of creation.
  for (auto id : state_->device_order) {
    auto it = state_->devices.find(id);
    if (it == state_->devices.end() || it->second.kind != DeviceKind::Aggregate) continue;
    const Device& d = it->second;
    out.push_back(AggregateState{id, d.name, d.uid, d.is_private, d.tap_auto_start, d.tap_uid, d.drift, 0});
  }
  return out;
}

bool World::device_running(AudioObjectID device) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->devices.find(device);
  if (it == state_->devices.end()) return false;
  return std::any_of(it->second.procs.begin(), it->second.procs.end(), [](auto& p) { return p.second.started; });
}

// One entry per registration, so an object listened to twice appears twice; sorting makes the
// result independent of registration order.
std::vector<AudioObjectID> World::listened(AudioObjectPropertySelector selector) const {
  std::lock_guard lock(state_->mutex);
  std::vector<AudioObjectID> out;
  for (const Listener& l : state_->listeners)
    if (l.address.mSelector == selector) out.push_back(l.object);
  std::sort(out.begin(), out.end());
  return out;
}

// Waits until the queue is empty and no listener is running. It must not be called from a
// listener: `dispatching` stays set until that listener returns, so the wait would not end.
void World::settle_listeners() {
  std::unique_lock lock(state_->mutex);
  state_->notice_cv.wait(lock, [this] { return state_->notices.empty() && !state_->dispatching; });
}

// ---- the audio backend ------------------------------------------------------

OSStatus World::has_property(AudioObjectID object, const AudioObjectPropertyAddress& address, bool* has) {
  std::lock_guard lock(state_->mutex);
  // Tries a read without a qualifier and takes success to mean that the property exists. Only an
  // unknown object is an error; an unknown property is a successful answer of false. Injected
  // faults are not consulted.
  auto v = state_->read(object, address, 0, nullptr);
  if (auto* status = std::get_if<OSStatus>(&v)) {
    if (*status == kAudioHardwareBadObjectError) return *status;
    // The translation needs its qualifier; it exists all the same.
    *has = address.mSelector == kAudioHardwarePropertyTranslateUIDToDevice && object == kAudioObjectSystemObject;
    return 0;
  }
  *has = true;
  return 0;
}

// Reads the value as get_property_data does, but the two calls lock separately, so a list may have
// grown or shrunk by the time its data is fetched.
OSStatus World::get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       std::uint32_t qsize, const void* qualifier, std::uint32_t* out_size) {
  std::lock_guard lock(state_->mutex);
  if (auto f = state_->fault(Call::GetPropertyDataSize, object, address.mSelector)) return *f;
  auto v = state_->read(object, address, qsize, qualifier);
  if (auto* status = std::get_if<OSStatus>(&v)) return *status;
  *out_size = size_of(std::get<Value>(v));
  return 0;
}

OSStatus World::get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  std::uint32_t qsize, const void* qualifier, std::uint32_t* io_size, void* out) {
  std::lock_guard lock(state_->mutex);
  if (auto f = state_->fault(Call::GetPropertyData, object, address.mSelector)) return *f;
  auto v = state_->read(object, address, qsize, qualifier);
  if (auto* status = std::get_if<OSStatus>(&v)) return *status;
  Value& value = std::get<Value>(v);
  if (auto* list = std::get_if<std::vector<AudioObjectID>>(&value)) {
    // A list is cut to the whole ids that fit, without an error: with three ids and room for 10
    // bytes, two are copied and the size becomes 8. Other values need their full size.
    std::size_t n = std::min<std::size_t>(list->size(), *io_size / 4);
    std::memcpy(out, list->data(), n * 4);
    *io_size = std::uint32_t(n * 4);
    return 0;
  }
  std::uint32_t need = size_of(value);
  if (*io_size < need) return kAudioHardwareBadPropertySizeError;
  *io_size = need;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Creates a string for each read and does not release it here, so the reference passes
          // to the caller.
          CFStringRef ref = CFStringCreate(x);
          std::memcpy(out, &ref, sizeof ref);
        } else if constexpr (std::is_same_v<T, Null>) {
          CFStringRef ref = nullptr;
          std::memcpy(out, &ref, sizeof ref);
        } else if constexpr (!std::is_same_v<T, std::vector<AudioObjectID>>) {
          // The excluded list type has already been handled above; the test keeps this raw copy
          // from being compiled for a vector.
          std::memcpy(out, &x, sizeof x);
        }
      },
      value);
  return 0;
}

// Two things can be written: a tap's description and a device's data source. Known objects refuse
// other selectors as unknown properties, and unknown ids are bad objects.
OSStatus World::set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t,
                                  const void*, std::uint32_t size, const void* data) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (auto f = s.fault(Call::SetPropertyData, object, address.mSelector)) return *f;
  if (auto t = s.taps.find(object); t != s.taps.end()) {
    if (address.mSelector != kAudioTapPropertyDescription) return kAudioHardwareUnknownPropertyError;
    if (size != sizeof(const CATapDescription*)) return kAudioHardwareBadPropertySizeError;
    const CATapDescription* description = nullptr;
    // `data` points to a pointer to the description, hence the size check above and the copy of a
    // pointer here.
    std::memcpy(&description, data, sizeof description);
    if (description == nullptr) return kAudioHardwareIllegalOperationError;
    // Only mode, processes and mute behaviour are taken over. The tap keeps its UUID, privacy and
    // format, so an aggregate built on it stays valid, and its next cycle already uses the new
    // list.
    t->second.state.mode = description->mode();
    t->second.state.processes = description->processes();
    t->second.state.mute = description->muteBehavior();
    ++t->second.state.description_updates;
    s.notify(object, global(kAudioTapPropertyDescription));
    return 0;
  }
  if (Device* d = s.device(object)) {
    if (address.mSelector == kAudioDevicePropertyDataSource && size == 4) {
      std::memcpy(&d->data_source, data, 4);
      // Uses the caller's own address, so the scope written to decides which listeners hear of it.
      s.notify(object, address);
      return 0;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (object == kAudioObjectSystemObject || s.process_objects.contains(object) || s.streams.contains(object))
    return kAudioHardwareUnknownPropertyError;
  return kAudioHardwareBadObjectError;
}

OSStatus World::add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      AudioObjectPropertyListenerProc proc, void* client) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (auto f = s.fault(Call::AddPropertyListener, object, address.mSelector)) return *f;
  bool exists = object == kAudioObjectSystemObject || s.devices.contains(object) || s.streams.contains(object) ||
                s.process_objects.contains(object) || s.taps.contains(object);
  if (!exists) return kAudioHardwareBadObjectError;
  // Duplicates are kept: registering twice gives two calls per change and needs two removals.
  s.listeners.push_back(Listener{object, address, proc, client});
  return 0;
}

OSStatus World::remove_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         AudioObjectPropertyListenerProc proc, void* client) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (auto f = s.fault(Call::RemovePropertyListener, object, address.mSelector)) return *f;
  bool exists = object == kAudioObjectSystemObject || s.devices.contains(object) || s.streams.contains(object) ||
                s.process_objects.contains(object) || s.taps.contains(object);
  if (!exists) return kAudioHardwareBadObjectError;
  // The address must be the one registered, field by field; a wildcard here matches only a
  // registered wildcard. One entry is removed per call.
  auto it = std::find_if(s.listeners.begin(), s.listeners.end(), [&](const Listener& l) {
    return l.object == object && l.proc == proc && l.client == client && l.address.mSelector == address.mSelector &&
           l.address.mScope == address.mScope && l.address.mElement == address.mElement;
  });
  if (it == s.listeners.end()) return kAudioHardwareIllegalOperationError;
  s.listeners.erase(it);
  return 0;
}

OSStatus World::create_process_tap(const CATapDescription& description, AudioObjectID* out) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (auto f = s.fault(Call::CreateProcessTap, kAnyObject, kAnySelector)) return *f;
  // A tap is found by its UUID when an aggregate is built, so it must have one, and no other live
  // tap may share it.
  if (!description.initialised() || description.UUIDString().empty()) return kAudioHardwareIllegalOperationError;
  for (const auto& [id, t] : s.taps)
    if (t.state.uuid == description.UUIDString()) return kAudioHardwareIllegalOperationError;
  AudioObjectID id = s.next_id++;
  Tap tap;
  tap.state = TapState{id,
                       description.UUIDString(),
                       description.mode(),
                       description.processes(),
                       description.isPrivate(),
                       description.muteBehavior(),
                       0};
  tap.format = s.tap_format;
  s.taps[id] = std::move(tap);
  *out = id;
  return 0;
}

OSStatus World::destroy_process_tap(AudioObjectID tap) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  // An injected failure returns before anything is erased, so the tap still exists and still
  // counts in the inventory.
  if (auto f = s.fault(Call::DestroyProcessTap, tap, kAnySelector)) return *f;
  if (s.taps.erase(tap) == 0) return kAudioHardwareBadObjectError;
  std::erase_if(s.listeners, [&](const Listener& l) { return l.object == tap; });
  return 0;
}

// Checks everything while filling a local Device and stores it only at the end, so a refused
// description leaves no half-made device behind.
OSStatus World::create_aggregate_device(const CFDictionary& description, AudioObjectID* out) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (auto f = s.fault(Call::CreateAggregateDevice, kAnyObject, kAnySelector)) return *f;
  const CFValue* uid = CFDictionaryGetValue(description, "uid");
  if (uid == nullptr || uid->text() == nullptr || uid->text()->empty()) return kAudioHardwareIllegalOperationError;
  // The uid must be free among all devices, not just aggregates.
  if (s.find_uid(*uid->text())) return kAudioHardwareIllegalOperationError;
  Device d;
  d.kind = DeviceKind::Aggregate;
  d.uid = *uid->text();
  if (const CFValue* name = CFDictionaryGetValue(description, "name"); name != nullptr && name->text() != nullptr)
    d.name = *name->text();
  if (const CFValue* p = CFDictionaryGetValue(description, "private"); p != nullptr && p->flag() != nullptr)
    d.is_private = *p->flag();
  if (const CFValue* a = CFDictionaryGetValue(description, "tapautostart"); a != nullptr && a->flag() != nullptr)
    d.tap_auto_start = *a->flag();
  const CFValue* taps = CFDictionaryGetValue(description, "taps");
  if (taps != nullptr) {
    // A missing "taps" entry is allowed: the device keeps tap 0, which no tap has, and so delivers
    // nothing. One that is present must be an array of dictionaries naming existing taps.
    if (taps->array() == nullptr) return kAudioHardwareIllegalOperationError;
    for (const CFValue& entry : *taps->array()) {
      const CFDictionary* e = entry.dictionary();
      if (e == nullptr) return kAudioHardwareIllegalOperationError;
      const CFValue* tap_uid = CFDictionaryGetValue(*e, "uid");
      if (tap_uid == nullptr || tap_uid->text() == nullptr) return kAudioHardwareIllegalOperationError;
      auto found = std::find_if(s.taps.begin(), s.taps.end(),
                                [&](const auto& t) { return t.second.state.uuid == *tap_uid->text(); });
      if (found == s.taps.end()) return kAudioHardwareBadObjectError;
      d.tap = found->first;
      d.tap_uid = *tap_uid->text();
      // The device runs at the tap's rate, which cycle and run_cycles take from the device's
      // format.
      d.format = found->second.format;
      if (const CFValue* drift = CFDictionaryGetValue(*e, "drift"); drift != nullptr && drift->flag() != nullptr)
        d.drift = *drift->flag();
    }
  }
  d.transport = kAudioDeviceTransportTypeAggregate;
  d.due = s.now;
  AudioObjectID id = s.next_id++;
  s.devices[id] = std::move(d);
  s.device_order.push_back(id);
  *out = id;
  return 0;
}

OSStatus World::destroy_aggregate_device(AudioObjectID device) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (auto f = s.fault(Call::DestroyAggregateDevice, device, kAnySelector)) return *f;
  auto it = s.devices.find(device);
  // Input and output devices are refused here as bad objects; they go through remove_device.
  if (it == s.devices.end() || it->second.kind != DeviceKind::Aggregate) return kAudioHardwareBadObjectError;
  s.devices.erase(it);
  std::erase(s.device_order, device);
  std::erase_if(s.listeners, [&](const Listener& l) { return l.object == device; });
  return 0;
}

OSStatus World::create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void* client,
                                  AudioDeviceIOProcID* out) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (auto f = s.fault(Call::CreateIOProcID, device, kAnySelector)) return *f;
  Device* d = s.device(device);
  if (d == nullptr) return kAudioHardwareBadDeviceError;
  // Procedure ids count up across all devices, so an id from one device does not match a procedure
  // on another. The new procedure does not run until device_start.
  AudioDeviceIOProcID id = s.next_proc++;
  d->procs[id] = IOProc{proc, client, false};
  *out = id;
  return 0;
}

OSStatus World::destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (auto f = s.fault(Call::DestroyIOProcID, device, kAnySelector)) return *f;
  Device* d = s.device(device);
  if (d == nullptr) return kAudioHardwareBadDeviceError;
  // Erases a procedure even if it is started. Since cycles hold the mutex, it is neither running
  // nor called again once this returns.
  if (d->procs.erase(id) == 0) return kAudioHardwareIllegalOperationError;
  return 0;
}

OSStatus World::device_start(AudioObjectID device, AudioDeviceIOProcID id) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (auto f = s.fault(Call::DeviceStart, device, kAnySelector)) return *f;
  Device* d = s.device(device);
  if (d == nullptr || !d->alive) return kAudioHardwareBadDeviceError;
  auto it = d->procs.find(id);
  if (it == d->procs.end()) return kAudioHardwareIllegalOperationError;
  // The first procedure to start gets its cycle at the current time. While idle, `due` may have
  // run ahead: at 10 ms with a 5.33 ms period it stands at 10.67. If another procedure is already
  // running, the rhythm is left alone.
  if (!std::any_of(d->procs.begin(), d->procs.end(), [](auto& p) { return p.second.started; })) d->due = s.now;
  it->second.started = true;
  s.device_runs.push_back(DeviceRun{device, true});
  return 0;
}

OSStatus World::device_stop(AudioObjectID device, AudioDeviceIOProcID id) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (auto f = s.fault(Call::DeviceStop, device, kAnySelector)) return *f;
  Device* d = s.device(device);
  // A dead device can still be stopped, though not started. After the return the procedure is not
  // called again unless restarted, as cycles hold the mutex.
  if (d == nullptr) return kAudioHardwareBadDeviceError;
  auto it = d->procs.find(id);
  if (it == d->procs.end()) return kAudioHardwareIllegalOperationError;
  it->second.started = false;
  s.device_runs.push_back(DeviceRun{device, false});
  return 0;
}

// Stage 0 asks for a fault in creating a converter, any other stage for one in filling it; 0 means
// carry on.
OSStatus World::converter_fault(int stage) {
  std::lock_guard lock(state_->mutex);
  auto f = state_->fault(stage == 0 ? Call::ConverterNew : Call::ConverterFill, kAnyObject, kAnySelector);
  return f.value_or(0);
}

// ---- the process backend ----------------------------------------------------

int World::proc_listallpids(void* buffer, int buffer_size) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (auto f = s.fault(Call::ProcListAllPids, kAnyObject, kAnySelector)) {
    errno = *f;
    return -1;
  }
  // A null buffer asks only for the count. The extra processes are added after counting, so the
  // answer is already out of date, as when processes start between the two calls: with 3 pids and
  // 2 extra it returns 3, and the list then holds 5.
  if (buffer == nullptr) {
    int count = int(s.order.size());
    for (int i = 0; i < s.grow_after_count; ++i) {
      int pid = s.next_extra_pid++;
      s.order.push_back(pid);
      // These have no audio object and an empty path, so proc_pidpath fails for them.
      s.processes[pid] = Process{ProcessSpec{pid, 1, "", false, false, false, std::nullopt, false}, 0};
    }
    s.grow_after_count = 0;
    return count;
  }
  s.pid_list_buffers.push_back(buffer_size);
  // The size is in bytes but the result is a number of pids. A 12-byte buffer takes 3 of 5 pids
  // and returns 3, so a full buffer is the only sign that some may be missing.
  std::size_t room = buffer_size > 0 ? std::size_t(buffer_size) / 4 : 0;
  std::size_t n = std::min(room, s.order.size());
  std::memcpy(buffer, s.order.data(), n * 4);
  return int(n);
}

int World::proc_pidinfo(int pid, int flavor, std::uint64_t, void* buffer, int buffer_size) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  // The pid stands in for the object id, so a fault can be aimed at one process.
  if (auto f = s.fault(Call::ProcPidInfo, AudioObjectID(pid), kAnySelector)) {
    errno = *f;
    return 0;
  }
  auto it = s.processes.find(pid);
  // Bad arguments are reported before the pid is looked at. Failure is a return of 0 with errno
  // set; success returns the size of the structure.
  if (flavor != ls::PROC_PIDTBSDINFO || buffer == nullptr || buffer_size < int(sizeof(ls::proc_bsdinfo))) {
    errno = EINVAL;
    return 0;
  }
  if (it == s.processes.end() || !it->second.spec.readable) {
    // Tells a process that is gone from one that exists but may not be read.
    errno = it == s.processes.end() ? ESRCH : EPERM;
    return 0;
  }
  ls::proc_bsdinfo info{};
  info.pbi_pid = std::uint32_t(pid);
  info.pbi_ppid = std::uint32_t(it->second.spec.parent);
  std::memcpy(buffer, &info, sizeof info);
  return int(sizeof info);
}

int World::proc_pidpath(int pid, void* buffer, std::uint32_t buffer_size) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (auto f = s.fault(Call::ProcPidPath, AudioObjectID(pid), kAnySelector)) {
    errno = *f;
    return 0;
  }
  auto it = s.processes.find(pid);
  if (it == s.processes.end() || !it->second.spec.readable || it->second.spec.path.empty() || buffer == nullptr) {
    errno = ESRCH;
    return 0;
  }
  const std::string& path = it->second.spec.path;
  std::size_t n = std::min<std::size_t>(path.size(), buffer_size);
  std::memcpy(buffer, path.data(), n);
  // The terminator is added only if there is room, so callers must go by the returned length,
  // which does not count it.
  if (n < buffer_size) static_cast<char*>(buffer)[n] = '\0';
  return int(n);
}

int World::kqueue() {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (auto f = s.fault(Call::Kqueue, kAnyObject, kAnySelector)) {
    errno = *f;
    return -1;
  }
  int fd = s.next_kq++;
  // The lookup itself creates the empty queue.
  s.queues[fd];
  return fd;
}

// Applies the changes first and then waits for events. Changes made before a failing one stay in
// force.
int World::kevent(int kq, const ls::KEvent* changes, int nchanges, ls::KEvent* events, int nevents,
                  const timespec* timeout) {
  std::unique_lock lock(state_->mutex);
  State& s = *state_;
  if (auto f = s.fault(Call::Kevent, kAnyObject, kAnySelector)) {
    errno = *f;
    return -1;
  }
  auto q = s.queues.find(kq);
  if (q == s.queues.end()) {
    errno = EBADF;
    return -1;
  }
  for (int i = 0; i < nchanges; ++i) {
    const ls::KEvent& c = changes[i];
    int pid = int(c.ident);
    if (c.filter != ls::EVFILT_PROC) {
      errno = EINVAL;
      return -1;
    }
    if ((c.flags & ls::EV_DELETE) != 0) {
      // Deleting a watch that is not there is no error.
      q->second.watches.erase(pid);
      continue;
    }
    if ((c.flags & ls::EV_ADD) == 0 || (c.fflags & ls::NOTE_EXIT) == 0) {
      errno = EINVAL;
      return -1;
    }
    // Tells the caller that the process had already ended, in which case no exit event would come.
    if (!s.processes.contains(pid)) {
      errno = ESRCH;
      return -1;
    }
    q->second.watches[pid] = Watch{(c.flags & ls::EV_ONESHOT) != 0, c.udata};
  }
  // A call that only registers returns here without waiting, whatever its timeout.
  if (nevents <= 0) return 0;
  auto ready = [&] {
    // Looks the queue up again because the mutex is released while waiting and close may erase the
    // queue, leaving `q` dangling. A vanished queue counts as ready so that the waiter wakes and
    // reports it.
    auto it = s.queues.find(kq);
    return it == s.queues.end() || !it->second.ready.empty();
  };
  if (timeout == nullptr) {
    s.queue_cv.wait(lock, ready);
  } else {
    // A zero timeout polls. When time runs out with nothing ready, the loop below copies nothing
    // and 0 is returned.
    auto wait = std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec);
    s.queue_cv.wait_for(lock, wait, ready);
  }
  q = s.queues.find(kq);
  if (q == s.queues.end()) {
    errno = EBADF;
    return -1;
  }
  int n = 0;
  // Events beyond `nevents` stay queued for the next call.
  while (n < nevents && !q->second.ready.empty()) {
    events[n++] = q->second.ready.front();
    q->second.ready.pop_front();
  }
  return n;
}

int World::close(int fd) {
  std::lock_guard lock(state_->mutex);
  if (state_->queues.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  // Wakes the threads blocked in kevent; one waiting on this queue then returns EBADF.
  state_->queue_cv.notify_all();
  return 0;
}

int World::getpid() { return self_pid_; }

bool World::audio_media_type_present() {
  std::lock_guard lock(state_->mutex);
  return state_->media_type_present;
}

avfoundation::AVAuthorizationStatus World::authorization_status() {
  std::lock_guard lock(state_->mutex);
  return state_->permission;
}

// ---- installation -----------------------------------------------------------

ScopedWorld::ScopedWorld(bool simulate_processes, int self_pid)
    : world_(std::make_unique<World>(self_pid)), processes_(simulate_processes) {
  // The backends are installed as bare pointers, so the World is built first, in the initialiser
  // list. Without `simulate_processes` the process backend is left untouched.
  coreaudio::install_hal_backend(world_.get());
  avfoundation::install_permission_backend(world_.get());
  coreaudio::install_converter_fault_hook(&converter_hook, world_.get());
  if (processes_) libsystem::install_process_backend(world_.get());
}

ScopedWorld::~ScopedWorld() {
  // Uninstalls in reverse order while `world_` is still alive, since members are destroyed after
  // this body. Only what the constructor installed is taken out.
  if (processes_) libsystem::install_process_backend(nullptr);
  coreaudio::install_converter_fault_hook(nullptr, nullptr);
  avfoundation::install_permission_backend(nullptr);
  coreaudio::install_hal_backend(nullptr);
}

}  // namespace tesk::sim
