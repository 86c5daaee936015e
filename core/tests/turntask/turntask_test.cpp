// A session's turn task against the scripted live endpoint on loopback, with
// real temp folders for the session buffer and scaled timings.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/src/log.hpp"
#include "core/src/buffer_key.hpp"
#include "core/src/turns_task.hpp"
#include "core/src/vault.hpp"
#include "core/tests/buffer/fixture.hpp"
#include "core/tests/link/link_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace link_test;
using tesk::contract::SessionCloseReason;
using tesk::testkit::LiveAnswer;
using tesk::turns::Channel;
using tesk::turns::TurnTask;
using tesk::turns::TurnTaskPorts;
namespace fs = std::filesystem;

// Drives a TurnTask from outside: blocks of sound go in through its sink, commands through start,
// receipts, keep_open and finish, and the results are read from three places: the texts and frames
// the endpoint saw, the callbacks TaskFixture records, and the session folder on disk. A task
// takes in sound from its creation but dials only after start. The usual order is therefore spawn,
// speak, start, wait for a message, finish, then ended. What the endpoint answers, through
// live.then or live.reply, is set before the step that needs it. The folder outlives a task, which
// lets a second task resume the first one's turns.
tesk::turns::TurnTimings scaled() {
  tesk::turns::TurnTimings t;
  t.connect = 3s;
  t.step = 3s;
  t.backoff = {20ms, 40ms, 80ms, 100ms};
  // Kept below close_wait on purpose: a finish made while the service refuses leaves 600 ms, in
  // which an offline report due after 300 ms would show up if finishing did not hold it back.
  t.offline = 300ms;
  t.close_wait = 600ms;
  t.close_handshake = 300ms;
  t.upload_step = 5ms;
  return t;
}

// The offset is the position of the first sample in the whole signal, so blocks made one after
// another join without a jump in phase. The peak of 8000 stays well inside the 16-bit range.
std::vector<std::int16_t> tone(std::size_t count, std::size_t offset) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i + offset) / 16000.0));
  }
  return out;
}

// One turn of speech on a channel: 3 s of tone, then 1.5 s of silence.
void speak(tesk::capture::CaptureSink& sink, Channel channel) {
  // At 16000 samples a second a block of 1600 is 100 ms: 30 blocks give 48000 samples, the 3 s of
  // tone, and b * 1600 carries the phase from block to block.
  for (int b = 0; b < 30; ++b) sink.deliver(tesk::capture::event::Block{channel, tone(1600, b * 1600)});
  // 15 blocks of zeros are 24000 samples, or 1.5 s. This pause is what ends the turn: several
  // tests wait for its "turn_end" before they call finish.
  for (int b = 0; b < 15; ++b) sink.deliver(tesk::capture::event::Block{channel, std::vector<std::int16_t>(1600, 0)});
}

// Parses without exceptions, so a text that is not JSON, not an object or has no "type" gives an
// empty string instead of failing the test from inside a wait.
std::string type_of(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() && j.contains("type") ? j["type"].get<std::string>() : "";
}

// Keeps the order and length of the list. A text without a type stays in it as an empty string, so
// an unexpected message still breaks an exact comparison.
std::vector<std::string> types(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(type_of(t));
  return out;
}

// The first message of that type.
std::optional<nlohmann::json> first_of(const std::vector<std::string>& texts, const std::string& type) {
  for (const auto& t : texts) {
    // This parse may throw, but type_of has already read the same text, so for a non-empty type it
    // cannot fail here.
    if (type_of(t) == type) return nlohmann::json::parse(t);
  }
  return std::nullopt;
}

// Confirms every turn whose "turn_end" arrives.
std::vector<std::string> confirm_ends(const std::string& text) {
  // The object check has to come before value(), which throws on anything but an object. A
  // "turn_end" of turn 2 is answered with a "turn_confirmed" of turn 2; every other text gets an
  // empty list.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || j.value("type", "") != "turn_end") return {};
  return {R"({"type":"turn_confirmed","turn_number":)" + std::to_string(j["turn_number"].get<std::uint64_t>()) + "}"};
}

// Adds a turn task's surroundings to the link fixture: an encryption key held in memory, a buffer
// folder of its own and a record of what the task reports. The key protection is shared by the
// whole process, so it is reset both before and after each test; otherwise one test's key would
// reach the next.
struct TaskFixture : LinkFixture {
  TaskFixture() {
    tesk::buffer::protection::testing::reset();
    tesk::buffer::protection::keep_key_in(std::make_shared<tesk::MemoryVault>());
    // The buffer is a subfolder of the temp folder, which is why the destructor removes the parent
    // path and not root itself.
    root = tesk::buffer::test::make_temp_folder() / "buffer";
  }
  ~TaskFixture() override {
    tesk::buffer::protection::testing::reset();
    // With an error code, remove_all reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(root.parent_path(), ec);
  }

  // The callbacks hold the fixture's this pointer, so a task must be over before the fixture goes.
  // They may run on another thread than the test's, hence the atomic counter and the mutex.
  TurnTaskPorts ports(bool with_buffer = true) {
    TurnTaskPorts p{organization, trust, scaled()};
    p.service_close.stop_capture = [this] { ++stops; };
    // A call without a reason is recorded too. An empty list therefore means the callback never
    // ran, and a list with one nullopt means it ran once with no reason to give.
    p.service_close.close_reason = [this](std::optional<SessionCloseReason> r) {
      std::lock_guard lock(mutex);
      reasons.push_back(r);
    };
    // True stands for going offline and false for coming back, so one outage with a recovery reads
    // {true, false}.
    p.connection_sink = [this](bool offline) {
      std::lock_guard lock(mutex);
      connection.push_back(offline);
    };
    if (with_buffer) p.sweep = tesk::turns::SweepPort{tesk::buffer::BufferSweep(root, organization), root};
    return p;
  }

  // The long interval keeps later heartbeats out of the message lists that tests compare exactly.
  tesk::session::LiveSession session() {
    auto live = live_session();
    live.heartbeat_interval = 1h;  // only the heartbeat right after each connection
    return live;
  }

  // Waits for the task's end through its done answer.
  bool ended(TurnTask::Finishing& finishing) {
    // The lambda captures nothing and takes the pointer as a parameter, because a coroutine's
    // frame copies its parameters but not the captures of its lambda. A timeout after 20 s and a
    // channel that yields no value both leave the result empty, and so does not count as an end;
    // an answer of false fails as well.
    auto done = run_on(strand, [](TurnTask::Finishing* f) -> tesk::Async<std::optional<bool>> {
      auto receiving = tesk::with_timeout(f->done.recv(), 20s);
      auto got = co_await std::move(receiving);
      std::optional<bool> out;
      if (got) out = *got;
      co_return out;
    }(&finishing));
    return done && *done == true;
  }
  // The number of the session's last turn as finish reports it, or nothing if the channel yields
  // none. Unlike ended, this wait has no time limit of its own.
  std::optional<std::uint64_t> last(TurnTask::Finishing& finishing) {
    return run_on(strand, [](TurnTask::Finishing* f) -> tesk::Async<std::optional<std::uint64_t>> {
      auto receiving = f->last.recv();
      co_return co_await std::move(receiving);
    }(&finishing));
  }
  // Waits until a text of that type arrives on that connection (0: any).
  bool arrived(const std::string& type, std::size_t connection = 0) {
    return live.wait_for([&](const auto& seen) {
      for (const auto& t : seen.texts(connection)) {
        if (type_of(t) == type) return true;
      }
      return false;
    });
  }
  // Returns a copy made under the lock, so that a test can compare it while a callback may still
  // add to the original.
  std::vector<bool> connections() {
    std::lock_guard lock(mutex);
    return connection;
  }
  std::vector<std::optional<SessionCloseReason>> close_reasons() {
    std::lock_guard lock(mutex);
    return reasons;
  }

  fs::path root;
  // Guards reasons and connection; stops is atomic and needs no lock.
  std::mutex mutex;
  std::atomic<int> stops{0};
  std::vector<std::optional<SessionCloseReason>> reasons;
  std::vector<bool> connection;
};

TEST_F(TaskFixture, NoDialBeforeStart) {
  auto task = TurnTask::spawn(runtime.executor(), session(), ports());
  auto sink = task.sink();
  speak(*sink, Channel::Rep);
  auto finishing = task.finish();
  // The turn was cut and numbered although start never ran: taking in sound does not depend on a
  // connection.
  EXPECT_EQ(last(finishing), 1u);
  ASSERT_TRUE(ended(finishing));
  EXPECT_EQ(live.seen().attempts.size(), 0u);
  EXPECT_EQ(kit.connections(), 0u);
  EXPECT_TRUE(close_reasons().empty());  // neither closed by the service nor ended by itself
}

TEST_F(TaskFixture, AConnectionAnnouncesTheHeldTurnsThenTheWaitingReceiptsThenAHeartbeat) {
  auto task = TurnTask::spawn(runtime.executor(), session(), ports());
  auto sink = task.sink();
  speak(*sink, Channel::Rep);
  task.receipts({{"Card_0123456789abcdefg", tesk::contract::ReceiptKind::Shown}});
  task.receipts({});  // nothing
  task.start();
  // The heartbeat is the last thing sent after a connection opens, so once it is the newest text
  // the list before it is complete.
  ASSERT_TRUE(live.wait_for([](const auto& s) {
    auto t = s.texts();
    return !t.empty() && type_of(t.back()) == "heartbeat";
  }));
  auto texts = live.seen().texts(1);
  EXPECT_EQ(types(texts), (std::vector<std::string>{"turn_start", "turn_end", "display_receipt", "heartbeat"}));
  EXPECT_EQ(nlohmann::json::parse(texts[2])["last_turn_number"], 1);
  // nlohmann::json sorts object keys, so the dump can be compared as one string whatever the order
  // in which the task wrote the fields.
  EXPECT_EQ(nlohmann::json::parse(texts[3]).dump(),
            R"({"epoch":3,"microphone_health":"healthy","session_id":"Sess_ion-0123456789abc","target_health":"healthy","type":"heartbeat"})");
  // The turn's audio came between its start and its end.
  auto frames = live.seen().frames;
  // The frames include the four texts above, so a fifth one means at least one audio frame.
  ASSERT_GT(frames.size(), 4u);
  EXPECT_FALSE(frames[0].binary);
  EXPECT_TRUE(frames[1].binary);
  // An audio frame begins with its turn number in eight bytes, highest byte first. The length 8 is
  // needed because a plain C string would stop at the first zero byte.
  EXPECT_EQ(frames[1].data.substr(0, 8), std::string("\0\0\0\0\0\0\0\x01", 8));
  auto finishing = task.finish();
  auto again = task.finish();
  EXPECT_EQ(last(finishing), 1u);
  EXPECT_EQ(last(again), 1u);  // a second finish gets the same number
  // Unconfirmed: the task ends at the deadline.
  ASSERT_TRUE(ended(finishing));
  ASSERT_TRUE(ended(again));
  // The task's answer can come before the endpoint has seen the connection end, so the close code,
  // 1000 for a normal WebSocket closure, is read only after this wait.
  ASSERT_TRUE(live.wait_for([](const auto& s) { return s.ended == 1; }));
  EXPECT_EQ(live.seen().close_codes[0], 1000);
}

TEST_F(TaskFixture, AFinishEndsAtTheLastConfirmation) {
  // Set before the task exists, so that no "turn_end" can arrive unanswered and leave the finish
  // waiting for its deadline.
  live.reply(confirm_ends);
  tesk::log::ScopedCapture logs;
  auto task = TurnTask::spawn(runtime.executor(), session(), ports());
  task.start();
  ASSERT_TRUE(live.wait_opened(1));
  auto sink = task.sink();
  speak(*sink, Channel::Counterpart);
  auto finishing = task.finish();
  EXPECT_EQ(last(finishing), 1u);
  ASSERT_TRUE(ended(finishing));
  bool confirmed = false;
  for (const auto& line : logs->messages("tesk_lib::turns")) {
    // Only the beginning is compared; what follows the colon is left open.
    confirmed = confirmed || line.starts_with("turns: turn 1 on counterpart confirmed: ");
  }
  EXPECT_TRUE(confirmed);
}

TEST_F(TaskFixture, OfflineOnceAfterTheDelayThenBackWithTheFilesUploaded) {
  // The refusals must outlast the 300 ms offline delay. The four scaled backoff steps add up to
  // only 240 ms (20 + 40 + 80 + 100), so a handful of refusals would be too few.
  for (int i = 0; i < 15; ++i) live.then(LiveAnswer::refuse(500));
  live.reply(confirm_ends);
  tesk::log::ScopedCapture logs;
  auto task = TurnTask::spawn(runtime.executor(), session(), ports());
  auto sink = task.sink();
  speak(*sink, Channel::Rep);  // held in memory while no connection exists
  task.start();
  ASSERT_TRUE(live.wait_opened(1));
  ASSERT_TRUE(live.wait_for([](const auto& s) {
    for (const auto& t : s.texts()) {
      if (type_of(t) == "turn_end") return true;
    }
    return false;
  }));
  // The finish waits until the turn has gone up. Made while still down, it would suppress the
  // offline report, as the next test shows.
  auto finishing = task.finish();
  ASSERT_TRUE(ended(finishing));
  EXPECT_EQ(connections(), (std::vector<bool>{true, false}));
  auto lines = logs->messages("tesk_lib::turns");
  // Many dials fail during the outage, yet it is logged once, not once for each failure.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "turns: the live connection is offline"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "turns: the live connection is back from offline"), 1);
  // The spilled turn went up from its file, announced as from the buffer.
  auto start = first_of(live.seen().texts(), "turn_start");
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["origin"], "buffer");
  // Confirmed: the session folder is gone.
  EXPECT_FALSE(fs::exists(root / session_id));
}

TEST_F(TaskFixture, FinishingWhileDownGoesNeitherOfflineNorToTheCeiling) {
  // Far more refusals than the task can use up before its deadline, so no dial succeeds in this
  // test.
  for (int i = 0; i < 100; ++i) live.then(LiveAnswer::refuse(500));
  tesk::log::ScopedCapture logs;
  auto live_session_ = session();
  live_session_.inactivity_ceiling = 400ms;
  auto task = TurnTask::spawn(runtime.executor(), live_session_, ports());
  // A turn nobody confirms keeps the task to its deadline. The inputs are
  // served before any timer: the finish's 600 ms outlast the offline delay
  // (300 ms) and the ceiling (400 ms).
  auto sink = task.sink();
  speak(*sink, Channel::Rep);
  task.start();
  auto finishing = task.finish();
  ASSERT_TRUE(ended(finishing));
  EXPECT_TRUE(connections().empty());
  EXPECT_EQ(stops.load(), 0);
  EXPECT_TRUE(close_reasons().empty());
}

// Waits for the task's end without a finish.
bool joined(TaskFixture& f, TurnTask& task) {
  // A value means the task ended within 20 s. Whether it ended for the right reason is left to the
  // checks that follow.
  return run_on(f.strand, [](TurnTask* t) -> tesk::Async<bool> {
    auto joining = tesk::with_timeout(t->task().join(), 20s);
    auto r = co_await std::move(joining);
    co_return r.has_value();
  }(&task));
}

TEST_F(TaskFixture, TheCeilingStopsTheCaptureWithNoReason) {
  for (int i = 0; i < 100; ++i) live.then(LiveAnswer::refuse(500));
  tesk::log::ScopedCapture logs;
  auto s = session();
  // Longer than the 300 ms offline delay, so the task is already offline when the ceiling ends it.
  // No finish is called: the task has to end by itself.
  s.inactivity_ceiling = 500ms;
  auto task = TurnTask::spawn(runtime.executor(), s, ports());
  task.start();
  ASSERT_TRUE(joined(*this, task));
  EXPECT_EQ(stops.load(), 1);
  // One entry with nothing in it: the close was reported exactly once, without a reason.
  EXPECT_EQ(close_reasons(), (std::vector<std::optional<SessionCloseReason>>{std::nullopt}));
  auto lines = logs->messages("tesk_lib::turns");
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "turns: no connection past the ceiling with no contact: the capture stops"),
            1);
}

TEST_F(TaskFixture, ARefusalForGoodEndsTheTaskWithItsReason) {
  // The 500 answers of the other tests are dialled again. This status with a reason the task knows
  // is final, so a single scripted answer is enough and the task ends without a finish.
  live.then(LiveAnswer::refuse(403, R"({"reason":"access_removed"})"));
  auto task = TurnTask::spawn(runtime.executor(), session(), ports());
  task.start();
  ASSERT_TRUE(joined(*this, task));
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(close_reasons(),
            (std::vector<std::optional<SessionCloseReason>>{SessionCloseReason::AccessRemoved}));
}

TEST_F(TaskFixture, TheServicesCloseEndsTheTaskAndDeletedForgetsTheFolder) {
  struct Case {
    std::string reason;
    SessionCloseReason expected;
    bool folder_kept;
  };
  // Every held turn is declared lost at the close, so its file goes either way.
  for (const auto& c : std::vector<Case>{{"deleted", SessionCloseReason::Deleted, false},
                                         {"no_speech", SessionCloseReason::NoSpeech, false}}) {
    // Both cases run in one fixture, so the records of the first would otherwise be counted in the
    // second.
    reasons.clear();
    stops = 0;
    auto s = session();
    // The ids differ in their last character, which gives each case its own folder under root.
    s.session_id = c.reason == "deleted" ? "Sess_ion-0123456789abc" : "Sess_ion-0123456789abd";
    // A turn left in the session's folder, unconfirmed.
    auto buffer = tesk::buffer::SessionBuffer::of(root, s);
    // Written before the task is spawned, because the task looks through the session's folder when
    // it is created.
    ASSERT_TRUE(buffer->create(1, Channel::Rep, tesk::buffer::test::packets(3), 0));
    auto task = TurnTask::spawn(runtime.executor(), s, ports());
    task.start();
    ASSERT_TRUE(live.wait_opened(live.seen().opened + 1));
    ASSERT_TRUE(live.wait_for([](const auto& seen) {
      for (const auto& t : seen.texts()) {
        if (type_of(t) == "turn_end") return true;
      }
      return false;
    }));
    // Sent once the "turn_end" has arrived: the service has the whole turn by then but has not
    // confirmed it, so it is still held when the close comes.
    live.send_text(R"({"type":"session_closed","reason":")" + c.reason + R"("})");
    // A finish made after the service's close must still get its done answer.
    auto finishing = task.finish();
    ASSERT_TRUE(ended(finishing));
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(close_reasons(), (std::vector<std::optional<SessionCloseReason>>{c.expected}));
    EXPECT_EQ(fs::exists(root / s.session_id), c.folder_kept) << c.reason;
  }
}

TEST_F(TaskFixture, ARevokedSignInInTheServicesCloseSignsOut) {
  auto task = TurnTask::spawn(runtime.executor(), session(), ports());
  task.start();
  ASSERT_TRUE(live.wait_opened(1));
  live.send_text(R"({"type":"session_closed","reason":"sign_in_revoked"})");
  // Nothing is held: the close ends the task at once.
  ASSERT_TRUE(joined(*this, task));
  EXPECT_EQ(stops.load(), 1);
  // The reason goes beyond the session here: it reaches the sign-in as a refusal, exactly once.
  EXPECT_EQ(sign_in->refusals(),
            std::vector<tesk::contract::RefusalReason>{tesk::contract::RefusalReason::SignInRevoked});
}

TEST_F(TaskFixture, AnUploadTaskSendsTheLeftTurnsAndNeverBeats) {
  auto s = session();
  // Turns 1 to 3 belong to the earlier run, so a new turn would be number 4 and the finish below
  // reports 3 as the last.
  s.next_turn = 4;
  auto buffer = tesk::buffer::SessionBuffer::of(root, s);
  ASSERT_TRUE(buffer->create(1, Channel::Rep, tesk::buffer::test::packets(12), 0));
  ASSERT_TRUE(buffer->create(2, Channel::Counterpart, tesk::buffer::test::packets(3), 0));
  // The file name gives the turn and its channel, so the task can tell which turn is lost although
  // the contents do not read.
  tesk::buffer::test::write_text(root / s.session_id / "3-rep.pcm", "TESKBUF\x02 not a block at all");
  live.reply(confirm_ends);
  tesk::log::ScopedCapture logs;
  auto task = TurnTask::spawn_upload(runtime.executor(), organization, s,
                                     tesk::turns::SweepPort{tesk::buffer::BufferSweep(root, organization), root},
                                     trust, scaled());
  EXPECT_FALSE(fs::exists(root / s.session_id / "3-rep.pcm"));  // declared lost at creation
  task.start();
  auto finishing = task.finish();
  EXPECT_EQ(last(finishing), 3u);
  ASSERT_TRUE(ended(finishing));
  auto texts = live.seen().texts();
  std::vector<std::string> got;
  for (const auto& t : texts) {
    auto j = nlohmann::json::parse(t);
    // A message without a turn number would appear with a 0, so a heartbeat would show as
    // "heartbeat 0" and break the comparison below.
    got.push_back(j["type"].get<std::string>() + " " + std::to_string(j.value("turn_number", 0ull)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"turn_lost 3", "turn_start 1", "turn_end 1", "turn_start 2", "turn_end 2"}));
  // Each packet is one binary frame: 12 of turn 1 and 3 of turn 2 make 15, on top of the five
  // texts, 20 frames in all.
  EXPECT_EQ(live.seen().frames.size(), texts.size() + 15);  // every packet once
  auto lines = logs->messages("tesk_lib::turns");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "turns: the file of turn 3 left in the folder does not read, declared lost"),
            lines.end());
  EXPECT_FALSE(fs::exists(root / s.session_id));  // every file confirmed
}

TEST_F(TaskFixture, AnInterruptedSessionKeepsItsUnconfirmedTurnsForTheResume) {
  auto task = TurnTask::spawn(runtime.executor(), session(), ports());
  task.start();
  ASSERT_TRUE(live.wait_opened(1));
  auto sink = task.sink();
  speak(*sink, Channel::Rep);
  ASSERT_TRUE(arrived("turn_end"));
  // No reply is set, so the turn is unconfirmed here. The interrupted flag makes the difference:
  // after a plain finish the folder would hold no turn, as AnEndedSessionDoesNotKeepItsTurns
  // checks.
  auto finishing = task.finish(/*interrupted=*/true);
  ASSERT_TRUE(ended(finishing));
  auto left = tesk::buffer::left_turns(root, session_id);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].turn, 1u);
  // Packets are present only if the file reads, so this covers the contents and not just the
  // file's existence.
  EXPECT_TRUE(left[0].packets);
  // Kept in the buffer, the turn the connection already had is not sent
  // again on it.
  auto sent = types(live.seen().texts(1));
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "turn_start"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "turn_end"), 1);
  // The resume's task sends it again.
  live.reply(confirm_ends);
  auto s = session();
  // Number 1 is taken by the turn in the folder, so the resumed session counts on from 2.
  s.next_turn = 2;
  auto resumed = TurnTask::spawn(runtime.executor(), s, ports());
  resumed.start();
  auto again = resumed.finish();
  ASSERT_TRUE(ended(again));
  // Connections are counted across tasks: the first task had number 1, the resumed one has number
  // 2.
  auto start = first_of(live.seen().texts(2), "turn_start");
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["origin"], "buffer");
  EXPECT_FALSE(fs::exists(root / session_id));
}

// Polls the folder until a turn file reads there, at most `limit`.
bool kept_within(const fs::path& root, const std::string& id, std::chrono::milliseconds limit) {
  // The folder is looked at before the clock, so even a limit of zero gives one attempt.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = tesk::buffer::left_turns(root, id);
    if (!left.empty() && left[0].packets) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(TaskFixture, AnInterruptionDuringAStuckSendKeepsTheTurnsThoughTheTaskIsStopped) {
  auto p = ports();
  p.timings.step = 60s;  // a send that waits far past the controller's bound
  auto task = TurnTask::spawn(runtime.executor(), session(), std::move(p));
  task.start();
  ASSERT_TRUE(live.wait_opened(1));
  auto sink = task.sink();
  speak(*sink, Channel::Rep);
  // The whole turn must be out before the endpoint stops reading, so that only the receipts get
  // stuck and the turn is merely unconfirmed.
  ASSERT_TRUE(arrived("turn_end"));
  // The endpoint stops reading and a batch far larger than the socket's
  // buffers backs up the send.
  live.hold_reads(true);
  // 20000 ids of 2000 characters are 40 million characters, before any JSON around them.
  std::vector<tesk::display::Receipt> batch(20000, tesk::display::Receipt{std::string(2000, 'C')});
  task.receipts(std::move(batch));
  auto finishing = task.finish(/*interrupted=*/true);
  // The session controller stops the task after its bound, without waiting
  // for the send.
  EXPECT_TRUE(kept_within(root, session_id, 10s));
  // Abort alone does not wait. The join makes sure the task no longer runs when the folder is
  // read.
  task.abort();
  (void)run_on(strand, task.task().join());
  auto left = tesk::buffer::left_turns(root, session_id);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].turn, 1u);
  EXPECT_TRUE(left[0].packets);
  live.hold_reads(false);
}

TEST_F(TaskFixture, ALeftTurnWhoseKeyComesLaterIsSentOnceItLoads) {
  // The test keeps its own handle on the vault, so the key outlives the resets of the protection
  // and the second run can load the one that encrypted the turn.
  auto vault = std::make_shared<tesk::MemoryVault>();
  tesk::buffer::protection::testing::reset();
  tesk::buffer::protection::keep_key_in(vault);
  {
    // The inner scope destroys the first task before the protection is reset, so no task runs
    // while its key state is replaced.
    auto task = TurnTask::spawn(runtime.executor(), session(), ports());
    task.start();
    ASSERT_TRUE(live.wait_opened(1));
    auto sink = task.sink();
    speak(*sink, Channel::Rep);
    auto finishing = task.finish(/*interrupted=*/true);
    ASSERT_TRUE(ended(finishing));
  }
  ASSERT_EQ(tesk::buffer::left_turns(root, session_id).size(), 1u);
  // A later run: the key is not loaded yet and the keychain is locked.
  tesk::buffer::protection::testing::reset();
  tesk::buffer::protection::keep_key_in(vault);
  // Must come before the spawn, as the folder is read when the task is created and the key would
  // load at once.
  vault->fail_load(std::string("locked"));
  tesk::log::ScopedCapture logs;
  live.reply(confirm_ends);
  auto s = session();
  s.next_turn = 2;
  auto resumed = TurnTask::spawn(runtime.executor(), s, ports());
  resumed.start();
  ASSERT_TRUE(live.wait_opened(2));
  auto warnings = logs->messages("tesk_lib::turns");
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "turns: the file of turn 1 left in the folder is kept, its key is not available now"),
            warnings.end());
  // A missing key is not a damaged file: a turn that cannot be read for now is kept, while the
  // unreadable file of the upload test is declared lost and removed.
  EXPECT_TRUE(fs::exists(root / session_id));
  // Nothing else is called on the task. It has to try the key again by itself and send the turn
  // over the connection already open, number 2.
  vault->fail_load(std::nullopt);
  ASSERT_TRUE(arrived("turn_end", 2));
  auto start = first_of(live.seen().texts(2), "turn_start");
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["turn_number"], 1);
  EXPECT_EQ((*start)["origin"], "buffer");
  auto again = resumed.finish();
  ASSERT_TRUE(ended(again));
  EXPECT_FALSE(fs::exists(root / session_id));  // confirmed: the file and its folder are gone
}

// The same steps as the interrupted session, with a plain finish: unconfirmed at the deadline, the
// turn is given up and leaves nothing for a resume.
TEST_F(TaskFixture, AnEndedSessionDoesNotKeepItsTurns) {
  auto task = TurnTask::spawn(runtime.executor(), session(), ports());
  task.start();
  ASSERT_TRUE(live.wait_opened(1));
  auto sink = task.sink();
  speak(*sink, Channel::Rep);
  auto finishing = task.finish();
  ASSERT_TRUE(ended(finishing));
  EXPECT_TRUE(tesk::buffer::left_turns(root, session_id).empty());
}

TEST_F(TaskFixture, KeepOpenGoesOutOnlyOverAnOpenConnection) {
  tesk::log::ScopedCapture logs;
  auto task = TurnTask::spawn(runtime.executor(), session(), ports());
  task.keep_open();  // no connection yet
  task.start();
  // The heartbeat right after the connection opened: the task has the socket.
  ASSERT_TRUE(live.wait_for([](const auto& seen) {
    for (const auto& t : seen.texts()) {
      if (type_of(t) == "heartbeat") return true;
    }
    return false;
  }));
  task.keep_open();
  ASSERT_TRUE(live.wait_for([](const auto& seen) {
    for (const auto& t : seen.texts()) {
      if (type_of(t) == "keep_open") return true;
    }
    return false;
  }));
  auto finishing = task.finish();
  ASSERT_TRUE(ended(finishing));
  auto texts = live.seen().texts();
  // Two calls but one message: unlike receipts, a keep_open made without a connection is not held
  // for the next one.
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return type_of(t) == "keep_open"; }),
            1);
  auto lines = logs->messages("tesk_lib::turns");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "turns: keep_open dropped, with no connection or the session ending"),
            1);
}

// Default devices that change after the first reading, with a headset.
class ChangingDevices final : public tesk::devices::AudioDevices {
 public:
  tesk::devices::DevicesReading read() override {
    tesk::capture::DefaultDevices d;
    // Only the first reading says "speakers" and all later ones say "headphones", so there is a
    // single change to find however often the devices are read.
    d.output = calls_++ == 0 ? "speakers" : "headphones";
    return d;
  }
  tesk::devices::HeadsetSignal headset() override { return tesk::devices::HeadsetSignal::Confirmed; }

 private:
  std::atomic<int> calls_{0};
};

TEST_F(TaskFixture, TheDeviceReadersBeginWithTheStartAndReportAChange) {
  tesk::log::ScopedCapture logs;
  auto p = ports();
  p.devices = tesk::turns::DeviceSource{std::make_shared<ChangingDevices>(), 20ms};
  // Declared before the task because device_sink holds a reference to it: locals are destroyed in
  // reverse order, so the counter outlives the task.
  std::atomic<int> signals{0};
  p.device_sink = [&signals](tesk::devices::HeadsetSignal s) {
    if (s == tesk::devices::HeadsetSignal::Confirmed) ++signals;
  };
  auto task = TurnTask::spawn(runtime.executor(), session(), std::move(p));
  task.start();
  // A bound on the polling, so that a missing report fails the check below instead of hanging the
  // run.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (signals.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  auto finishing = task.finish();
  ASSERT_TRUE(ended(finishing));
  EXPECT_GE(signals.load(), 1);
  auto lines = logs->messages("tesk_lib::turns");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "turns: a default device of the session Sess_ion-0123456789abc changed, headset Confirmed"),
            lines.end());
}

}  // namespace
