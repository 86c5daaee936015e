// Held turns on disk: going offline, the paced upload after a reconnect,
// appends that fail, files that do not read and the key that is not there
// yet; on real temp folders with the real sealing.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "base/src/log.hpp"
#include "base/src/random.hpp"
#include "core/src/turn_files.hpp"
#include "core/tests/buffer/fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tesk::buffer::Channel;
using tesk::buffer::test::packets;
using tesk::contract::TurnLossReason;
using tesk::contract::TurnOrigin;
using tesk::turns::FileAudio;
using tesk::turns::Held;
using tesk::turns::HeldTurns;
using tesk::turns::MemoryAudio;
using tesk::turns::Message;
using tesk::turns::Messages;
using tesk::turns::TurnFiles;
using tesk::wire_audio::Packet;

// The three text helpers below spell this id out again inside their literals, so a change here has
// to be made in each of them too.
constexpr std::string_view sid = "AbCdEfGhIjKlMnOpQr-_12";

// The result is compared as exact text, so key order and the absence of spaces are part of what is
// checked. The default epoch of 3 matches session(3) and the epoch that memory_turn and file_turn
// set.
std::string start_text(std::uint64_t turn, std::string_view channel, std::string_view origin, int epoch = 3) {
  return R"({"type":"turn_start","session_id":"AbCdEfGhIjKlMnOpQr-_12","epoch":)" + std::to_string(epoch) +
         R"(,"turn_number":)" + std::to_string(turn) + R"(,"channel":")" + std::string(channel) +
         R"(","origin":")" + std::string(origin) + R"("})";
}
std::string end_text(std::uint64_t turn, int epoch = 3) {
  return R"({"type":"turn_end","session_id":"AbCdEfGhIjKlMnOpQr-_12","epoch":)" + std::to_string(epoch) +
         R"(,"turn_number":)" + std::to_string(turn) + "}";
}
std::string lost_text(std::uint64_t turn, std::string_view reason, int epoch = 3) {
  return R"({"type":"turn_lost","session_id":"AbCdEfGhIjKlMnOpQr-_12","epoch":)" + std::to_string(epoch) +
         R"(,"turn_number":)" + std::to_string(turn) + R"(,"reason":")" + std::string(reason) + R"("})";
}

// The frames of packets [from, to) of `all`, as the link sends them: the
// 8-byte big-endian turn number, then the packet.
std::vector<Message> frames(std::uint64_t turn, const std::vector<Packet>& all, std::size_t from, std::size_t to) {
  std::vector<Message> out;
  for (std::size_t i = from; i < to; ++i) {
    std::vector<std::uint8_t> bytes;
    // Walks from the top byte down, so turn 10 becomes seven zero bytes and then 0x0A.
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(turn >> shift));
    bytes.insert(bytes.end(), all[i].bytes.begin(), all[i].bytes.end());
    out.push_back(Message::frame(std::move(bytes)));
  }
  return out;
}

Messages seq(std::initializer_list<std::vector<Message>> parts) {
  Messages out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<Message> text(std::string t) { return {Message::of_text(std::move(t))}; }

// What the first n packets weigh on the link: each carries the 8 bytes of turn number that
// frames() puts before it. The JSON messages are not part of the sum, so the byte counts compared
// with it cover audio frames only.
std::uint64_t wire_bytes(const std::vector<Packet>& ps, std::size_t n) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += ps[i].bytes.size() + 8;
  return sum;
}

// Builds a turn whose packets all count as sent already, unlike file_turn, which leaves the
// counters alone. The origin is not set either, and the first test relies on that default being
// Live.
Held memory_turn(std::vector<Packet> ps, Channel channel = Channel::Rep, bool ended = true) {
  Held h;
  h.counted = ps.size();
  // Has to come before the next line, which moves the packets out of ps.
  h.bytes = wire_bytes(ps, ps.size());
  h.audio = MemoryAudio{std::move(ps)};
  h.epoch = 3;
  h.channel = channel;
  h.ended = ended;
  return h;
}

class TurnFilesTest : public tesk::buffer::test::BufferTest {
 protected:
  // With the default contact of 1000000 ms the deadline is 1000000 + 900000 + 300000 = 2200000.
  // Each call makes a new TurnFiles, so queue, connection and last contact start afresh while the
  // files on disk stay.
  TurnFiles files(std::chrono::system_clock::time_point contact = std::chrono::system_clock::time_point{} +
                                                                   1000000ms) const {
    return TurnFiles(session(3), std::string(sid), 900000, 300000, contact);
  }
  // A turn that already lives in its file (as one left by an earlier run:
  // nothing counted yet).
  Held file_turn(TurnFiles& f, HeldTurns& held, std::uint64_t turn, const std::vector<Packet>& ps,
                 bool ended = true) {
    // The file is written before the turn is in held; the caller has to add the returned turn
    // under the same number, or the file has no owner there. EXPECT is used because ASSERT cannot
    // stand in a function that returns a value.
    EXPECT_TRUE(f.write_new(held, turn, Channel::Rep, ps));
    Held h;
    // In order: packets in the file, 1600 for each of them (3 packets give 4800), the connection
    // the progress belongs to, packets sent on it, and whether turn_start and turn_end went out.
    // The zeros and falses mean that no connection has seen the turn.
    h.audio = FileAudio{ps.size(), 1600 * ps.size(), 0, 0, false, false};
    h.epoch = 3;
    h.origin = TurnOrigin::Buffer;
    h.ended = ended;
    return h;
  }
  // Passed by reference to upload and append, which raise it when a turn_end goes out and not for
  // frames alone. The fixture is built anew for each test, so it starts at 0.
  std::uint64_t highest = 0;
};

// Four turns cover the cases of going offline: ended, unwritable, still being spoken and already
// lost. One failing file must not stop the turns after it, which is why the blocked turn 6 stands
// between 5 and 7.
TEST_F(TurnFilesTest, GoingOfflineWritesEachMemoryTurnInOrderAndAFailingOneStaysInMemory) {
  tesk::log::ScopedCapture logs;
  auto f = files();
  HeldTurns held;
  const auto a = packets(3), b = packets(4), c = packets(2);
  held.emplace(5, memory_turn(a));
  held.emplace(6, memory_turn(b, Channel::Counterpart));
  held.emplace(7, memory_turn(c, Channel::Rep, false));  // still being spoken
  Held gone = memory_turn({});
  gone.lost = TurnLossReason::HoldExceeded;
  held.emplace(8, std::move(gone));
  // Turn 6's file cannot be written: a folder stands where it would go.
  fs::create_directories(folder() / "6-counterpart.pcm");

  // The two calls do separate work: a turn becomes a Buffer turn even when its file cannot be
  // written, as turn 6 shows, so the origin does not tell where the audio is.
  f.pass_to_buffer(held);
  f.spill(held);

  EXPECT_EQ(std::get<FileAudio>(held.at(5).audio), (FileAudio{3, 4800, 0, 0, false, false}));
  EXPECT_EQ(std::get<FileAudio>(held.at(7).audio), (FileAudio{2, 3200, 0, 0, false, false}));
  ASSERT_TRUE(held.at(6).in_memory());
  // The failed write must not have taken the packets out of memory, since they are the only copy.
  EXPECT_EQ(std::get<MemoryAudio>(held.at(6).audio).packets, b);
  for (auto t : {5, 6, 7}) EXPECT_EQ(held.at(t).origin, TurnOrigin::Buffer) << t;
  EXPECT_EQ(held.at(8).origin, TurnOrigin::Live);  // a lost turn is left as it was
  EXPECT_EQ(tesk::buffer::test::ok(session().read_all(5, Channel::Rep)), a);
  EXPECT_EQ(tesk::buffer::test::ok(session().read_all(7, Channel::Rep)), c);
  EXPECT_EQ(f.on_disk(held), (std::vector<std::uint64_t>{5, 7}));
  EXPECT_TRUE(f.upload_queue.empty());  // rebuilt at the next connection
  EXPECT_TRUE(f.files_written);
  auto record = tesk::buffer::test::ok(tesk::buffer::record_of(root, sid));
  // The contact of 1000000 plus 900000 plus 300000, stored with the files so that it can be read
  // without this object.
  EXPECT_EQ(record.deadline_ms, 2200000u);
  EXPECT_EQ(record.epoch, 3u);
  EXPECT_EQ(logs->messages("tesk_lib::turns"),
            std::vector<std::string>{"turns: turn 6 stays in memory, its file was not written: IsADirectory"});
}

TEST_F(TurnFilesTest, TheDeadlineOfANewFile) {
  using std::chrono::system_clock;
  EXPECT_EQ(files().deadline_ms(), 2200000u);
  // With the contact taken as 0 only 900000 + 300000 is left; adding the negative time as it is
  // would give 1195000.
  EXPECT_EQ(files(system_clock::time_point{} - 5000ms).deadline_ms(), 1200000u);  // before the epoch counts as 0
  // The plain sum would wrap around to 1299989, a moment long past, so the deadline has to stop at
  // the largest value instead.
  TurnFiles huge(session(), std::string(sid), std::numeric_limits<std::uint64_t>::max() - 10, 300000,
                 system_clock::time_point{} + 1000000ms);
  EXPECT_EQ(huge.deadline_ms(), std::numeric_limits<std::uint64_t>::max());
  // The last contact moves the deadline of the files written after it.
  auto f = files();
  // The deadline is worked out when a file is written and not when the object is made: 2000000 +
  // 900000 + 300000 = 3200000.
  f.last_contact = system_clock::time_point{} + 2000000ms;
  HeldTurns held;
  ASSERT_TRUE(f.write_new(held, 1, Channel::Rep, packets(1)));
  EXPECT_EQ(tesk::buffer::test::ok(tesk::buffer::record_of(root, sid)).deadline_ms, 3200000u);
}

// A step is one call of upload and carries at most ten frames, so 45 packets need five calls. The
// turn_start comes on top of the first ten and the turn_end on top of the last five.
TEST_F(TurnFilesTest, AReconnectResendsFromPacketZeroTenPerStepWithoutCountingTwice) {
  auto f = files();
  HeldTurns held;
  const auto ps = packets(45);
  held.emplace(10, file_turn(f, held, 10, ps));
  // The file's progress stands at connection 0, so under connection 1 none of it applies and the
  // upload opens with a turn_start and packet zero.
  f.connection = 1;
  f.upload_queue = {10};
  EXPECT_TRUE(f.has_upload(held));
  EXPECT_EQ(f.upload(held, highest), seq({text(start_text(10, "rep", "buffer")), frames(10, ps, 0, 10)}));
  EXPECT_EQ(f.upload(held, highest), frames(10, ps, 10, 20));
  EXPECT_EQ(f.upload(held, highest), frames(10, ps, 20, 30));
  EXPECT_EQ(held.at(10).bytes, wire_bytes(ps, 30));
  EXPECT_EQ(held.at(10).counted, 30u);

  // The link drops; a new connection starts the file over.
  f.connection = 2;
  f.upload_queue.assign({10});
  EXPECT_EQ(f.upload(held, highest), seq({text(start_text(10, "rep", "buffer")), frames(10, ps, 0, 10)}));
  EXPECT_EQ(f.upload(held, highest), frames(10, ps, 10, 20));
  EXPECT_EQ(f.upload(held, highest), frames(10, ps, 20, 30));
  // The counters remember the furthest packet ever sent and not the number of sends: 60 frames
  // have gone out by now, but only 30 different ones. They grow again once packet 30 is passed.
  EXPECT_EQ(held.at(10).bytes, wire_bytes(ps, 30));  // nothing counted twice
  EXPECT_EQ(f.upload(held, highest), frames(10, ps, 30, 40));
  // Forty of 45 packets are out, yet the turn does not count as the highest until its turn_end is
  // sent.
  EXPECT_EQ(highest, 0u);
  EXPECT_EQ(f.upload(held, highest), seq({frames(10, ps, 40, 45), text(end_text(10))}));
  EXPECT_EQ(highest, 10u);
  EXPECT_EQ(held.at(10).bytes, wire_bytes(ps, 45));
  EXPECT_EQ(held.at(10).counted, 45u);
  // 45 × 1600 = 72000; the progress now belongs to connection 2, with all 45 packets, the start
  // and the end sent.
  EXPECT_EQ(std::get<FileAudio>(held.at(10).audio), (FileAudio{45, 72000, 2, 45, true, true}));
  EXPECT_FALSE(f.has_upload(held));
  EXPECT_TRUE(f.upload(held, highest).empty());
  EXPECT_TRUE(f.upload_queue.empty());
}

TEST_F(TurnFilesTest, AnEndedFileAlreadySentSendsOnlyTurnEndThenLeavesTheQueue) {
  auto f = files();
  HeldTurns held;
  held.emplace(4, file_turn(f, held, 4, packets(5)));
  // The connection in the progress must equal f.connection set below, or the turn would be sent
  // again from its start instead of getting its turn_end alone.
  std::get<FileAudio>(held.at(4).audio) = FileAudio{5, 8000, 1, 5, true, false};
  f.connection = 1;
  f.upload_queue = {4};
  EXPECT_TRUE(f.has_upload(held));
  EXPECT_EQ(f.upload(held, highest), text(end_text(4)));
  EXPECT_EQ(highest, 4u);
  EXPECT_FALSE(f.has_upload(held));
  EXPECT_TRUE(f.upload(held, highest).empty());
  EXPECT_TRUE(f.upload_queue.empty());
}

TEST_F(TurnFilesTest, TheUploadGoesTurnByTurnAndSkipsWhatNeedsNothing) {
  auto f = files();
  HeldTurns held;
  const auto a = packets(3), b = packets(2);
  held.emplace(1, file_turn(f, held, 1, a, false));  // being spoken, caught up below
  held.emplace(2, file_turn(f, held, 2, b));
  held.emplace(3, memory_turn(packets(1)));  // in memory: not the upload's
  f.connection = 1;
  // The queue's own order decides, not the turn numbers.
  f.upload_queue = {3, 1, 2, 99};  // 99 is held no more
  // Turn 3 is passed over. Turn 1 gives three frames and no turn_end, as it is not ended, and the
  // room left in the batch is not filled from turn 2: one call serves one turn.
  EXPECT_EQ(f.upload(held, highest), seq({text(start_text(1, "rep", "buffer")), frames(1, a, 0, 3)}));
  // Turn 3 has left the queue, while turn 1 keeps its place because more packets may follow. Turns
  // 2 and 99 have not been reached.
  EXPECT_EQ(f.upload_queue, (std::deque<std::uint64_t>{1, 2, 99}));
  // Turn 1 is caught up, so it does not block the turn behind it.
  EXPECT_EQ(f.upload(held, highest),
            seq({text(start_text(2, "rep", "buffer")), frames(2, b, 0, 2), text(end_text(2))}));
  EXPECT_EQ(f.upload(held, highest), Messages{});
  EXPECT_EQ(f.upload_queue, (std::deque<std::uint64_t>{1}));
  // A queue that is not empty does not mean there is work: a turn that is caught up but still
  // spoken stays in it. Ask has_upload instead.
  EXPECT_FALSE(f.has_upload(held));
}

TEST_F(TurnFilesTest, AFileTurnStillSpokenIsCaughtUpThenEndsWithTheBatchThatReachesItsEnd) {
  auto f = files();
  HeldTurns held;
  auto all = packets(22);
  std::vector<Packet> first(all.begin(), all.begin() + 12);
  held.emplace(20, file_turn(f, held, 20, first, false));
  f.connection = 1;
  f.upload_queue = {20};
  EXPECT_EQ(f.upload(held, highest), seq({text(start_text(20, "rep", "buffer")), frames(20, all, 0, 10)}));
  EXPECT_EQ(f.upload(held, highest), frames(20, all, 10, 12));
  EXPECT_FALSE(f.has_upload(held));
  EXPECT_TRUE(f.upload(held, highest).empty());
  EXPECT_EQ(f.upload_queue.size(), 1u);  // it stays queued for what comes

  // An append that succeeds returns no messages: the packets only go to the file, and the next
  // upload picks them up after the 12 already sent.
  EXPECT_TRUE(f.append(held, 20, std::vector<Packet>(all.begin() + 12, all.begin() + 17), highest).empty());
  EXPECT_EQ(std::get<FileAudio>(held.at(20).audio).packets, 17u);
  EXPECT_TRUE(f.has_upload(held));
  EXPECT_EQ(f.upload(held, highest), frames(20, all, 12, 17));
  EXPECT_TRUE(f.append(held, 20, std::vector<Packet>(all.begin() + 17, all.end()), highest).empty());
  // Set while five packets are still unsent, so the turn_end follows them in the same batch rather
  // than in one of its own.
  held.at(20).ended = true;
  EXPECT_EQ(f.upload(held, highest), seq({frames(20, all, 17, 22), text(end_text(20))}));
  EXPECT_EQ(highest, 20u);
  // The file was written in three pieces of 12, 5 and 5 packets and reads back as one run.
  EXPECT_EQ(tesk::buffer::test::ok(session().read_all(20, Channel::Rep)), all);
}

// When the file cannot take new packets, the old ones are read back, joined with the new ones in
// memory and whatever the current connection lacks is sent at once.
TEST_F(TurnFilesTest, AnAppendThatFailsBringsTheTurnBackToMemoryAndResends) {
  struct Row {
    std::string name;
    std::uint64_t connection;  // the file's progress was made on connection 1
    bool ended;
  };
  for (const Row& row : {Row{"announced on this connection", 1, false}, Row{"after a reconnect", 2, false},
                         Row{"ended", 2, true}}) {
    tesk::log::ScopedCapture logs;
    auto f = files();
    HeldTurns held;
    auto all = packets(15);
    std::vector<Packet> first(all.begin(), all.begin() + 12);
    held.emplace(30, file_turn(f, held, 30, first, row.ended));
    // Ten of the twelve packets went out on connection 1, so two wait in the file when the three
    // new ones arrive.
    std::get<FileAudio>(held.at(30).audio) = FileAudio{12, 19200, 1, 10, true, false};
    f.connection = row.connection;
    // Sealing the new block fails: the append writes nothing.
    tesk::testing::fail_entropy(true);
    // The failure is switched on only around this call, because file_turn seals a block too and
    // the next row needs that to work.
    auto sent = f.append(held, 30, std::vector<Packet>(all.begin() + 12, all.end()), highest);
    tesk::testing::fail_entropy(false);
    Messages expected;
    if (row.connection == 1) {
      // The same connection goes on where it was: packets 10 and 11 from the file, then the new 12
      // to 14, with no second turn_start.
      expected = frames(30, all, 10, 15);
    } else {
      // Connection 2 has seen nothing of the turn, so it gets all 15 packets from zero. They come
      // in one go: the limit of ten frames belongs to upload and does not hold here.
      expected = seq({text(start_text(30, "rep", "buffer")), frames(30, all, 0, 15)});
    }
    if (row.ended) expected = seq({expected, text(end_text(30))});
    EXPECT_EQ(sent, expected) << row.name;
    ASSERT_TRUE(held.at(30).in_memory()) << row.name;
    EXPECT_EQ(std::get<MemoryAudio>(held.at(30).audio).packets, all) << row.name;
    EXPECT_FALSE(fs::exists(folder())) << row.name;  // no file left: the folder goes
    EXPECT_FALSE(f.files_written) << row.name;
    EXPECT_EQ(logs->messages("tesk_lib::turns"),
              std::vector<std::string>{"turns: turn 30 goes back to memory, its file was not appended to: Other"})
        << row.name;
  }
}

// Flips a byte inside the first sealed block of a turn file.
void damage(const fs::path& path) {
  auto bytes = tesk::buffer::test::read_bytes(path);
  // Keeps the index 30 below within the file.
  ASSERT_GT(bytes.size(), 40u);
  // A XOR with a value other than zero always changes the byte, and the length stays the same, so
  // only the content can make the read fail.
  bytes[30] ^= 0x5a;
  tesk::buffer::test::write_bytes(path, bytes);
}

TEST_F(TurnFilesTest, AFileThatDoesNotReadMakesItsTurnLost) {
  tesk::log::ScopedCapture logs;
  auto f = files();
  HeldTurns held;
  held.emplace(9, file_turn(f, held, 9, packets(4)));
  damage(session().file_of(9, Channel::Rep));
  f.connection = 1;
  f.upload_queue = {9};
  // No turn_start comes before the loss: the file is read before the turn is announced.
  EXPECT_EQ(f.upload(held, highest), text(lost_text(9, "hold_exceeded")));
  EXPECT_EQ(held.at(9).lost, TurnLossReason::HoldExceeded);
  EXPECT_TRUE(held.at(9).in_memory());
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(f.has_upload(held));
  EXPECT_EQ(logs->messages("tesk_lib::turns"),
            (std::vector<std::string>{"turns: the file of turn 9 does not read: InvalidData",
                                      "turns: turn 9 declared lost: HoldExceeded"}));

  // The same when the file does not read back after a failed append.
  logs->clear();
  held.clear();
  held.emplace(11, file_turn(f, held, 11, packets(4), false));
  damage(session().file_of(11, Channel::Rep));
  tesk::testing::fail_entropy(true);
  // The append fails for want of entropy and the read back fails because of the damage. The old
  // packets are gone, so the two new ones are not sent either and the whole turn is declared lost.
  auto sent = f.append(held, 11, packets(2), highest);
  tesk::testing::fail_entropy(false);
  EXPECT_EQ(sent, text(lost_text(11, "hold_exceeded")));
  EXPECT_EQ(logs->messages("tesk_lib::turns"),
            (std::vector<std::string>{"turns: turn 11 goes back to memory, its file was not appended to: Other",
                                      "turns: the file of turn 11 does not read: InvalidData",
                                      "turns: turn 11 declared lost: HoldExceeded"}));
}

TEST_F(TurnFilesTest, AKeyNotAvailableNowKeepsTheFileAndItIsSentOnALaterTry) {
  tesk::log::ScopedCapture logs;
  auto f = files();
  HeldTurns held;
  const auto ps = packets(3);
  held.emplace(12, file_turn(f, held, 12, ps));
  // A later run: the key is not loaded yet and the keychain is locked.
  tesk::buffer::protection::testing::reset();
  tesk::buffer::protection::keep_key_in(vault);
  // A key that cannot be loaded may come back, while damaged content cannot, so this case must end
  // neither in a declared loss nor in a deleted file.
  vault->fail_load(std::string("locked"));
  f.connection = 1;
  f.upload_queue = {12};
  EXPECT_TRUE(f.upload(held, highest).empty());
  EXPECT_TRUE(f.upload(held, highest).empty());
  EXPECT_FALSE(held.at(12).lost);
  EXPECT_TRUE(fs::exists(session().file_of(12, Channel::Rep)));
  EXPECT_TRUE(f.has_upload(held));
  // Two tries failed above but only one line is logged, so repeated steps do not fill the log.
  EXPECT_EQ(logs->messages("tesk_lib::turns"),
            std::vector<std::string>{"turns: the file of turn 12 is kept, its key is not available now: Other"});

  vault->fail_load(std::nullopt);
  // The queue was not filled again, so the turn had kept its place, and the failed tries recorded
  // no progress: it goes out whole.
  EXPECT_EQ(f.upload(held, highest),
            seq({text(start_text(12, "rep", "buffer")), frames(12, ps, 0, 3), text(end_text(12))}));
}

TEST_F(TurnFilesTest, TheFolderGoesWithItsLastFileAndForgettingDropsEverything) {
  tesk::log::ScopedCapture logs;
  auto f = files();
  HeldTurns held;
  held.emplace(1, file_turn(f, held, 1, packets(2)));
  held.emplace(2, file_turn(f, held, 2, packets(2)));
  // A released turn's file goes; the folder stays while another file is held.
  held.erase(1);
  // The turn has already left held, so its channel is passed in to find the file. What is still in
  // held decides whether the folder stays.
  f.remove_file(held, 1, Channel::Rep);
  EXPECT_TRUE(fs::exists(folder() / "session.json"));
  EXPECT_FALSE(fs::exists(session().file_of(1, Channel::Rep)));
  // A declared turn's file goes, and with the last one the folder.
  auto lost = f.declare(held, 2, TurnLossReason::SessionClosed);
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, Message::of_text(lost_text(2, "session_closed")));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(f.files_written);
  // Turn 2 is still in held, marked as lost, and that mark holds back a second message even for
  // another reason.
  EXPECT_EQ(f.declare(held, 2, TurnLossReason::Refused), std::nullopt);  // once only

  held.emplace(3, file_turn(f, held, 3, packets(2)));
  held.emplace(4, memory_turn(packets(1)));
  f.upload_queue = {3};
  // Drops turns in memory as well as those on disk, and without a turn_lost or a log line for
  // either.
  f.forget_buffer(held);
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(f.upload_queue.empty());
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(logs->messages("tesk_lib::turns"),
            std::vector<std::string>{"turns: turn 2 declared lost: SessionClosed"});
}

// With no session to write to, write_new answers false and spill leaves the turns in memory. Not
// even the root folder is made.
TEST_F(TurnFilesTest, WithoutABufferNothingGoesToDisk) {
  TurnFiles f(std::nullopt, std::string(sid), 900000, 300000, std::chrono::system_clock::now());
  HeldTurns held;
  held.emplace(1, memory_turn(packets(2)));
  EXPECT_FALSE(f.write_new(held, 2, Channel::Rep, packets(1)));
  f.pass_to_buffer(held);
  f.spill(held);
  EXPECT_TRUE(held.at(1).in_memory());
  EXPECT_FALSE(f.files_written);
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
