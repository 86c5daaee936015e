// A child process spills held turns to the session folder and is killed with
// SIGKILL in the middle; whatever it left must read: every file up to its
// last whole block (or, cut before its first block, as a turn that is lost),
// and the session record as one of the records it wrote.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "core/src/turn_files.hpp"
#include "core/tests/buffer/fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tesk::buffer::Channel;
using tesk::turns::HeldTurns;
using tesk::turns::MemoryAudio;
using tesk::turns::TurnFiles;

constexpr std::string_view sid = "AbCdEfGhIjKlMnOpQr-_12";
constexpr std::size_t turns_per_round = 40;
constexpr std::size_t packets_per_turn = 95;  // ten blocks, the last one short
// Large packets make each file take many pages, so a kill can cut a write.
constexpr std::size_t packet_bytes = 3000;
constexpr std::int64_t first_contact_ms = 1000000;
constexpr std::uint64_t ceiling_ms = 900000;
constexpr std::uint64_t pass_wait_ms = 300000;

std::vector<tesk::wire_audio::Packet> turn_packets() {
  std::vector<tesk::wire_audio::Packet> out;
  for (std::size_t i = 0; i < packets_per_turn; ++i) out.push_back(tesk::buffer::test::packet(i, 1600, packet_bytes));
  return out;
}

// The child's work: round after round, hold a set of turns in memory and
// spill them, each round with its own last contact (so its own record).
[[noreturn]] void spill_for_ever(const fs::path& root) {
  auto buffer = tesk::buffer::SessionBuffer::of(root, "org-7", std::string(sid), 3);
  const auto ps = turn_packets();
  for (std::uint64_t round = 0;; ++round) {
    TurnFiles files(buffer, std::string(sid), ceiling_ms, pass_wait_ms,
                    std::chrono::system_clock::time_point{} + std::chrono::milliseconds(first_contact_ms + round));
    HeldTurns held;
    for (std::size_t i = 1; i <= turns_per_round; ++i) {
      tesk::turns::Held h;
      h.audio = MemoryAudio{ps};
      h.epoch = 3;
      h.channel = i % 2 ? Channel::Rep : Channel::Counterpart;
      h.ended = true;
      held.emplace(round * turns_per_round + i, std::move(h));
    }
    files.pass_to_buffer(held);
    files.spill(held);
  }
}

std::size_t files_in(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

class SpillKill : public tesk::buffer::test::BufferTest {};

TEST_F(SpillKill, EverythingLeftByAKilledSpillReads) {
  // The key is made and cached before the fork, so parent and child seal
  // and open with the same one.
  ASSERT_TRUE(tesk::buffer::seal_block(std::vector<std::uint8_t>(8, 1)));
  const auto expected = turn_packets();
  for (int attempt = 0; attempt < 12; ++attempt) {
    std::error_code ec;
    fs::remove_all(root, ec);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) spill_for_ever(root);
    // Let it get into its second round at a different point each time.
    const std::size_t enough = turns_per_round + 3 + static_cast<std::size_t>(attempt) * 3;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (files_in(folder()) < enough && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(100us);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The record is one the child wrote, whole.
    auto record = tesk::buffer::record_of(root, sid);
    ASSERT_TRUE(record) << attempt;
    EXPECT_GE(record->deadline_ms, first_contact_ms + ceiling_ms + pass_wait_ms);
    EXPECT_EQ(record->organization_id, "org-7");
    EXPECT_EQ(record->epoch, 3u);

    // Every file reads as a prefix of whole blocks, or (cut inside its mark)
    // is a turn that does not read and will be declared lost.
    auto left = tesk::buffer::left_turns(root, sid);
    ASSERT_GE(left.size(), enough - 2) << attempt;  // the folder also holds the record
    std::size_t short_files = 0;
    std::set<std::uint64_t> seen;
    for (const auto& turn : left) {
      EXPECT_TRUE(seen.insert(turn.turn).second);
      EXPECT_EQ(turn.channel, turn.turn % 2 ? Channel::Rep : Channel::Counterpart);
      if (turn.error) {
        EXPECT_FALSE(turn.error->key_not_available_now());
        EXPECT_TRUE(turn.error->kind == tesk::buffer::IoKind::InvalidData ||
                    turn.error->kind == tesk::buffer::IoKind::UnexpectedEof)
            << tesk::buffer::kind_name(turn.error->kind);
        ++short_files;
        continue;
      }
      ASSERT_TRUE(turn.packets);
      const std::size_t n = *turn.packets;
      EXPECT_TRUE(n % 10 == 0 || n == packets_per_turn) << n;
      if (n < packets_per_turn) ++short_files;
      auto read = tesk::buffer::test::ok(
          tesk::buffer::SessionBuffer::of(root, "org-7", std::string(sid), 3)->read_all(turn.turn, turn.channel));
      ASSERT_EQ(read.size(), n);
      EXPECT_TRUE(std::equal(read.begin(), read.end(), expected.begin()));
    }
    // At most the one file being written when the kill came is short.
    EXPECT_LE(short_files, 1u) << attempt;
  }
}

}  // namespace
