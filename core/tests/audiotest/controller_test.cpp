// The audio test controller over scripted ports: listings and the chosen
// app, starts and their answers, stops, the step mark and the headset.
#include <gtest/gtest.h>

#include "base/src/log.hpp"
#include "base/src/task.hpp"
#include "fakes.hpp"

namespace audiotest {
namespace {

using contract::CaptureScope;
using Kind = capture::CaptureError::Kind;

// The answer follows the catalogue's order, not the process list's, and an app appears once
// however many processes match: Call runs as pids 10 and 11 and gives one entry. Gone is left out
// because ignoring case does not make the accented name equal to the plain one.
TEST(RunningApps, MatchesProcessNamesIgnoringAsciiCaseOncePerApp) {
  const std::vector<RecognizedApp> catalogue = {
      app("meet", "Meet", "Meet Helper", true),
      app("call", "Call", "call.exe"),
      app("talk", "Talk", "Talk", false, CaptureScope::OutputDevice),
      app("gone", "Gone", "gone"),
  };
  const std::vector<capture::ProcessEntry> processes = {process("CALL.EXE", 10), process("call.exe", 11),
                                                        process("meet helper", 12), process("Talk", 13),
                                                        process("Góne", 14)};
  // The last field, degraded_isolation, is true for a browser target and for an app captured
  // through the output device. Call is neither, so it alone gets false.
  EXPECT_EQ(running_apps(catalogue, processes),
            (std::vector<RunningApp>{{"meet", "Meet", true, CaptureScope::ProcessTree, true},
                                     {"call", "Call", false, CaptureScope::ProcessTree, false},
                                     {"talk", "Talk", false, CaptureScope::OutputDevice, true}}));
}

// An app is chosen only when exactly one running app is not a browser target; browser targets
// neither count nor get chosen. With a, w1 and w2 running the choice is a, while a and b together
// leave it empty, as does w1 alone.
TEST(Controller, TheChosenApp) {
  struct Case {
    const char* what;
    std::vector<RecognizedApp> catalogue;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"one app that is not a browser target", {app("a", "A", "a")}, "a"},
      {"two that are not", {app("a", "A", "a"), app("b", "B", "b")}, std::nullopt},
      {"one beside two browser targets", {app("w1", "W1", "w1", true), app("a", "A", "a"), app("w2", "W2", "w2", true)},
       "a"},
      {"only browser targets", {app("w1", "W1", "w1", true)}, std::nullopt},
      {"an output-device app still counts", {app("o", "O", "o", false, CaptureScope::OutputDevice)}, "o"},
      {"nothing runs", {app("z", "Z", "not running")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.catalog->set(c.catalogue);
    // The same five names run in every case, so the catalogue alone decides what is listed. The
    // app z has no process here, which gives the last case its empty listing.
    rig.processes->set(std::vector<capture::ProcessEntry>{process("a", 1), process("b", 2), process("w1", 3),
                                                          process("w2", 4), process("o", 5)});
    auto detected = rig.detected();
    EXPECT_EQ(detected.state, DetectedApps::State::Listed);
    EXPECT_EQ(detected.chosen, c.chosen);
  }
}

// The steps build on each other: detected() stores the catalogue it loads, and capture_of() looks
// ids up in that stored copy. The catalogue failures come last because they wipe what the earlier
// checks rely on.
TEST(Controller, ListingsAndTheirFailures) {
  Rig rig;
  log::ScopedCapture logs;
  // An empty catalogue.
  EXPECT_EQ(rig.detected().to_json().dump(), R"({"state":"listed","running":[],"chosen":null,"recognized":[]})");

  rig.catalog->set(std::vector<RecognizedApp>{app("call", "Call", "Call"), app("talk", "Talk", "talk")});
  rig.processes->set(std::vector<capture::ProcessEntry>{process("call", 5)});
  EXPECT_EQ(rig.detected().to_json().dump(),
            R"({"state":"listed","running":[{"app_id":"call","name":"Call","browser_target":false,)"
            R"("capture_scope":"process_tree","degraded_isolation":false}],"chosen":"call","recognized":["Call","Talk"]})");
  // The app id matches byte for byte; the process name ignored case.
  EXPECT_EQ(rig.controller.capture_of("call"), (CaptureTarget{"Call", CaptureScope::ProcessTree}));
  // Talk is not running, yet it has a target: the lookup asks the stored catalogue, not the
  // process list. For the same reason a target holds the catalogue's spelling of the process name,
  // Call, and not the running call.
  EXPECT_EQ(rig.controller.capture_of("talk"), (CaptureTarget{"talk", CaptureScope::ProcessTree}));
  EXPECT_EQ(rig.controller.capture_of("CALL"), std::nullopt);

  // A process-list failure keeps the stored catalogue.
  rig.processes->set(std::unexpected(capture::TargetError::unreadable("proc_listallpids: errno 13")));
  EXPECT_EQ(rig.detected().state, DetectedApps::State::Unavailable);
  // The list now throws instead of returning an error, and the answer is the same. The switch
  // stays on, so the catalogue failures below are answered while the process list is broken too.
  rig.processes->set_throws(true);
  EXPECT_EQ(rig.detected().state, DetectedApps::State::Unavailable);
  EXPECT_TRUE(rig.controller.capture_of("call").has_value());

  // A catalogue failure empties it.
  struct Case {
    CatalogError error;
    const char* json;
  };
  // OutsideWindow alone gets a state of its own; the other errors share unavailable and can be
  // told apart only in the log.
  for (Case c : {Case{CatalogError::OutsideWindow, R"({"state":"outside_window"})"},
                 Case{CatalogError::Unreachable, R"({"state":"unavailable"})"},
                 Case{CatalogError::Revoked, R"({"state":"unavailable"})"},
                 Case{CatalogError::Malformed, R"({"state":"unavailable"})"}}) {
    rig.catalog->set(std::unexpected(c.error));
    EXPECT_EQ(rig.detected().to_json().dump(), c.json);
  }
  EXPECT_EQ(rig.controller.capture_of("call"), std::nullopt);
  // One line for the process list that returned an error and one for each catalogue error. The
  // listing that threw adds nothing under this log target.
  EXPECT_EQ(logs->messages("tesk_lib::audio_test"),
            (std::vector<std::string>{"audio test: the processes were not read: "
                                      "the processes could not be read: proc_listallpids: errno 13",
                                      "audio test: the catalog was not read: OutsideWindow",
                                      "audio test: the catalog was not read: Unreachable",
                                      "audio test: the catalog was not read: Revoked",
                                      "audio test: the catalog was not read: Malformed"}));
}

// The fake numbers its starts, so the journal shows that the old test ended before the new one
// began: stop 1 stands between start 1 and start 2.
TEST(Controller, AStartStopsThePreviousTestFirst) {
  Rig rig;
  rig.catalog->set(std::vector<RecognizedApp>{app("call", "Call", "Call", false, CaptureScope::OutputDevice)});
  rig.processes->set(std::vector<capture::ProcessEntry>{process("Call", 5)});
  // Starting by app id needs a listing first, since that fills the catalogue in which the app's
  // capture target is found.
  rig.detected();
  EXPECT_EQ(rig.start(std::nullopt), AudioTestStart::Started);
  EXPECT_EQ(rig.start("call"), AudioTestStart::Started);
  EXPECT_EQ(rig.start("call"), AudioTestStart::Started);
  EXPECT_EQ(rig.capture->journal(), (std::vector<std::string>{"start 1", "stop 1", "start 2", "stop 2", "start 3"}));
  EXPECT_EQ(rig.capture->targets(),
            (std::vector<std::optional<CaptureTarget>>{std::nullopt, CaptureTarget{"Call", CaptureScope::OutputDevice},
                                                       CaptureTarget{"Call", CaptureScope::OutputDevice}}));
  EXPECT_EQ(rig.capture->live(), 1);

  // An app id the listing did not offer: the old test is stopped, none starts, nothing is logged.
  log::ScopedCapture logs;
  // Call is the app's name while its id is call, and ids match byte for byte.
  EXPECT_EQ(rig.start("Call"), AudioTestStart::Failed);
  EXPECT_EQ(rig.capture->journal().back(), "stop 3");
  EXPECT_EQ(rig.capture->live(), 0);
  EXPECT_TRUE(logs->messages("tesk_lib::audio_test").empty());

  // Stop and finish with no test running do nothing more.
  rig.stop();
  rig.finish();
  EXPECT_EQ(rig.capture->journal().size(), 6u);
}

// With no catalogue stored, the start fails before it reaches the capture port. The fake journals
// even a start it refuses, so an empty journal proves that none was tried.
TEST(Controller, AStartBeforeAnyListingFails) {
  Rig rig;
  EXPECT_EQ(rig.start("call"), AudioTestStart::Failed);
  EXPECT_TRUE(rig.capture->journal().empty());
}

// The order in which the spawned calls run is not fixed, so the test checks only what must hold in
// each order: tests do not overlap, and a start succeeds whether or not another test is running.
TEST(Controller, ConcurrentStartsAndStopsRunOneAfterTheOther) {
  Rig rig;
  std::vector<Task<AudioTestStart>> starts;
  std::vector<Task<void>> stops;
  for (int i = 0; i < 8; ++i) {
    starts.push_back(spawn(rig.runtime.executor(), rig.controller.start(std::nullopt)));
    stops.push_back(spawn(rig.runtime.executor(), rig.controller.stop()));
  }
  for (auto& s : starts) {
    auto result = rig.runtime.block_on(s.join());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, AudioTestStart::Started);
  }
  for (auto& s : stops) EXPECT_TRUE(rig.runtime.block_on(s.join()).has_value());
  // One of the starts may have run after the last of the stops, so a final stop is needed before
  // live can be expected to be 0.
  rig.stop();
  // Never two tests at once: every start after the first follows a stop.
  auto journal = rig.capture->journal();
  int live = 0;
  for (const auto& line : journal) {
    // The journal holds only start and stop lines, so this counts the running tests. The lines
    // start 1, stop 1, start 2 give 1, 0, 1; start 1, start 2 would give 2 and fail, and a stop
    // with nothing running would give -1.
    live += line.starts_with("start") ? 1 : -1;
    EXPECT_LE(live, 1);
    EXPECT_GE(live, 0);
  }
  EXPECT_EQ(rig.capture->live(), 0);
}

// Ties a start error to the answer the caller gets and to the line in the log. The answer is
// coarser than the error: a detail such as AudioDeviceStart: -9 or the number of roots appears in
// the log only.
TEST(Controller, TheAnswersOfStartErrors) {
  using capture::Channel;
  using capture::CaptureError;
  using capture::TargetError;
  struct Case {
    StartError error;
    AudioTestStart answer;
    const char* logged;
  };
  // For a refused format or a device error the channel decides: Rep gives MicrophoneFailed,
  // Counterpart gives AppAudioFailed. TargetLost and NotRunning both end as AppNotRunning, and
  // Unsupported and Unreadable fall to the general Failed.
  const Case cases[] = {
      {{CaptureError::of(Kind::MicrophoneBlocked)}, AudioTestStart::MicrophoneBlocked, "Capture(MicrophoneBlocked)"},
      {{CaptureError::of(Kind::NoMicrophone)}, AudioTestStart::NoMicrophone, "Capture(NoMicrophone)"},
      {{CaptureError::of(Kind::MicrophoneInUse)}, AudioTestStart::MicrophoneInUse, "Capture(MicrophoneInUse)"},
      {{CaptureError::of(Kind::AudioServiceStopped)}, AudioTestStart::AudioServiceStopped,
       "Capture(AudioServiceStopped)"},
      {{CaptureError::of(Kind::TargetLost)}, AudioTestStart::AppNotRunning, "Capture(TargetLost)"},
      {{CaptureError::format_refused(Channel::Rep)}, AudioTestStart::MicrophoneFailed,
       "Capture(FormatRefused { channel: Rep })"},
      {{CaptureError::format_refused(Channel::Counterpart)}, AudioTestStart::AppAudioFailed,
       "Capture(FormatRefused { channel: Counterpart })"},
      {{CaptureError::device(Channel::Rep, "AudioDeviceStart: -9")}, AudioTestStart::MicrophoneFailed,
       "Capture(Device { channel: Rep, detail: \"AudioDeviceStart: -9\" })"},
      {{CaptureError::device(Channel::Counterpart, "AudioHardwareCreateProcessTap: -1")},
       AudioTestStart::AppAudioFailed,
       "Capture(Device { channel: Counterpart, detail: \"AudioHardwareCreateProcessTap: -1\" })"},
      {{CaptureError::of(Kind::Unsupported)}, AudioTestStart::Failed, "Capture(Unsupported)"},
      {{TargetError::not_running()}, AudioTestStart::AppNotRunning, "Target(NotRunning)"},
      {{TargetError::ambiguous(2)}, AudioTestStart::AppAmbiguous, "Target(Ambiguous { roots: 2 })"},
      {{TargetError::unreadable("kqueue: errno 24")}, AudioTestStart::Failed,
       "Target(Unreadable { detail: \"kqueue: errno 24\" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    Rig rig;
    rig.capture->fail_next(c.error);
    log::ScopedCapture logs;
    // No app is asked for even with the target errors: the answer depends on the error the port
    // returns, not on the request.
    EXPECT_EQ(rig.start(std::nullopt), c.answer);
    EXPECT_EQ(logs->messages("tesk_lib::audio_test"),
              std::vector<std::string>{std::string("audio test: the capture did not start: ") + c.logged});
    EXPECT_EQ(rig.capture->live(), 0);
  }
  const std::pair<AudioTestStart, const char*> texts[] = {
      {AudioTestStart::Started, "started"},
      {AudioTestStart::MicrophoneBlocked, "microphone_blocked"},
      {AudioTestStart::NoMicrophone, "no_microphone"},
      {AudioTestStart::MicrophoneInUse, "microphone_in_use"},
      {AudioTestStart::AudioServiceStopped, "audio_service_stopped"},
      {AudioTestStart::MicrophoneFailed, "microphone_failed"},
      {AudioTestStart::AppAudioFailed, "app_audio_failed"},
      {AudioTestStart::AppNotRunning, "app_not_running"},
      {AudioTestStart::AppAmbiguous, "app_ambiguous"},
      {AudioTestStart::Failed, "failed"},
  };
  for (auto [value, text] : texts) EXPECT_EQ(to_text(value), text);
}

// Plays a block of app audio into the callback the controller handed to the capture and watches
// the sink. The callback of a microphone-only test drops the block; that of an app test turns it
// into one event.
TEST(Controller, TheSinkOfATestHasACounterpartOnlyWithAnApp) {
  Rig rig;
  rig.catalog->set(std::vector<RecognizedApp>{app("call", "Call", "Call")});
  rig.processes->set(std::vector<capture::ProcessEntry>{process("Call", 5)});
  rig.detected();
  const capture::event::Block quiet{capture::Channel::Counterpart, std::vector<std::int16_t>(1600, 0)};
  ASSERT_EQ(rig.start(std::nullopt), AudioTestStart::Started);
  rig.capture->last_sink()(quiet);  // a microphone-only test ignores it
  EXPECT_TRUE(rig.sink->events().empty());
  ASSERT_EQ(rig.start("call"), AudioTestStart::Started);
  rig.capture->last_sink()(quiet);
  ASSERT_EQ(rig.sink->events().size(), 1u);
  // A block of zeros reads as -90 and not heard. The rep side shows the same values although no
  // microphone block came, so a channel without audio starts there too.
  EXPECT_EQ(audio_test::to_json(rig.sink->events()[0]).dump(),
            R"({"state":"running","rep":{"level_dbfs":-90,"heard":false},"counterpart":{"level_dbfs":-90,"heard":false}})");
}

// Until finish() has run, step() asks the mark anew each time; from then on the controller answers
// Done from memory. The first table covers the reading, the second the finishing.
TEST(Controller, TheStepAndTheMark) {
  struct Case {
    const char* what;
    std::expected<bool, std::string> read;
    AudioTestStep step;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"the mark says done", true, AudioTestStep::Done, {}},
      {"the mark says nothing", false, AudioTestStep::Pending, {}},
      {"the mark cannot be read", std::unexpected(std::string("PermissionDenied")), AudioTestStep::Pending,
       {"audio test: the mark was not read: PermissionDenied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.mark->read_answer = c.read;
    log::ScopedCapture logs;
    EXPECT_EQ(rig.controller.step(), c.step);
    EXPECT_EQ(rig.controller.step(), c.step) << "a read never sets done";
    // Two calls make two reads even when the first said done: an answer from the file is not
    // remembered.
    EXPECT_EQ(rig.mark->reads, 2);
    // An unreadable mark is logged on each of the two calls, hence the doubling.
    EXPECT_EQ(logs->messages("tesk_lib::audio_test").size(), c.logged.size() * 2);
    if (!c.logged.empty()) EXPECT_EQ(logs->messages("tesk_lib::audio_test")[0], c.logged[0]);
  }

  // A finish marks done for the run even when the mark is not written.
  struct Finish {
    const char* what;
    std::expected<void, std::string> write;
    bool throws;
    std::vector<std::string> logged;
  };
  const Finish finishes[] = {
      {"written", {}, false, {}},
      {"not written", std::unexpected(std::string("ReadOnlyFilesystem")), false,
       {"audio test: the mark was not written: ReadOnlyFilesystem"}},
      {"the write's task failed", {}, true, {"audio test: the mark was not written"}},
  };
  for (const Finish& f : finishes) {
    SCOPED_TRACE(f.what);
    Rig rig;
    rig.mark->write_answer = f.write;
    rig.mark->write_throws = f.throws;
    ASSERT_EQ(rig.start(std::nullopt), AudioTestStart::Started);
    log::ScopedCapture logs;
    rig.finish();
    EXPECT_EQ(rig.capture->live(), 0) << "the test stopped first";
    EXPECT_EQ(rig.mark->writes, 1);
    // Done holds in the cases where the write failed as well, so the step does not come back
    // during this run.
    EXPECT_EQ(rig.controller.step(), AudioTestStep::Done);
    EXPECT_EQ(rig.mark->reads, 0) << "done answers without reading";
    EXPECT_EQ(logs->messages("tesk_lib::audio_test"), f.logged);
  }
}

TEST(Controller, TheHeadset) {
  Rig rig;
  for (auto v : {audio_test::HeadsetSignal::Confirmed, audio_test::HeadsetSignal::Absent,
                 audio_test::HeadsetSignal::Uncertain}) {
    rig.headset->value = v;
    EXPECT_EQ(rig.headset_signal(), v);
  }
  // The value is Confirmed on purpose: the Uncertain below can then come only from how the throw
  // is handled.
  rig.headset->value = audio_test::HeadsetSignal::Confirmed;
  rig.headset->throws = true;
  EXPECT_EQ(rig.headset_signal(), audio_test::HeadsetSignal::Uncertain);
  EXPECT_EQ(audio_test::wire_text(audio_test::HeadsetSignal::Confirmed), "confirmed");
  EXPECT_EQ(audio_test::wire_text(audio_test::HeadsetSignal::Absent), "absent");
  EXPECT_EQ(audio_test::wire_text(audio_test::HeadsetSignal::Uncertain), "uncertain");
  EXPECT_EQ(audio_test::headset_of(capture::HeadsetSignal::Confirmed), audio_test::HeadsetSignal::Confirmed);
  EXPECT_EQ(audio_test::headset_of(capture::HeadsetSignal::Absent), audio_test::HeadsetSignal::Absent);
  EXPECT_EQ(audio_test::headset_of(capture::HeadsetSignal::Uncertain), audio_test::HeadsetSignal::Uncertain);
}

}  // namespace
}  // namespace audiotest
