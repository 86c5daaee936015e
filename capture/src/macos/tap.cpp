/*
 * Captures what other processes play, through a Core Audio process tap. open picks the process
 * objects, creates the tap, wraps it in an aggregate device and puts a Stream on that device; each
 * step needs the one before. run then starts the device and loops on one thread, passing samples
 * to the delivery, reporting gaps, watching for the target's exit and keeping the tap's process
 * list current. Opened owns the system objects and takes them down in reverse order, on failures
 * in open as well as at the end of run.
 */
#include "capture/src/macos/tap.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/src/log.hpp"
#include "capture/src/macos/properties.hpp"
#include "capture/src/sessions.hpp"
#include "platform/src/libsystem.hpp"

namespace tesk::capture {

// Numbers the aggregate devices of this process, so that two captures never ask for the same UID.
std::atomic<std::uint32_t> AGGREGATES{0};

namespace tap {
namespace {
constexpr std::string_view target_log = "tesk_capture::macos::tap";
const std::string counterpart(text_of(Channel::Counterpart));
}  // namespace

Opened::Opened(TapList list, std::unique_ptr<ca::CATapDescription> description, std::uint32_t pid, bool output_device)
    : list(std::move(list)), description(std::move(description)), pid(pid), output_device(output_device) {}

Opened::Opened(Opened&& other) noexcept
    : list(std::move(other.list)),
      stream(std::move(other.stream)),
      tap(other.tap),
      aggregate(other.aggregate),
      description(std::move(other.description)),
      pid(other.pid),
      output_device(other.output_device) {
  // A moved-from optional still holds a value, so it is reset here; the zeroed ids keep the
  // other's destructor from destroying the tap and the device.
  other.stream.reset();
  other.tap = 0;
  other.aggregate = 0;
}

Opened::~Opened() { teardown(); }

// The stream's IO procedure runs on the aggregate device, and the device contains the tap, so they
// go in this order. Cleared ids make a second call harmless.
void Opened::teardown() {
  stream.reset();
  if (aggregate != 0) ca::AudioHardwareDestroyAggregateDevice(aggregate);
  aggregate = 0;
  if (tap != 0) ca::AudioHardwareDestroyProcessTap(tap);
  tap = 0;
  description.reset();
}

std::vector<std::uint32_t> objects_of(const std::set<std::uint32_t>& pids, const std::vector<ProcessObject>& objects) {
  std::vector<std::uint32_t> ids;
  for (const auto& o : objects)
    if (o.pid > 0 && pids.contains(std::uint32_t(o.pid))) ids.push_back(o.object);
  // Sorted and without duplicates, so that run can compare two lists directly and a mere change of
  // order does not count as a new list. For pids 10 and 11, objects 90 (pid 11), 70 (pid 10) and
  // 95 (pid 12) give 70, 90.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

ca::NSNumberArray numbers(const std::vector<std::uint32_t>& ids) { return ca::NSNumberArray(ids.begin(), ids.end()); }

ca::CFDictionary aggregate_of(const std::string& tap_uuid, const std::string& uid) {
  // The tap is referred to by its UUID, which has to be the one set on the description that
  // created it.
  ca::CFDictionary sub_tap{{"uid", ca::CFValue(tap_uuid)}, {"drift", ca::CFValue(true)}};
  return ca::CFDictionary{
      {"name", ca::CFValue("Tesk")},
      {"uid", ca::CFValue(uid)},
      {"private", ca::CFValue(true)},
      {"tapautostart", ca::CFValue(true)},
      {"taps", ca::CFValue(ca::CFArray{ca::CFValue(std::move(sub_tap))})},
  };
}

// Chooses what the tap hears. With output_device, that is everything except this process and its
// descendants, and `pid` is not used; otherwise it is just the tree below `pid`. open and each
// relist in run both come here, so the two lists follow the same rule.
std::expected<TapList, std::string> list_now(bool output_device, std::uint32_t pid) {
  auto objects = process_objects(Running::None);
  if (!objects) return std::unexpected(objects.error());
  // Only processes with an audio object can be in the list, so only their
  // ancestry is read.
  std::set<std::uint32_t> candidates;
  for (const auto& o : objects->objects)
    if (o.pid > 0) candidates.insert(std::uint32_t(o.pid));
  const std::uint32_t root = output_device ? std::uint32_t(libsystem::getpid()) : pid;
  auto tree = tree_among(root, candidates);
  if (!tree) return std::unexpected(tree.error().text());
  return TapList{output_device ? TapList::Mode::Exclude : TapList::Mode::Mixdown, objects_of(*tree, objects->objects)};
}

// Unlike list_now, this walks a full process snapshot and finds the tree of any root, without
// choosing a tap mode.
std::expected<std::vector<std::uint32_t>, std::string> tree_objects(std::uint32_t root) {
  auto objects = process_objects(Running::None);
  if (!objects) return std::unexpected(objects.error());
  auto entries = snapshot();
  if (!entries) return std::unexpected(entries.error().text());
  return objects_of(tree_of(*entries, root), objects->objects);
}

std::expected<Opened, CaptureError> open(Process& target, bool output_device, const CaptureTimings& timings) {
  // An ended target is refused before any system object is created.
  if (target.ended_flag() || target.poll_exit()) return std::unexpected(CaptureError::of(CaptureError::Kind::TargetLost));
  auto list = list_now(output_device, target.pid());
  if (!list) return std::unexpected(CaptureError::device(Channel::Counterpart, list.error()));

  auto description = std::make_unique<ca::CATapDescription>();
  if (list->mode == TapList::Mode::Exclude)
    description->initMonoGlobalTapButExcludeProcesses(numbers(list->objects));
  else
    description->initMonoMixdownOfProcesses(numbers(list->objects));
  description->setUUID(ca::NSUUIDString());
  description->setPrivate(true);
  description->setMuteBehavior(ca::CATapMuteBehavior::CATapUnmuted);  // the user keeps hearing the call

  // Built before the tap exists, so that each return below cleans up through the destructor.
  Opened opened(std::move(*list), std::move(description), target.pid(), output_device);
  ca::AudioObjectID tap = 0;
  if (ca::OSStatus s = ca::AudioHardwareCreateProcessTap(opened.description.get(), &tap); s != 0) {
    std::string detail = call_failed("AudioHardwareCreateProcessTap", s);
    log::warn(target_log, counterpart + ": " + detail);
    return std::unexpected(CaptureError::device(Channel::Counterpart, detail));
  }
  // Recorded at once; from here on an early return also destroys the tap.
  opened.tap = tap;

  auto format = property::get<ca::AudioStreamBasicDescription>(tap, ca::kAudioTapPropertyFormat);
  if (!format)
    return std::unexpected(
        CaptureError::device(Channel::Counterpart, call_failed("kAudioTapPropertyFormat", format.error())));
  // io_proc reads raw floats, so a tap in another format is refused here.
  if (!property::float_format(*format)) return std::unexpected(CaptureError::format_refused(Channel::Counterpart));

  // Process 4321 names its first aggregate app.tesk.capture.4321.0 and its next one
  // app.tesk.capture.4321.1. The pid keeps processes running at the same time apart.
  std::uint32_t n = AGGREGATES.fetch_add(1);
  std::string uid = "app.tesk.capture." + std::to_string(libsystem::getpid()) + "." + std::to_string(n);
  ca::AudioObjectID aggregate = 0;
  if (ca::OSStatus s =
          ca::AudioHardwareCreateAggregateDevice(aggregate_of(opened.description->UUIDString(), uid), &aggregate);
      s != 0) {
    std::string detail = call_failed("AudioHardwareCreateAggregateDevice", s);
    log::warn(target_log, counterpart + ": " + detail);
    return std::unexpected(CaptureError::device(Channel::Counterpart, detail));
  }
  opened.aggregate = aggregate;

  // The stream sits on the aggregate device but takes its rate from the tap's format.
  auto stream = Stream::open(aggregate, format->mSampleRate, timings.read_wait);
  if (!stream) return std::unexpected(CaptureError::device(Channel::Counterpart, stream.error()));
  opened.stream.emplace(std::move(*stream));
  return opened;
}

// Takes `opened` by value, so each way out of this function tears the capture down. It must come
// from a successful open, since the stream is used without a check.
void run(Opened opened, Process& target, const std::shared_ptr<Delivery>& delivery, const CaptureTimings& timings) {
  Stream& stream = *opened.stream;
  if (ca::OSStatus s = ca::AudioDeviceStart(opened.aggregate, stream.io_proc_id()); s != 0) {
    std::string detail = call_failed("AudioDeviceStart", s);
    log::warn(target_log, counterpart + ": " + detail);
    delivery->end_with(event::Failed{Channel::Counterpart, detail});
    return;  // teardown with `opened`
  }
  // Set only after a successful start, because release stops the device just when this flag is
  // set.
  stream.mark_started();
  BlockAssembler assembler(Channel::Counterpart);
  LoopState loop(Clock::now());
  const auto watch_start = Clock::now();
  auto last_packets = watch_start;
  auto relist_at = Clock::now();
  bool first_packet_seen = false;
  bool silence_notice = false;  // a false Packets is in force
  Clock::time_point silent_since{};
  bool target_ended = false;
  std::vector<std::int16_t> samples;

  while (!delivery->stopped()) {
    samples.clear();
    // Asks for what the next block still lacks: with 400 samples buffered, 1200 more. The read
    // returns after its wait even when nothing came, so the checks below also run while the tap is
    // silent.
    auto read = stream.read(samples, 1600 - assembler.buffered());
    if (!read) {
      log::warn(target_log, counterpart + ": " + read.error());
      delivery->end_with(event::Failed{Channel::Counterpart, read.error()});
      break;
    }
    take_samples(loop, samples, Clock::now(), assembler, *delivery);

    // Packets flowing.
    auto now = Clock::now();
    // Judged by packets and not by samples, since a packet can arrive before the converter has any
    // output.
    if (stream.packets_read() > 0) {
      if (silence_notice) {
        log::info(target_log, counterpart + ": the tap delivers packets again");
        delivery->packets(Channel::Counterpart, true);
      }
      if (!first_packet_seen) {
        first_packet_seen = true;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - watch_start).count();
        log::info(target_log,
                  counterpart + ": the tap's first packet came " + std::to_string(ms) + " ms after it started");
      }
      last_packets = now;
      silence_notice = false;
    }
    // The warning is logged once per gap, but the false notice repeats. With a limit of 1 s and
    // the last packet at 10 s, notices go out at about 11 s, 12 s and so on until a packet comes.
    if (now - last_packets >= timings.packets_silent) {
      if (!silence_notice) {
        log::warn(target_log, counterpart + ": the tap delivered no packet for 1 s");
        delivery->packets(Channel::Counterpart, false);
        silence_notice = true;
        silent_since = now;
      } else if (now - silent_since >= timings.packets_silent) {
        delivery->packets(Channel::Counterpart, false);
        silent_since = now;
      }
    }

    fill_silence(loop, Clock::now(), assembler, *delivery, timings.silence_after);
    // The stream's count is a running total; the part already reported is kept in dropped_seen.
    stream.dropped_seen = report_dropped(Channel::Counterpart, target_log, stream.dropped(), stream.dropped_seen);

    // Target exit.
    if (target.ended_flag() || target.poll_exit()) {
      // Only noted here; the event is sent after the loop.
      target_ended = true;
      break;
    }

    // Relist, at most once a second.
    auto relist_now = Clock::now();
    // Processes of the tree can start or quit during a call, so the list is read again. A failed
    // read is logged and the current list stays in use.
    if (relist_now - relist_at >= timings.relist) {
      auto list = list_now(opened.output_device, opened.pid);
      if (!list) {
        log::warn(target_log, counterpart + ": the processes were not read: " + list.error());
      } else if (*list != opened.list) {
        // Changes only the processes; whether they are included or excluded was fixed in open. The
        // tap is updated in place, so the device and the stream keep running.
        opened.description->setProcesses(numbers(list->objects));
        const ca::CATapDescription* ref = opened.description.get();
        auto a = property::address(ca::kAudioTapPropertyDescription);
        ca::OSStatus s = ca::AudioObjectSetPropertyData(opened.tap, &a, 0, nullptr, sizeof ref, &ref);
        if (s != 0) {
          // The current list stays, so the next relist tries again.
          log::warn(target_log,
                    counterpart + ": the tap kept its list: " + call_failed("kAudioTapPropertyDescription", s));
        } else {
          // Remembered only once the tap has accepted it, since the comparison above decides
          // whether to try again.
          opened.list = std::move(*list);
        }
      }
      // Moved on after failures too, so that an error is retried at the next interval and not on
      // every pass.
      relist_at = relist_now;
    }
  }
  // A stop from outside sends no event here, and a failed read has already sent its own.
  if (target_ended) delivery->end_with(event::TargetEnded{});
  // Teardown with `opened`.
}

}  // namespace tap
}  // namespace tesk::capture
