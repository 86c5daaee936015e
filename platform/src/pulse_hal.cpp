/*
 * Answers a Core Audio style interface of objects and properties from a PulseAudio server. A
 * change on the server starts a refresh: five queries fill a staged model on the main loop's
 * thread, commit() swaps it in and queues the values that differ, and a notifier thread calls the
 * listeners. Property reads use the committed model and send nothing to the server. Starting an IO
 * procedure opens a record stream on a source or, for an aggregate over a tap, one per tapped sink
 * input, mixed by TapMixer. Where both are needed, the loop's lock is taken before State::mutex.
 */
#include "platform/src/pulse_hal.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/src/ca_tap_description.hpp"
#include "platform/src/tap_mixer.hpp"
#include "platform/src/thread_name.hpp"

namespace tesk::pulse {

using namespace coreaudio;

namespace {

// Monitor streams are opened at this rate and a tap reports it as its format, so the two stay
// equal.
constexpr double tap_rate = 48000.0;

// Packed, interleaved floats with one frame to a packet, so bytes per packet and bytes per frame
// are both 4 * channels: stereo gives 8, 1, 8, 2 channels and 32 bits.
AudioStreamBasicDescription float_format(double rate, std::uint32_t channels) {
  return AudioStreamBasicDescription{rate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                     4 * channels, 1, 4 * channels, channels, 32, 0};
}

// A source or sink as the server described it. The name is the lasting key, used for object ids
// and as the device's UID; the index is how clients refer to it. Sources leave `port` empty.
struct Dev {
  std::string name;
  std::uint32_t index = 0;
  double rate = 48000.0;
  std::uint32_t channels = 1;
  std::string bus;
  std::string port;
  std::string monitor;  // sinks: the name of the monitor source
};

// One stream of some program. For a source output, `sink` holds the index of its source. A pid of
// 0 means the server gave no usable one.
struct Client {
  std::uint32_t index = 0;
  int pid = 0;
  bool corked = false;
  std::uint32_t sink = 0;
};

// What one refresh gathered. It is built in State::staging and replaces State::model as a whole,
// so readers do not see a half-filled one.
struct Model {
  std::string default_sink;
  std::string default_source;
  std::vector<Dev> sources;
  std::vector<Dev> sinks;
  std::vector<Client> sink_inputs;
  std::vector<Client> source_outputs;
};

// Answers 0 when the property is missing, is not a whole decimal number or lies outside 1 to
// 0x7FFFFFFF: "4242" gives 4242, while "42x" stops at the 'x' and gives 0.
int pid_of(pa_proplist* list) {
  const char* text = list != nullptr ? pa_proplist_gets(list, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (text == nullptr) return 0;
  char* end = nullptr;
  long pid = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || pid <= 0 || pid > 0x7FFFFFFF) return 0;
  return int(pid);
}

// A bus outside these names, or none at all, counts as virtual.
std::uint32_t transport_of(const std::string& bus) {
  if (bus == "pci" || bus == "isa" || bus == "platform") return kAudioDeviceTransportTypeBuiltIn;
  if (bus == "usb") return kAudioDeviceTransportTypeUSB;
  if (bus == "bluetooth") return kAudioDeviceTransportTypeBluetooth;
  return kAudioDeviceTransportTypeVirtual;
}

// Judges the output by its port's name, whatever the case: "analog-output-headphones" gives
// "hdpn". Headphones are tested first, so a name with both words counts as headphones; 0 means
// neither was found.
std::uint32_t data_source_of(std::string port) {
  // tolower() is undefined for negative values, so each byte goes in as unsigned.
  std::transform(port.begin(), port.end(), port.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (port.find("headphone") != std::string::npos || port.find("headset") != std::string::npos)
    return four_cc("hdpn");
  if (port.find("speaker") != std::string::npos) return four_cc("ispk");
  return 0;
}

enum class Kind { Source, Sink, Stream, Process };
// Refers to a device by name, not by pointer, because a commit replaces the model's vectors; the
// device is looked up when a property is read. A process has an empty name and carries its pid.
struct ObjectRef {
  Kind kind;
  std::string name;  // devices and streams: the device's name
  int pid = 0;
};

// One registration. The four fields together are its identity, compared on removal and again
// before a call. A registration added twice is called twice, and each removal takes out one.
struct Listener {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyListenerProc proc;
  void* client;
};

// Holds pids, not process object ids, so that reconcile() can match them against sink inputs
// directly. The uuid is what an aggregate's description names the tap by.
struct Tap {
  std::string uuid;
  CATapDescription::Mode mode = CATapDescription::Mode::MonoMixdown;
  std::set<int> pids;
};

// Holds just the tap's id. The tap may be destroyed first, so reconcile() looks it up again each
// time.
struct Aggregate {
  AudioObjectID tap = 0;
};

struct IoProc;
// The record stream on one sink input. PulseAudio holds this object's address for the read
// callback, so it must stay in place while the stream is open; a node of a std::map does not move.
struct Monitor {
  IoProc* owner = nullptr;
  std::uint32_t sink_input = 0;
  pa_stream* stream = nullptr;
};

// A registered IO procedure and, while started, what feeds it: `record` for a source, or the
// monitors, pacers, mixer and timer for a tap. Callbacks hold its address, so State::procs owns it
// through a pointer, and stop() must run before it is destroyed.
struct IoProc {
  AudioObjectID device = 0;
  AudioDeviceIOProc proc = nullptr;
  void* client = nullptr;
  bool started = false;
  // While started; touched only with the main loop's lock held.
  pa_stream* record = nullptr;
  std::uint32_t channels = 1;
  std::map<std::uint32_t, Monitor> monitors;  // by sink input
  // One plain record stream on each tapped sink's monitor source. A sink left
  // at its players' latency renders in bursts of up to seconds. PulseAudio 16
  // counts a monitor of a single sink input when it picks the sink's latency,
  // but that is no promise of every server; this stream asks the monitor
  // itself for 10 ms. It stays corked: a corked stream's latency still
  // counts, and the server sends it nothing to read and throw away.
  std::map<std::string, pa_stream*> pacers;
  bool tap = false;
  // A tap's mix of its monitor streams, and the timer that sends the mix's
  // ticks when no stream's data comes to do it: a timer descriptor the loop
  // polls. It is set again after every packet, and setting one of the loop's
  // own timers writes to the loop's wake-up pipe and turns the loop once
  // more each time.
  std::unique_ptr<TapMixer> mixer;
  int timer_fd = -1;
  pa_io_event* timer = nullptr;
  PulseHal::State* state = nullptr;
};

}  // namespace

// Shared by the callers' threads, the PulseAudio loop and the notifier. `mutex` is not recursive
// and must not be held when calling commit() or reconcile(), which take it themselves. IO
// procedures run on the loop's thread, so a slow one holds up refreshes and other streams.
struct PulseHal::State {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // Set once the context fails or ends, and never cleared: property reads then answer that the
  // hardware is not running, and sync() stops waiting. Atomic because it is written under the
  // loop's lock and read under `mutex`.
  std::atomic<bool> failed{false};

  // Refreshes, on the loop's thread.
  Model staging;
  // Queries of the running refresh that are still unanswered; the last one to end commits.
  int pending = 0;
  bool refreshing = false;
  // Each request takes a number. `started_gen` is the highest number the running refresh covers,
  // `completed` the highest one finished. If request 2 arrives while refresh 1 runs, `completed`
  // becomes 1 with `requested` at 2, and part_done() starts another.
  std::uint64_t requested = 0;
  std::uint64_t started_gen = 0;
  std::uint64_t completed = 0;

  // The model and objects, under `mutex`.
  mutable std::mutex mutex;
  Model model;
  // One counter serves devices, streams, processes, taps and aggregates, so an id names one object
  // whatever its kind.
  AudioObjectID next_id = 100;
  // Entries stay when a device goes, so one that returns under the same name gets its old id back.
  std::map<std::string, AudioObjectID> ids;  // "in:name", "out:name", "st:name"
  std::map<int, AudioObjectID> pid_ids;
  std::map<AudioObjectID, ObjectRef> objects;
  // The last committed values as text, kept to find out what changed; reads use the model. The
  // default devices are in here after each commit, even as "0", so an empty map means that no
  // refresh has finished yet.
  std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, std::string> values;
  std::map<AudioObjectID, Tap> taps;
  std::map<AudioObjectID, Aggregate> aggregates;
  std::map<AudioDeviceIOProcID, std::unique_ptr<IoProc>> procs;
  AudioDeviceIOProcID next_proc = 1;
  std::vector<Listener> listeners;

  // Notifications, on the notifier thread.
  std::mutex call_mutex;
  std::condition_variable wake;
  // Guarded by `mutex`, as is `quitting`; `call_mutex` is held only around the calls to listeners.
  std::deque<std::pair<AudioObjectID, AudioObjectPropertySelector>> queue;
  bool quitting = false;
  std::thread notifier;
  std::thread::id notifier_id;

  // A key seen before keeps its id, and the counter moves on only for a new one.
  AudioObjectID id_for(const std::string& key) {
    auto [it, fresh] = ids.try_emplace(key, next_id);
    if (fresh) ++next_id;
    return it->second;
  }
  AudioObjectID id_for_pid(int pid) {
    auto [it, fresh] = pid_ids.try_emplace(pid, next_id);
    if (fresh) ++next_id;
    return it->second;
  }
  const Dev* source(const std::string& name) const {
    for (const auto& d : model.sources)
      if (d.name == name) return &d;
    return nullptr;
  }
  const Dev* sink(const std::string& name) const {
    for (const auto& d : model.sinks)
      if (d.name == name) return &d;
    return nullptr;
  }
  // Ids outlive their devices, so having one is not enough: the answer is 0 unless the device is
  // also in the present model.
  AudioObjectID source_id(const std::string& name) const {
    auto it = ids.find("in:" + name);
    return it != ids.end() && source(name) != nullptr ? it->second : 0;
  }
  AudioObjectID sink_id(const std::string& name) const {
    auto it = ids.find("out:" + name);
    return it != ids.end() && sink(name) != nullptr ? it->second : 0;
  }

  // Commits the staged model (loop thread): ids, objects, changes to notify.
  void commit() {
    std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> changed;
    {
      std::lock_guard lock(mutex);
      model = std::move(staging);
      staging = Model{};
      // Rebuilt from nothing, so a device or process that has gone answers as a bad object,
      // although its number is still remembered.
      objects.clear();
      std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, std::string> now;
      std::string devices;
      for (const auto& d : model.sources) {
        AudioObjectID id = id_for("in:" + d.name);
        // The stream object of a source has an id and a key of its own, as the device and its
        // stream are told apart by id alone.
        AudioObjectID stream = id_for("st:" + d.name);
        objects[id] = ObjectRef{Kind::Source, d.name};
        objects[stream] = ObjectRef{Kind::Stream, d.name};
        now[{id, kAudioDevicePropertyDeviceIsAlive}] = "1";
        // Rate and channels share one string, so a change in either counts as a change of format;
        // 48000 Hz mono gives "48000.000000/1".
        now[{stream, kAudioStreamPropertyVirtualFormat}] = std::to_string(d.rate) + "/" + std::to_string(d.channels);
        devices += std::to_string(id) + ",";
      }
      for (const auto& d : model.sinks) {
        AudioObjectID id = id_for("out:" + d.name);
        objects[id] = ObjectRef{Kind::Sink, d.name};
        now[{id, kAudioDevicePropertyDeviceIsAlive}] = "1";
        now[{id, kAudioDevicePropertyDataSource}] = d.port;
        devices += std::to_string(id) + ",";
      }
      // A process may have several streams and counts as running when at least one of them is not
      // corked. One whose streams are all corked is still listed, with "0".
      std::map<int, std::pair<bool, bool>> running;  // pid: input, output
      for (const auto& c : model.source_outputs)
        if (c.pid > 0) running[c.pid].first = running[c.pid].first || !c.corked;
      for (const auto& c : model.sink_inputs)
        if (c.pid > 0) running[c.pid].second = running[c.pid].second || !c.corked;
      std::string processes;
      for (const auto& [pid, run] : running) {
        AudioObjectID id = id_for_pid(pid);
        objects[id] = ObjectRef{Kind::Process, {}, pid};
        now[{id, kAudioProcessPropertyIsRunningInput}] = run.first ? "1" : "0";
        now[{id, kAudioProcessPropertyIsRunningOutput}] = run.second ? "1" : "0";
        processes += std::to_string(id) + ",";
      }
      // Ids are compared here, not names: a default that is not in the model, such as a monitor
      // that source_info() passed over, becomes 0.
      now[{kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice}] =
          std::to_string(source_id(model.default_source));
      now[{kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice}] =
          std::to_string(sink_id(model.default_sink));
      now[{kAudioObjectSystemObject, kAudioHardwarePropertyDevices}] = devices;
      now[{kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList}] = processes;
      // On the first commit there are no old values, so all of them count as changed.
      for (const auto& [key, value] : now) {
        auto old = values.find(key);
        if (old == values.end() || old->second != value) changed.push_back(key);
      }
      // A key that has vanished is a change too, which is how listeners hear of a removed device.
      // This has to run before `values` is replaced.
      for (const auto& [key, value] : values)
        if (!now.contains(key)) changed.push_back(key);
      values = std::move(now);
      for (const auto& key : changed) queue.push_back(key);
    }
    if (!changed.empty()) wake.notify_all();
  }

  // Has a thread of its own so that a listener can call back into this class, even into calls that
  // need the loop, without blocking the loop. Changes go out one at a time, in the order they were
  // queued, to the listeners registered when the change is taken up.
  void notify_loop() {
    platform::set_thread_name("tesk.pulse.notify");
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return quitting || !queue.empty(); });
      // Changes still in the queue are dropped at shutdown.
      if (quitting) return;
      auto [object, selector] = queue.front();
      queue.pop_front();
      std::vector<Listener> matching;
      for (const auto& l : listeners)
        if (l.object == object && l.selector == selector) matching.push_back(l);
      // Released around the calls, because a listener that reads a property takes `mutex` itself.
      lock.unlock();
      {
        // Held for the whole round of calls, which is what remove_property_listener() waits on.
        std::lock_guard call(call_mutex);
        for (const auto& l : matching) {
          bool still = false;
          {
            std::lock_guard again(mutex);
            // The copy may be out of date: a listener can be removed during the round, even by the
            // one called just before it, and must then not be called.
            still = std::any_of(listeners.begin(), listeners.end(), [&](const Listener& x) {
              return x.object == l.object && x.selector == l.selector && x.proc == l.proc && x.client == l.client;
            });
          }
          if (!still) continue;
          AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
          l.proc(object, 1, &a, l.client);
        }
      }
      lock.lock();
    }
  }

  // Refreshing (with the loop's lock held).
  void request_refresh() {
    // While a refresh runs, a request only raises the number, so a burst of events during it leads
    // to one more refresh and not to one each.
    ++requested;
    if (!refreshing) start_refresh();
  }
  void start_refresh() {
    refreshing = true;
    started_gen = requested;
    staging = Model{};
    // One part for each of the five queries below. Each must end in exactly one part_done(), or
    // the commit comes too early or not at all.
    pending = 5;
    // Letting go of the operation does not cancel it; its callback still comes. A query that could
    // not be sent has no callback, so its part is counted as done here.
    auto run = [&](pa_operation* o) {
      if (o != nullptr)
        pa_operation_unref(o);
      else
        part_done();
    };
    run(pa_context_get_server_info(context, &server_info, this));
    run(pa_context_get_sink_info_list(context, &sink_info, this));
    run(pa_context_get_source_info_list(context, &source_info, this));
    run(pa_context_get_sink_input_info_list(context, &sink_input_info, this));
    run(pa_context_get_source_output_info_list(context, &source_output_info, this));
  }
  void part_done() {
    if (--pending > 0) return;
    // The commit comes before `completed` is raised, so a caller woken in sync() finds the new
    // model. Running taps are brought in line before the wake-up as well.
    commit();
    completed = started_gen;
    refreshing = false;
    reconcile_all();
    pa_threaded_mainloop_signal(loop, 0);
    // The answers may be older than requests that came during this refresh, so one more runs to
    // cover them all.
    if (requested > completed && !failed) start_refresh();
  }

  static void server_info(pa_context*, const pa_server_info* i, void* self) {
    auto* s = static_cast<State*>(self);
    if (i != nullptr) {
      s->staging.default_sink = i->default_sink_name != nullptr ? i->default_sink_name : "";
      s->staging.default_source = i->default_source_name != nullptr ? i->default_source_name : "";
    }
    // A null answer means the query failed; the default names stay empty and the refresh goes on
    // without them.
    s->part_done();
  }
  // Comes once for each sink and once more with `eol` set, when `i` is null, so `eol` is tested
  // first. An error also arrives as a non-zero `eol` and ends the part. The other list callbacks
  // follow the same pattern.
  static void sink_info(pa_context*, const pa_sink_info* i, int eol, void* self) {
    auto* s = static_cast<State*>(self);
    if (eol != 0) return s->part_done();
    Dev d{i->name, i->index, double(i->sample_spec.rate), i->sample_spec.channels};
    if (const char* bus = pa_proplist_gets(i->proplist, PA_PROP_DEVICE_BUS)) d.bus = bus;
    if (i->active_port != nullptr && i->active_port->name != nullptr) d.port = i->active_port->name;
    if (i->monitor_source_name != nullptr) d.monitor = i->monitor_source_name;
    s->staging.sinks.push_back(std::move(d));
  }
  static void source_info(pa_context*, const pa_source_info* i, int eol, void* self) {
    auto* s = static_cast<State*>(self);
    if (eol != 0) return s->part_done();
    // A sink's monitor records what plays, not a microphone; the server makes
    // one its default source when no real source exists.
    if (i->monitor_of_sink != PA_INVALID_INDEX) return;
    Dev d{i->name, i->index, double(i->sample_spec.rate), i->sample_spec.channels};
    if (const char* bus = pa_proplist_gets(i->proplist, PA_PROP_DEVICE_BUS)) d.bus = bus;
    s->staging.sources.push_back(std::move(d));
  }
  static void sink_input_info(pa_context*, const pa_sink_input_info* i, int eol, void* self) {
    auto* s = static_cast<State*>(self);
    if (eol != 0) return s->part_done();
    s->staging.sink_inputs.push_back(Client{i->index, pid_of(i->proplist), i->corked != 0, i->sink});
  }
  static void source_output_info(pa_context*, const pa_source_output_info* i, int eol, void* self) {
    auto* s = static_cast<State*>(self);
    if (eol != 0) return s->part_done();
    s->staging.source_outputs.push_back(Client{i->index, pid_of(i->proplist), i->corked != 0, i->source});
  }
  // What changed is not looked at: an event of any kind leads to a full refresh.
  static void subscribed(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
    static_cast<State*>(self)->request_refresh();
  }
  // Signals on each change of state, so that a caller waiting in sync() wakes up and sees `failed`
  // when the connection is lost.
  static void context_state(pa_context* c, void* self) {
    auto* s = static_cast<State*>(self);
    auto st = pa_context_get_state(c);
    if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) s->failed = true;
    pa_threaded_mainloop_signal(s->loop, 0);
  }

  // IO (with the loop's lock held).
  static void deliver(IoProc& p, const float* data, std::size_t frames, std::uint32_t channels) {
    // The list lives on the stack, and `data` belongs to the stream or the mixer, so the procedure
    // may use both only during the call and must not write to the samples. There is no output
    // side, and one time stamp serves for now, input and output; its host time is PulseAudio's
    // clock in microseconds. 480 mono frames make 1920 bytes.
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = AudioBuffer{channels, std::uint32_t(frames * channels * 4), const_cast<float*>(data)};
    AudioTimeStamp now{};
    now.mHostTime = pa_rtclock_now();
    p.proc(p.device, &now, &list, &now, nullptr, &now, p.client);
  }
  // Hands each fragment the stream holds to `take` (a hole is dropped
  // unseen). Every call into the library asks the kernel for the process id,
  // to notice a fork; so the loop asks for no readable size: a peek that
  // finds nothing answers 0 bytes.
  template <class Take>
  static void drain(pa_stream* s, Take&& take) {
    for (;;) {
      const void* data = nullptr;
      std::size_t n = 0;
      // Zero bytes means the stream is empty, and then nothing may be dropped. Null data with a
      // size is a hole, which does need the drop below for the next fragment to come up.
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      if (data != nullptr) take(static_cast<const float*>(data), n);
      pa_stream_drop(s);
    }
  }
  static void record_read(pa_stream* s, std::size_t, void* userdata) {
    auto* p = static_cast<IoProc*>(userdata);
    // From bytes to frames: with 2 channels a frame takes 8 bytes, so 3840 bytes are 480 frames.
    drain(s, [p](const float* data, std::size_t bytes) { deliver(*p, data, bytes / (4 * p->channels), p->channels); });
  }
  // Puts the samples into the mix under the sink input's index; they reach the IO procedure
  // through the mixer. Monitor streams are mono, so bytes / 4 is the number of frames. pump()
  // comes once after the drain, not after each fragment.
  static void monitor_read(pa_stream* s, std::size_t, void* userdata) {
    auto* m = static_cast<Monitor*>(userdata);
    IoProc& p = *m->owner;
    drain(s, [&](const float* data, std::size_t bytes) {
      if (p.mixer) p.mixer->push(m->sink_input, data, bytes / 4);
    });
    pump(p);
  }
  // Sends the mix's due ticks and sets the timer for the next call.
  static void pump(IoProc& p) {
    if (!p.mixer || p.timer == nullptr) return;
    auto next = p.mixer->pump();
    itimerspec when{};  // all zero: disarmed
    if (next) {
      // The mix's clock is the steady clock, CLOCK_MONOTONIC; an instant
      // already past fires at once.
      const auto since = next->time_since_epoch();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
      // An instant of 5.25 s on the clock becomes 5 seconds and 250000000 nanoseconds.
      when.it_value = timespec{time_t(seconds.count()), long((since - seconds).count())};
      // An all-zero time would disarm the timer instead of firing at once.
      if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(p.timer_fd, TFD_TIMER_ABSTIME, &when, nullptr);
  }
  static void mixer_timer(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
    std::uint64_t expirations = 0;
    // The read clears the descriptor's readiness; without it the loop would call back again
    // straight away. As the descriptor does not block, a timer that was set anew in between makes
    // the read fail rather than hang.
    if (::read(fd, &expirations, sizeof expirations) < 0) expirations = 0;  // nothing was due after all
    pump(*static_cast<IoProc*>(userdata));
  }

  // Leaves the caller's pointer null, so closing twice does nothing. The read callback goes first,
  // because the object it points at may be destroyed as soon as this returns.
  static void close_stream(pa_stream*& s) {
    if (s == nullptr) return;
    pa_stream_set_read_callback(s, nullptr, nullptr);
    if (pa_stream_get_state(s) == PA_STREAM_CREATING) {
      // The server refuses to disconnect a stream it has not made ready yet,
      // and would keep it: it goes once ready, and is let go once ended.
      pa_stream_set_state_callback(s, &State::closing_state, nullptr);
      // The reference now belongs to closing_state(), which drops it when the stream has ended.
      s = nullptr;
      return;
    }
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
    s = nullptr;
  }

  // Ends a stream that was let go while still being set up, and gets no userdata because its owner
  // may be gone. When the stream becomes ready it is disconnected, which leads back here as
  // TERMINATED, where the reference is dropped. One that fails is dropped directly.
  static void closing_state(pa_stream* s, void*) {
    switch (pa_stream_get_state(s)) {
      case PA_STREAM_READY: pa_stream_disconnect(s); break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED:
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_unref(s);
        break;
      default: break;
    }
  }

  // A stream without a read procedure stays corked.
  pa_stream* open_record(const std::string& source, double rate, std::uint32_t channels, pa_stream_request_cb_t read,
                         void* userdata, std::optional<std::uint32_t> sink_input) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(rate), std::uint8_t(channels)};
    pa_stream* s = pa_stream_new(context, sink_input ? "Tesk tap" : "Tesk microphone", &spec, nullptr);
    if (s == nullptr) return nullptr;
    // Narrows the recording from all that the sink plays to this one sink input. It must be set
    // before the stream is connected.
    if (sink_input) pa_stream_set_monitor_stream(s, *sink_input);
    pa_stream_set_read_callback(s, read, userdata);
    pa_buffer_attr attr{};
    // -1 leaves a value to the server; tlength, prebuf and minreq concern playback only.
    attr.maxlength = std::uint32_t(-1);
    // Ten milliseconds of samples: 48000 Hz mono gives 480 * 1 * 4 = 1920 bytes, and a pacer at
    // 8000 Hz gives 320.
    attr.fragsize = std::uint32_t(rate / 100.0) * channels * 4;
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    // The server moves a stream to a new default source on its own, even to a
    // monitor; this layer's clients follow defaults themselves.
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                   (read == nullptr ? PA_STREAM_START_CORKED : 0));
    if (pa_stream_connect_record(s, source.c_str(), &attr, flags) < 0) {
      pa_stream_unref(s);
      return nullptr;
    }
    // The stream is still being set up at this point; a refusal by the server shows up later as a
    // change of state, not as a null here.
    return s;
  }

  // Brings a running tap's monitor streams in line with the sink inputs.
  void reconcile(IoProc& p) {
    // The wanted set is worked out under `mutex`, and the streams are then closed and opened
    // without it. The loop's lock, held throughout, keeps a commit from changing the model in
    // between.
    std::map<std::uint32_t, std::string> wanted;  // sink input: the monitor source of its sink
    {
      std::lock_guard lock(mutex);
      auto agg = aggregates.find(p.device);
      // Without its aggregate or its tap the procedure keeps the streams it has until stop()
      // closes them.
      if (agg == aggregates.end()) return;
      auto tap = taps.find(agg->second.tap);
      if (tap == taps.end()) return;
      bool exclude = tap->second.mode == CATapDescription::Mode::MonoGlobalExcluding;
      for (const auto& c : model.sink_inputs) {
        bool covered = tap->second.pids.contains(c.pid);
        // An excluding tap leaves out the listed pids, other modes keep only those. With pids {7},
        // an excluding tap skips 7 (true == true) and takes 9; otherwise 9 is skipped (false ==
        // false) and 7 taken. An input of unknown pid, 0, is therefore heard by excluding taps
        // only.
        if (covered == exclude) continue;
        // An input whose sink is not in the model, or has no monitor, is left for a later refresh.
        for (const auto& d : model.sinks)
          if (d.index == c.sink && !d.monitor.empty()) wanted[c.index] = d.monitor;
      }
    }
    // The stream is closed before its Monitor is erased, since the read callback points at it. The
    // mixer has to forget the input as well.
    for (auto it = p.monitors.begin(); it != p.monitors.end();) {
      if (!wanted.contains(it->first)) {
        close_stream(it->second.stream);
        if (p.mixer) p.mixer->remove(it->first);
        it = p.monitors.erase(it);
      } else {
        ++it;
      }
    }
    // A set of names, so that several inputs on one sink share a single pacer.
    std::set<std::string> sinks;
    for (const auto& [index, monitor] : wanted) sinks.insert(monitor);
    for (auto it = p.pacers.begin(); it != p.pacers.end();) {
      if (!sinks.contains(it->first)) {
        close_stream(it->second);
        it = p.pacers.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& monitor : sinks)
      if (!p.pacers.contains(monitor))
        if (pa_stream* pacer = open_record(monitor, 8000.0, 1, nullptr, nullptr, std::nullopt))
          p.pacers[monitor] = pacer;
    for (const auto& [index, monitor] : wanted) {
      // An input already followed keeps its stream, so a refresh does not interrupt its sound.
      if (p.monitors.contains(index)) continue;
      // The entry is made before the stream because its address goes to the callback. If the
      // stream cannot be opened the entry is taken out again, and the next reconcile tries anew.
      Monitor& m = p.monitors[index];
      m.owner = &p;
      m.sink_input = index;
      m.stream = open_record(monitor, tap_rate, 1, &monitor_read, &m, index);
      if (m.stream == nullptr) p.monitors.erase(index);
    }
  }
  // Collects the pointers first, because reconcile() takes `mutex` itself. They stay valid
  // afterwards: destroy_io_proc_id() needs the loop's lock, which is held here.
  void reconcile_all() {
    std::vector<IoProc*> running;
    {
      std::lock_guard lock(mutex);
      for (auto& [id, p] : procs)
        if (p->started && p->tap) running.push_back(p.get());
    }
    for (IoProc* p : running) reconcile(*p);
  }

  // Needs the loop's lock, which keeps callbacks from running meanwhile. It also undoes a start
  // that failed halfway, and finds nothing to close on a procedure that is not running.
  void stop(IoProc& p) {
    close_stream(p.record);
    for (auto& [index, m] : p.monitors) close_stream(m.stream);
    p.monitors.clear();
    for (auto& [name, pacer] : p.pacers) close_stream(pacer);
    p.pacers.clear();
    // The event is freed before its descriptor is closed, so the loop does not poll a closed one.
    // The mixer goes after the streams and the timer whose callbacks use it.
    if (p.timer != nullptr) pa_threaded_mainloop_get_api(loop)->io_free(p.timer);
    p.timer = nullptr;
    if (p.timer_fd >= 0) ::close(p.timer_fd);
    p.timer_fd = -1;
    p.mixer.reset();
    p.tap = false;
    p.started = false;
  }
};

namespace {
// Holds the loop's lock for a scope. It is not for the loop's own thread, where callbacks already
// run with the lock held.
struct Locked {
  pa_threaded_mainloop* loop;
  explicit Locked(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
  ~Locked() { pa_threaded_mainloop_unlock(loop); }
};
}  // namespace

PulseHal::PulseHal() : state_(std::make_unique<State>()) {}

// Waits up to `wait` for the server, then subscribes, starts the notifier and runs a first
// refresh. On failure the answer is null, with the reason in `why` if given. The destructor cleans
// up whatever had been made by then, which is why it tests each part.
std::unique_ptr<PulseHal> PulseHal::connect(std::chrono::milliseconds wait, std::string* why,
                                            const std::string& client_name) {
  auto say = [&](std::string text) {
    if (why != nullptr) *why = std::move(text);
  };
  std::unique_ptr<PulseHal> hal(new PulseHal());
  State& s = *hal->state_;
  s.loop = pa_threaded_mainloop_new();
  if (s.loop == nullptr) {
    say("the main loop did not start");
    return nullptr;
  }
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, client_name.c_str());
  s.context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(s.loop), client_name.c_str(), props);
  // The context has its own copy of the properties.
  pa_proplist_free(props);
  if (s.context == nullptr) {
    say("the context was not made");
    return nullptr;
  }
  pa_context_set_state_callback(s.context, &State::context_state, &s);
  // The null name leaves the choice of server to PulseAudio's settings. Without autospawn, a
  // server that is not running is a failure and is not started.
  if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    say(std::string("no server: ") + pa_strerror(pa_context_errno(s.context)));
    return nullptr;
  }
  // Named before it starts: naming a running loop renames the calling thread
  // instead of the loop's own.
  pa_threaded_mainloop_set_name(s.loop, "tesk.pulse");
  if (pa_threaded_mainloop_start(s.loop) < 0) {
    say("the main loop did not start");
    return nullptr;
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  // Polled, because PulseAudio's own wait has no time limit. The lock is held just for each look,
  // so the loop can get on with connecting in between.
  for (;;) {
    pa_context_state_t st;
    {
      Locked lock(s.loop);
      st = pa_context_get_state(s.context);
    }
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) {
      // On return this lock is released before `hal` is destroyed. The order matters: the
      // destructor takes the lock again and then stops the loop, which must not be done with the
      // lock held.
      Locked lock(s.loop);
      say(std::string("no server: ") + pa_strerror(pa_context_errno(s.context)));
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      say("the server did not answer in time");
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    Locked lock(s.loop);
    // Subscribed before the first refresh, so a change during that refresh asks for another and is
    // not missed.
    pa_context_set_subscribe_callback(s.context, &State::subscribed, &s);
    auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                       PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                       PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* o = pa_context_subscribe(s.context, mask, nullptr, nullptr)) pa_operation_unref(o);
  }
  s.notifier = std::thread([&s] { s.notify_loop(); });
  hal->sync();
  return hal;
}

// The notifier ends first, since a listener may still be calling into this object. Streams and
// context are closed under the loop's lock, but the loop is stopped without it, because stopping
// waits for a thread that needs the lock. The context is let go before the loop it was made on is
// freed.
PulseHal::~PulseHal() {
  State& s = *state_;
  if (s.notifier.joinable()) {
    {
      std::lock_guard lock(s.mutex);
      // Set under `mutex`, so the notifier cannot miss it between testing its condition and going
      // to sleep.
      s.quitting = true;
    }
    s.wake.notify_all();
    s.notifier.join();
  }
  if (s.loop != nullptr) {
    {
      Locked lock(s.loop);
      for (auto& [id, p] : s.procs) s.stop(*p);
      if (s.context != nullptr) {
        pa_context_set_subscribe_callback(s.context, nullptr, nullptr);
        pa_context_set_state_callback(s.context, nullptr, nullptr);
        pa_context_disconnect(s.context);
      }
    }
    pa_threaded_mainloop_stop(s.loop);
    if (s.context != nullptr) pa_context_unref(s.context);
    pa_threaded_mainloop_free(s.loop);
  }
}

// Returns when a refresh begun after this call has been committed, or when the connection has
// failed. One already under way does not count: with `requested` at 4 this call waits for 5, and
// the running one completes 4 at most. The wait gives up the loop's lock while it sleeps. It must
// not run on the loop's thread, which does the work.
void PulseHal::sync() {
  State& s = *state_;
  Locked lock(s.loop);
  if (s.failed) return;
  s.request_refresh();
  std::uint64_t wanted = s.requested;
  while (s.completed < wanted && !s.failed) pa_threaded_mainloop_wait(s.loop);
}

// Counts corked pacers too: a tap over 3 sink inputs on 2 sinks has 3 + 2 = 5 streams.
std::size_t PulseHal::streams() const {
  State& s = *state_;
  Locked lock(s.loop);
  std::size_t n = 0;
  for (const auto& [id, p] : s.procs) n += (p->record != nullptr ? 1 : 0) + p->monitors.size() + p->pacers.size();
  return n;
}

namespace {

// One property's value: raw bytes, or a string handed out as a CFStringRef.
struct Answer {
  std::vector<std::byte> bytes;
  // A list may be cut to fit the caller's buffer; other values must fit whole.
  bool list = false;
  std::optional<std::string> string;
  // A string counts as one pointer, because the reference is what gets copied out.
  std::uint32_t size() const { return string ? std::uint32_t(sizeof(CFStringRef)) : std::uint32_t(bytes.size()); }
};

// Copies the bytes as they stand, so T must be trivially copyable and exactly the type the caller
// reads; hence the std::uint32_t(1) in the answers below.
template <typename T>
Answer value(const T& v) {
  Answer a;
  a.bytes.resize(sizeof v);
  std::memcpy(a.bytes.data(), &v, sizeof v);
  return a;
}
Answer id_list(const std::vector<AudioObjectID>& ids) {
  Answer a;
  a.list = true;
  a.bytes.resize(ids.size() * 4);
  // An empty vector may have a null data(), which memcpy() does not accept even for 0 bytes.
  if (!ids.empty()) std::memcpy(a.bytes.data(), ids.data(), ids.size() * 4);
  return a;
}

}  // namespace

// The answer to a property read, with the model's lock held.
static std::optional<Answer> answer(PulseHal::State& s, AudioObjectID object, const AudioObjectPropertyAddress& a,
                                    std::uint32_t qualifier_size, const void* qualifier, OSStatus* status) {
  *status = kAudioHardwareNoError;
  auto unknown = [&]() -> std::optional<Answer> {
    *status = kAudioHardwareUnknownPropertyError;
    return std::nullopt;
  };
  if (object == kAudioObjectSystemObject) {
    switch (a.mSelector) {
      case kAudioHardwarePropertyDefaultInputDevice: return value(s.source_id(s.model.default_source));
      case kAudioHardwarePropertyDefaultOutputDevice: return value(s.sink_id(s.model.default_sink));
      case kAudioHardwarePropertyDevices: {
        std::vector<AudioObjectID> ids;
        // The map is ordered by id, so devices come in the order they were first seen and not in
        // the server's.
        for (const auto& [id, ref] : s.objects)
          if (ref.kind == Kind::Source || ref.kind == Kind::Sink) ids.push_back(id);
        return id_list(ids);
      }
      case kAudioHardwarePropertyProcessObjectList: {
        std::vector<AudioObjectID> ids;
        for (const auto& [id, ref] : s.objects)
          if (ref.kind == Kind::Process) ids.push_back(id);
        return id_list(ids);
      }
      case kAudioHardwarePropertyTranslateUIDToDevice: {
        if (qualifier_size < sizeof(CFStringRef) || qualifier == nullptr) {
          *status = kAudioHardwareBadPropertySizeError;
          return std::nullopt;
        }
        CFStringRef uid = nullptr;
        // The qualifier points at a CFStringRef, not at the text, and copying it asks nothing of
        // its alignment.
        std::memcpy(&uid, qualifier, sizeof uid);
        AudioObjectID id = 0;
        if (uid != nullptr) {
          // Sources are tried first, then sinks. A UID that nobody has is a success with id 0, not
          // an error.
          id = s.source_id(uid->text);
          if (id == 0) id = s.sink_id(uid->text);
        }
        return value(id);
      }
      default: return unknown();
    }
  }
  if (auto tap = s.taps.find(object); tap != s.taps.end()) {
    if (a.mSelector == kAudioTapPropertyFormat) return value(float_format(tap_rate, 1));
    if (a.mSelector == kAudioTapPropertyUID) {
      Answer an;
      an.string = tap->second.uuid;
      return an;
    }
    // The description reads as a null pointer, but has_property() still finds it, and it can be
    // set.
    if (a.mSelector == kAudioTapPropertyDescription) return value(static_cast<const void*>(nullptr));
    return unknown();
  }
  if (s.aggregates.contains(object)) {
    if (a.mSelector == kAudioDevicePropertyDeviceIsAlive) return value(std::uint32_t(1));
    if (a.mSelector == kAudioDevicePropertyTransportType) return value(kAudioDeviceTransportTypeAggregate);
    return unknown();
  }
  auto it = s.objects.find(object);
  if (it == s.objects.end()) {
    *status = kAudioHardwareBadObjectError;
    return std::nullopt;
  }
  const ObjectRef& ref = it->second;
  switch (ref.kind) {
    case Kind::Source:
    case Kind::Sink: {
      const Dev* d = ref.kind == Kind::Source ? s.source(ref.name) : s.sink(ref.name);
      if (d == nullptr) {
        *status = kAudioHardwareBadObjectError;
        return std::nullopt;
      }
      switch (a.mSelector) {
        case kAudioDevicePropertyDeviceUID: {
          Answer an;
          an.string = d->name;
          return an;
        }
        case kAudioDevicePropertyDeviceIsAlive: return value(std::uint32_t(1));
        case kAudioDevicePropertyTransportType: return value(transport_of(d->bus));
        case kAudioDevicePropertyNominalSampleRate: return value(d->rate);
        case kAudioDevicePropertyDataSource:
          // A sink without an active port lacks this property, which differs from the 0 given for
          // a port of unknown kind.
          if (ref.kind != Kind::Sink || d->port.empty()) return unknown();
          return value(data_source_of(d->port));
        case kAudioDevicePropertyStreams: {
          std::vector<AudioObjectID> ids;
          // Streams exist for sources only, on the input side. A sink, or the output scope, gets
          // an empty list and no error. commit() made the "st:" id together with the source, so
          // at() finds it.
          bool input_scope = a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeGlobal;
          if (ref.kind == Kind::Source && input_scope) ids.push_back(s.ids.at("st:" + d->name));
          return id_list(ids);
        }
        default: return unknown();
      }
    }
    case Kind::Stream: {
      const Dev* d = s.source(ref.name);
      if (d == nullptr) {
        *status = kAudioHardwareBadObjectError;
        return std::nullopt;
      }
      if (a.mSelector == kAudioStreamPropertyVirtualFormat) return value(float_format(d->rate, d->channels));
      return unknown();
    }
    case Kind::Process: {
      if (a.mSelector == kAudioProcessPropertyPID) return value(std::int32_t(ref.pid));
      if (a.mSelector == kAudioProcessPropertyIsRunningInput || a.mSelector == kAudioProcessPropertyIsRunningOutput) {
        const auto& list =
            a.mSelector == kAudioProcessPropertyIsRunningInput ? s.model.source_outputs : s.model.sink_inputs;
        // The same rule as in commit(), so a listener that reads after a notification finds a
        // value that agrees with it.
        bool running = std::any_of(list.begin(), list.end(), [&](const Client& c) { return c.pid == ref.pid && !c.corked; });
        return value(std::uint32_t(running ? 1 : 0));
      }
      return unknown();
    }
  }
  return unknown();
}

// Probes by asking for the size. An unknown property becomes a plain "no", while a bad object or a
// lost server is an error and leaves `has` untouched.
OSStatus PulseHal::has_property(AudioObjectID object, const AudioObjectPropertyAddress& a, bool* has) {
  std::uint32_t size = 0;
  CFStringHolder empty(CFStringCreate(""));
  CFStringRef q = empty.get();
  // The translation insists on a qualifier, so the probe brings a string of its own; just the
  // status of the answer counts, not the device found.
  bool translate = object == kAudioObjectSystemObject && a.mSelector == kAudioHardwarePropertyTranslateUIDToDevice;
  OSStatus st = get_property_data_size(object, a, translate ? sizeof q : 0, translate ? &q : nullptr, &size);
  if (st == kAudioHardwareBadObjectError || st == kAudioHardwareNotRunningError) return st;
  *has = st == kAudioHardwareNoError;
  return kAudioHardwareNoError;
}

OSStatus PulseHal::get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& a,
                                          std::uint32_t qualifier_size, const void* qualifier, std::uint32_t* out) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  // Before the first commit, or once the connection is lost, there is no model to answer from.
  if (s.failed || s.values.empty()) return kAudioHardwareNotRunningError;
  OSStatus st = 0;
  auto an = answer(s, object, a, qualifier_size, qualifier, &st);
  if (!an) return st;
  *out = an->size();
  return kAudioHardwareNoError;
}

OSStatus PulseHal::get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& a,
                                     std::uint32_t qualifier_size, const void* qualifier, std::uint32_t* io_size,
                                     void* out) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.failed || s.values.empty()) return kAudioHardwareNotRunningError;
  OSStatus st = 0;
  auto an = answer(s, object, a, qualifier_size, qualifier, &st);
  if (!an) return st;
  if (an->string) {
    if (*io_size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    // Made for this call and not released here, so the reference passes to the caller.
    CFStringRef text = CFStringCreate(*an->string);
    std::memcpy(out, &text, sizeof text);
    *io_size = sizeof text;
    return kAudioHardwareNoError;
  }
  if (an->list) {
    // Cut to whole ids that fit: for 3 ids (12 bytes) and a buffer of 10, 10 / 4 * 4 = 8 bytes, or
    // 2 ids, go out. The list may have grown since the caller asked for its size, so a short
    // buffer is no error.
    std::uint32_t n = std::min<std::uint32_t>(*io_size / 4 * 4, std::uint32_t(an->bytes.size()));
    if (n > 0) std::memcpy(out, an->bytes.data(), n);
    *io_size = n;
    return kAudioHardwareNoError;
  }
  if (*io_size < an->bytes.size()) return kAudioHardwareBadPropertySizeError;
  std::memcpy(out, an->bytes.data(), an->bytes.size());
  *io_size = std::uint32_t(an->bytes.size());
  return kAudioHardwareNoError;
}

// Only a tap's description can be set. The loop's lock is held from before the change until the
// running taps have been brought in line, so no refresh acts on it halfway.
OSStatus PulseHal::set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& a, std::uint32_t,
                                     const void*, std::uint32_t data_size, const void* data) {
  State& s = *state_;
  Locked loop(s.loop);
  {
    std::lock_guard lock(s.mutex);
    auto tap = s.taps.find(object);
    if (tap == s.taps.end()) return s.objects.contains(object) ? kAudioHardwareUnknownPropertyError
                                                               : kAudioHardwareBadObjectError;
    if (a.mSelector != kAudioTapPropertyDescription) return kAudioHardwareUnknownPropertyError;
    if (data_size < sizeof(const CATapDescription*)) return kAudioHardwareBadPropertySizeError;
    const CATapDescription* d = nullptr;
    // The data is the address of a pointer to the description. Mode and pids are read here and the
    // pointer is not kept.
    std::memcpy(&d, data, sizeof d);
    if (d == nullptr) return kAudioHardwareIllegalOperationError;
    std::set<int> pids;
    // Ids that name no present process object are left out.
    for (std::uint32_t id : d->processes())
      if (auto o = s.objects.find(id); o != s.objects.end() && o->second.kind == Kind::Process)
        pids.insert(o->second.pid);
    tap->second.mode = d->mode();
    tap->second.pids = std::move(pids);
  }
  s.reconcile_all();
  return kAudioHardwareNoError;
}

// `proc` is called on the notifier's thread. Scope and element are not kept: the listener hears of
// the selector alone, and is called with the global scope.
OSStatus PulseHal::add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& a,
                                         AudioObjectPropertyListenerProc proc, void* client) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (object != kAudioObjectSystemObject && !s.objects.contains(object) && !s.taps.contains(object) &&
      !s.aggregates.contains(object))
    return kAudioHardwareBadObjectError;
  s.listeners.push_back(Listener{object, a.mSelector, proc, client});
  return kAudioHardwareNoError;
}

OSStatus PulseHal::remove_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& a,
                                            AudioObjectPropertyListenerProc proc, void* client) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    auto it = std::find_if(s.listeners.begin(), s.listeners.end(), [&](const Listener& l) {
      return l.object == object && l.selector == a.mSelector && l.proc == proc && l.client == client;
    });
    if (it == s.listeners.end())
      return s.objects.contains(object) || object == kAudioObjectSystemObject ? kAudioHardwareIllegalOperationError
                                                                              : kAudioHardwareBadObjectError;
    s.listeners.erase(it);
  }
  // A notification under way finishes before the removal returns (unless the
  // removal comes from inside it).
  if (std::this_thread::get_id() != s.notifier.get_id()) std::lock_guard wait(s.call_mutex);
  return kAudioHardwareNoError;
}

// Only records what to tap. Streams open when an IO procedure on an aggregate over this tap is
// started.
OSStatus PulseHal::create_process_tap(const CATapDescription& d, AudioObjectID* out) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  Tap tap{d.UUIDString(), d.mode(), {}};
  for (std::uint32_t id : d.processes())
    if (auto o = s.objects.find(id); o != s.objects.end() && o->second.kind == Kind::Process)
      tap.pids.insert(o->second.pid);
  AudioObjectID id = s.next_id++;
  s.taps.emplace(id, std::move(tap));
  *out = id;
  return kAudioHardwareNoError;
}

OSStatus PulseHal::destroy_process_tap(AudioObjectID tap) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  return s.taps.erase(tap) > 0 ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// Looks at the first entry of "taps" and finds the tap whose UUID equals its "uid". A missing or
// empty list is an illegal operation; a UUID without a tap is a bad object.
OSStatus PulseHal::create_aggregate_device(const CFDictionary& d, AudioObjectID* out) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  const CFValue* list = CFDictionaryGetValue(d, "taps");
  if (list == nullptr || list->array() == nullptr || list->array()->empty()) return kAudioHardwareIllegalOperationError;
  const CFDictionary* entry = list->array()->front().dictionary();
  const CFValue* uid = entry != nullptr ? CFDictionaryGetValue(*entry, "uid") : nullptr;
  if (uid == nullptr || uid->text() == nullptr) return kAudioHardwareIllegalOperationError;
  for (const auto& [id, tap] : s.taps)
    if (tap.uuid == *uid->text()) {
      AudioObjectID agg = s.next_id++;
      s.aggregates.emplace(agg, Aggregate{id});
      *out = agg;
      return kAudioHardwareNoError;
    }
  return kAudioHardwareBadObjectError;
}

OSStatus PulseHal::destroy_aggregate_device(AudioObjectID device) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  return s.aggregates.erase(device) > 0 ? kAudioHardwareNoError : kAudioHardwareBadDeviceError;
}

// Accepts a source or an aggregate; what a sink plays is reached through a tap. Nothing is opened
// before device_start().
OSStatus PulseHal::create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void* client,
                                     AudioDeviceIOProcID* out) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  bool source = s.objects.contains(device) && s.objects.at(device).kind == Kind::Source;
  if (!source && !s.aggregates.contains(device)) return kAudioHardwareBadDeviceError;
  auto p = std::make_unique<IoProc>();
  p->device = device;
  p->proc = proc;
  p->client = client;
  p->state = &s;
  AudioDeviceIOProcID id = s.next_proc++;
  s.procs.emplace(id, std::move(p));
  *out = id;
  return kAudioHardwareNoError;
}

OSStatus PulseHal::destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id) {
  State& s = *state_;
  Locked loop(s.loop);
  // Declared after the loop's lock, so the procedure is destroyed while that is still held and no
  // callback can be using it.
  std::unique_ptr<IoProc> gone;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.procs.find(id);
    if (it == s.procs.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
    gone = std::move(it->second);
    s.procs.erase(it);
  }
  s.stop(*gone);
  return kAudioHardwareNoError;
}

// Starting twice is a success that changes nothing. The loop's lock, held for the whole call,
// keeps callbacks from meeting a half-made procedure and keeps `p` valid after `mutex` is
// released.
OSStatus PulseHal::device_start(AudioObjectID device, AudioDeviceIOProcID id) {
  State& s = *state_;
  Locked loop(s.loop);
  if (s.failed) return kAudioHardwareNotRunningError;
  IoProc* p = nullptr;
  std::optional<Dev> source;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.procs.find(id);
    if (it == s.procs.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
    p = it->second.get();
    if (p->started) return kAudioHardwareNoError;
    // A device that is not an aggregate must still be a source in the model, as it may have gone
    // since the procedure was made. It is copied for use after `mutex` is released.
    if (!s.aggregates.contains(device)) {
      auto o = s.objects.find(device);
      const Dev* d = o != s.objects.end() ? s.source(o->second.name) : nullptr;
      if (d == nullptr) return kAudioHardwareBadDeviceError;
      source = *d;
    }
  }
  if (source) {
    // Set before data can arrive, because record_read() divides by it.
    p->channels = source->channels;
    p->record = s.open_record(source->name, source->rate, source->channels, &State::record_read, p, std::nullopt);
    if (p->record == nullptr) return kAudioHardwareUnspecifiedError;
  } else {
    p->tap = true;
    // The mix comes out in mono, on the loop's thread, whether a stream's data or the timer set it
    // off.
    p->mixer = std::make_unique<TapMixer>([] { return TapMixer::Clock::now(); },
                                          [p](const float* frames, std::size_t n) { State::deliver(*p, frames, n, 1); });
    p->timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (p->timer_fd >= 0) {
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(s.loop);
      p->timer = api->io_new(api, p->timer_fd, PA_IO_EVENT_INPUT, &State::mixer_timer, p);
    }
    if (p->timer == nullptr) {
      // Without its timer the mix would send nothing at all.
      s.stop(*p);
      return kAudioHardwareUnspecifiedError;
    }
  }
  {
    std::lock_guard lock(s.mutex);
    p->started = true;
  }
  // Opens streams for inputs that already exist; later ones come through reconcile_all(). With
  // none yet, the start still succeeds.
  if (!source) s.reconcile(*p);
  return kAudioHardwareNoError;
}

// Closes the streams but keeps the procedure registered, so it can be started again. After the
// return the procedure gets no more calls, and stopping one that is not running succeeds.
OSStatus PulseHal::device_stop(AudioObjectID device, AudioDeviceIOProcID id) {
  State& s = *state_;
  Locked loop(s.loop);
  IoProc* p = nullptr;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.procs.find(id);
    if (it == s.procs.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
    p = it->second.get();
  }
  {
    std::lock_guard lock(s.mutex);
    p->started = false;
  }
  s.stop(*p);
  return kAudioHardwareNoError;
}

// Without a server hal_ stays null and the backend in place is left alone.
SystemAudio::SystemAudio(std::chrono::milliseconds wait) : hal_(PulseHal::connect(wait)) {
  if (hal_) coreaudio::install_hal_backend(hal_.get());
}

// Uninstalled here, before hal_ itself is destroyed, which happens after this body has run.
SystemAudio::~SystemAudio() {
  if (hal_) coreaudio::install_hal_backend(nullptr);
}

}  // namespace tesk::pulse
