// Turn files: the block writer and reader, and the session folder's writes.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <limits>

#include "core/tests/buffer/fixture.hpp"

namespace tesk::buffer::test {
namespace {

// A turn file opens with these eight bytes. Files that are empty, shorter than the mark, or carry
// another last byte are told apart below, by "no mark of the format" for the first two and
// "another mark of the format" for the third.
const Bytes the_mark = {'T', 'E', 'S', 'K', 'B', 'U', 'F', 0x02};

// Low byte first, whatever the byte order of the machine: 1600 is 0x0640 and goes out as 0x40,
// 0x06. These helpers build the expected bytes apart from the code under test, so a change of
// layout there shows up as a mismatch here.
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Reads what put_u32 writes. The top byte is cast before its shift because a byte promotes to a
// signed int, and shifting a value of 0x80 or more by 24 would reach the sign bit. There is no
// bounds check: four bytes must exist from `at` on.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The buffer is sized to the 32 bytes of a SHA-256 digest before the call, since EVP_Digest writes
// through the pointer and does not grow it.
Bytes digest_of(std::span<const std::uint8_t> payload) {
  Bytes out(32);
  unsigned len = 0;
  EVP_Digest(payload.data(), payload.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Each packet is its sample count and its length, two bytes each, then its bytes, so a packet of
// 100 bytes takes 104. The length is cast down to 16 bits without a check: 65536 bytes would be
// written as length 0, so callers keep to 65535 at most.
Bytes payload_of(const Packets& ps) {
  Bytes out;
  for (const auto& p : ps) {
    put_u16(out, p.samples);
    put_u16(out, static_cast<std::uint16_t>(p.bytes.size()));
    out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  }
  return out;
}

// A block sealed under the installed key around any plain text.
Bytes block_around(std::uint32_t header_samples, const Bytes& plain) {
  // The header's sample count comes from the caller and is not computed from the plain text, so a
  // test can seal a block whose header and content disagree.
  auto sealed = seal_block(plain);
  if (!sealed) {
    // ASSERT_* needs a function that returns void, so the failure is recorded without ending the
    // test and an empty block goes back to the caller.
    ADD_FAILURE() << "the block was not sealed";
    return {};
  }
  Bytes out;
  put_u32(out, header_samples);
  put_u32(out, static_cast<std::uint32_t>(sealed->size()));
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

// The digest covers the payload as given. A payload altered before this call therefore still has a
// matching digest, which lets a test get past the digest check and reach the packet parser.
Bytes with_digest(const Bytes& payload) {
  Bytes plain = digest_of(payload);
  plain.insert(plain.end(), payload.begin(), payload.end());
  return plain;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Offsets of the blocks of a turn file, with each block's two header values.
struct Header {
  std::size_t offset;
  std::uint32_t samples, sealed;
};
// Starts behind the eight bytes of the mark and steps over each block by its own header: eight
// bytes plus the sealed length. It checks nothing it reads, so a last block cut inside its sealed
// bytes is still listed, while fewer than eight left over bytes are not. The file must begin with
// the mark.
std::vector<Header> headers_of(const Bytes& file) {
  std::vector<Header> out;
  std::size_t at = 8;
  while (at + 8 <= file.size()) {
    Header h{at, u32_at(file, at), u32_at(file, at + 4)};
    out.push_back(h);
    at += 8 + h.sealed;
  }
  return out;
}

using FilesTest = BufferTest;

// 25 packets make blocks of 10, 10 and 5. With 1600 samples a packet the first two headers say
// 16000, and the last one says 4 * 1600 + 640 = 7040 because of the shorter tail.
TEST_F(FilesTest, PacketsGoInBlocksOfTenAndAReadSpansBlocks) {
  Packets ps = packets(25);
  ps.back().samples = 640;  // a flushed tail
  auto s = session();
  ASSERT_TRUE(s.create(4, Channel::Rep, ps, 1000));

  Bytes file = read_bytes(s.file_of(4, Channel::Rep));
  ASSERT_TRUE(std::equal(the_mark.begin(), the_mark.end(), file.begin()));
  auto headers = headers_of(file);
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0].samples, 16000u);
  EXPECT_EQ(headers[1].samples, 16000u);
  EXPECT_EQ(headers[2].samples, 4 * 1600u + 640u);
  // The last block must end exactly at the end of the file. Otherwise the header walk would have
  // stopped early or bytes outside the blocks would go unnoticed.
  EXPECT_EQ(headers.back().offset + 8 + headers.back().sealed, file.size());
  // Each block is 12 + 32 + its payload + 16 bytes sealed.
  EXPECT_EQ(headers[0].sealed, 12 + 32 + payload_of(Packets(ps.begin(), ps.begin() + 10)).size() + 16);

  // Packets 8 and 9 lie in the first block, 10 and 11 in the second, so the reader has to join
  // parts of two blocks.
  auto middle = s.read(4, Channel::Rep, 8, 4);
  ASSERT_TRUE(middle);
  EXPECT_EQ(*middle, Packets(ps.begin() + 8, ps.begin() + 12));
  EXPECT_EQ(ok(s.read_all(4, Channel::Rep)), ps);
  // With no count given, the read goes from packet 20 to the end of the file.
  EXPECT_EQ(ok(packets_in(s.file_of(4, Channel::Rep), 20, std::nullopt)), Packets(ps.begin() + 20, ps.end()));
}

// A range must lie wholly inside the file, or the read fails and returns no part of it: 24+2 is
// refused though packet 24 exists. An empty range is accepted up to and including the end, so 25+0
// reads nothing and succeeds.
TEST_F(FilesTest, ReadRanges) {
  Packets ps = packets(25);
  auto s = session();
  ASSERT_TRUE(s.create(1, Channel::Counterpart, ps, 0));
  // The largest size makes start + count wrap around: max + 2 is 1 in size_t arithmetic. A plain
  // comparison of that sum with 25 would accept the range, so these cases must come out as
  // UnexpectedEof too.
  const auto max = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t start, count;
    std::optional<std::pair<std::size_t, std::size_t>> want;  // [from, to) or "UnexpectedEof"
  } cases[] = {
      {0, 25, {{0, 25}}}, {0, 10, {{0, 10}}}, {10, 10, {{10, 20}}}, {24, 1, {{24, 25}}},
      {0, 0, {{0, 0}}},   {25, 0, {{25, 25}}}, {24, 2, std::nullopt}, {30, 1, std::nullopt},
      {0, 26, std::nullopt}, {max, 2, std::nullopt}, {2, max, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << "+" << c.count);
    auto got = s.read(1, Channel::Counterpart, c.start, c.count);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, Packets(ps.begin() + c.want->first, ps.begin() + c.want->second));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, IoKind::UnexpectedEof);
      EXPECT_EQ(got.error().text(), "");
    }
  }
  // A turn without a file is a different failure from a range past the end, and callers can tell
  // the two by the kind.
  auto missing = s.read(2, Channel::Counterpart, 0, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

// An empty turn still gets a file holding the mark, so reading it whole succeeds with no packets,
// whereas asking for one packet runs past the end.
TEST_F(FilesTest, AFileOfTheMarkOnlyHoldsNoPackets) {
  auto s = session();
  ASSERT_TRUE(s.create(2, Channel::Rep, Packets{}, 0));
  EXPECT_EQ(read_bytes(s.file_of(2, Channel::Rep)), the_mark);
  auto all = s.read_all(2, Channel::Rep);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  auto one = s.read(2, Channel::Rep, 0, 1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind, IoKind::UnexpectedEof);
}

// A file that ends inside its last block reads as if that block had not been begun. Packets 0 to
// 19 stay readable, and asking for packet 20 gives UnexpectedEof and not InvalidData.
TEST_F(FilesTest, ACutLastBlockIsIgnored) {
  Packets ps = packets(25);
  auto s = session();
  ASSERT_TRUE(s.create(3, Channel::Rep, ps, 0));
  const auto path = s.file_of(3, Channel::Rep);
  const Bytes whole = read_bytes(path);
  const auto last = headers_of(whole).back();
  const Packets first_twenty(ps.begin(), ps.begin() + 20);
  // Cut inside the last header, right after it, and inside its sealed bytes.
  for (std::size_t keep : {last.offset + 1, last.offset + 7, last.offset + 8, last.offset + 9,
                           last.offset + 8 + last.sealed / 2, whole.size() - 1}) {
    SCOPED_TRACE(keep);
    write_bytes(path, std::span(whole).first(keep));
    auto all = s.read_all(3, Channel::Rep);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, first_twenty);
    EXPECT_EQ(err(s.read(3, Channel::Rep, 20, 1)).kind, IoKind::UnexpectedEof);
  }
  // An append after a cut block cannot be told from damage, but a whole file
  // with a few stray bytes after it still reads.
  write_bytes(path, join({whole, Bytes{1, 2, 3}}));
  // Three stray bytes are fewer than the eight of a header, so they count as a header cut short
  // and are skipped like any torn tail.
  EXPECT_EQ(ok(s.read_all(3, Channel::Rep)), ps);
}

// Each case breaks one layer of the format and expects the text of that layer's check. Several
// cases break a later layer as well, so the order of the checks matters: unseal, digest, parsing
// of the packets, count of packets, sum of samples.
TEST_F(FilesTest, DamagedFilesRefuseToRead) {
  const auto path = root.parent_path() / "t.pcm";
  const Packets three = packets(3);
  // Three packets of 1600 samples, hence 4800 in the header. The damaged variants below start from
  // this block or its payload, and the last check of the test proves that the block itself reads.
  const Bytes good = block_around(4800, with_digest(payload_of(three)));
  Bytes bad_digest = with_digest(payload_of(three));
  bad_digest[0] ^= 1;
  Bytes eleven_payload = payload_of(packets(11));
  Packets zero_samples = packets(2);
  // The other packet still has 1600 samples, and the header in the table says 1600 as well. The
  // sum would agree, so the refusal must come from the packet with no samples.
  zero_samples[1].samples = 0;
  Packets zero_length = packets(2);
  zero_length[1].bytes.clear();
  Bytes overlong = payload_of(packets(2));
  // Counting back from the end, the second packet's bytes are preceded by its two length bytes, so
  // this index is the low byte of that length. The packet now claims one byte more than the
  // payload holds.
  overlong[overlong.size() - packet(1).bytes.size() - 2] += 1;  // length of the 2nd packet one too many
  Bytes short_tail = payload_of(packets(2));
  short_tail.insert(short_tail.end(), {1, 2, 3});
  Bytes flipped = good;
  // Byte 20 is past the eight header bytes, so the header stays plausible and the damage is found
  // when the block is unsealed.
  flipped[20] ^= 0x10;
  Bytes header_zero = good;
  header_zero[0] = header_zero[1] = header_zero[2] = header_zero[3] = 0;
  Bytes header_big = good;
  header_big[0] = 0x81, header_big[1] = 0x3e, header_big[2] = 0, header_big[3] = 0;  // 16001
  // Rewrites bytes 4 to 7 of the header, low byte first, and leaves the sealed bytes alone. The
  // two lengths tried with it are refused from the header, before any unsealing.
  auto with_sealed_length = [&](std::uint32_t n) {
    Bytes b = good;
    b[4] = static_cast<std::uint8_t>(n), b[5] = static_cast<std::uint8_t>(n >> 8);
    b[6] = static_cast<std::uint8_t>(n >> 16), b[7] = static_cast<std::uint8_t>(n >> 24);
    return b;
  };
  Bytes version_one = the_mark;
  version_one[7] = 0x01;

  struct Case {
    const char* what;
    Bytes file;
    std::string_view text;
  } cases[] = {
      {"empty file", {}, "no mark of the format"},
      {"seven bytes", Bytes(the_mark.begin(), the_mark.begin() + 7), "no mark of the format"},
      {"format version 1", join({version_one, good}), "another mark of the format"},
      {"zero samples in the last header", join({the_mark, good, header_zero}), "a header of an impossible size"},
      {"16001 samples", join({the_mark, header_big}), "a header of an impossible size"},
      {"sealed length 36", join({the_mark, with_sealed_length(36)}), "a header of an impossible size"},
      {"sealed length 720959", join({the_mark, with_sealed_length(720959)}), "a header of an impossible size"},
      {"a changed sealed byte", join({the_mark, flipped}), "the block did not unseal"},
      {"a damaged first block", join({the_mark, flipped, good}), "the block did not unseal"},
      {"no digest", join({the_mark, block_around(1600, Bytes(31, 7))}), "a block with no digest"},
      {"another digest", join({the_mark, block_around(4800, bad_digest)}), "a block whose digest does not match"},
      {"zero samples in a packet", join({the_mark, block_around(1600, with_digest(payload_of(zero_samples)))}),
       "a block whose packets do not parse"},
      {"zero length", join({the_mark, block_around(1600, with_digest(payload_of(zero_length)))}),
       "a block whose packets do not parse"},
      {"length past the end", join({the_mark, block_around(3200, with_digest(overlong))}),
       "a block whose packets do not parse"},
      {"three bytes left over", join({the_mark, block_around(3200, with_digest(short_tail))}),
       "a block whose packets do not parse"},
      {"no packets", join({the_mark, block_around(1600, with_digest({}))}), "a block of another count of packets"},
      {"eleven packets", join({the_mark, block_around(16000, with_digest(eleven_payload))}),
       "a block of another count of packets"},
      {"another sample sum", join({the_mark, block_around(4799, with_digest(payload_of(three)))}),
       "a block of another count of samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(path, c.file);
    // Reads the file by its path, with no session involved, from the first packet to the end. That
    // makes the reader visit each block of the case.
    auto got = packets_in(path, 0, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoKind::InvalidData);
    EXPECT_EQ(got.error().text(), c.text);
  }
  // The sound block itself reads.
  write_bytes(path, join({the_mark, good}));
  EXPECT_EQ(ok(packets_in(path, 0, std::nullopt)), three);
}

// Blocks are verified in file order up to the one that holds the end of the range. Damage before
// the range makes the read fail, while damage after it stays unseen.
TEST_F(FilesTest, EveryBlockUpToTheRangeIsVerifiedButNotThoseAfter) {
  Packets ps = packets(25);
  auto s = session();
  ASSERT_TRUE(s.create(5, Channel::Rep, ps, 0));
  const auto path = s.file_of(5, Channel::Rep);
  Bytes file = read_bytes(path);
  auto headers = headers_of(file);

  Bytes first_damaged = file;
  first_damaged[headers[0].offset + 8 + 20] ^= 1;
  write_bytes(path, first_damaged);
  // Packets 15 and 16 lie in the second block, yet the damage in the first one decides the result.
  EXPECT_EQ(err(s.read(5, Channel::Rep, 15, 2)).text(), "the block did not unseal");

  Bytes last_damaged = file;
  last_damaged[headers[2].offset + 8 + 20] ^= 1;
  write_bytes(path, last_damaged);
  auto first_twenty = s.read(5, Channel::Rep, 0, 20);
  ASSERT_TRUE(first_twenty) << first_twenty.error().text();
  EXPECT_EQ(*first_twenty, Packets(ps.begin(), ps.begin() + 20));
  // Packets 19 and 20 straddle the border to the damaged third block, so one packet more than in
  // the read above is enough to fail.
  EXPECT_FALSE(s.read(5, Channel::Rep, 19, 2));
  EXPECT_FALSE(s.read_all(5, Channel::Rep));
}

// A packet's length is stored in two bytes and a block's samples are limited to 16000. The writer
// refuses what breaks these limits or what the reader would not parse: ten packets of 1700 samples
// make 17000, though each of them fits by itself.
TEST_F(FilesTest, TheWriterRefusesPacketsABlockCannotHold) {
  Packet empty = packet(1);
  empty.bytes.clear();
  const struct Case {
    const char* what;
    Packets ps;
    std::string_view text;
  } cases[] = {
      {"65536 bytes", {packet(0), packet(1, 1600, 65536)}, "a packet that does not fit a block"},
      {"no bytes", {packet(0), empty}, "a packet that does not fit a block"},
      {"no samples", {packet(0, 0)}, "a packet that does not fit a block"},
      {"more than 16000 samples in a block", Packets(10, packet(0, 1700)), "a sealed block of an impossible size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = records_of(c.ps);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoKind::Other);
    EXPECT_EQ(got.error().text(), c.text);
  }
  // 65535 bytes still fit.
  Packets big = {packet(0, 1600, 65535)};
  auto s = session();
  ASSERT_TRUE(s.create(1, Channel::Rep, big, 0));
  EXPECT_EQ(ok(s.read_all(1, Channel::Rep)), big);
}

TEST_F(FilesTest, CreateWritesTheRecordCompactAndRewritesItForEveryTurn) {
  auto s = session(7);
  ASSERT_TRUE(s.create(1, Channel::Rep, packets(3), 2200000));
  EXPECT_EQ(read_text(folder() / "session.json"),
            R"({"organization_id":"org-7","session_id":"AbCdEfGhIjKlMnOpQr-_12","epoch":7,"deadline_ms":2200000})");
  EXPECT_FALSE(fs::exists(folder() / "session.json.next"));
  // The deadline is the largest unsigned 64-bit value. It must come back exactly, which a detour
  // through a signed or floating-point number would not give.
  ASSERT_TRUE(s.create(2, Channel::Counterpart, packets(1), 18446744073709551615ull));
  auto record = record_of(root, session_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (SessionRecord{"org-7", std::string(session_id), 7, 18446744073709551615ull}));
  EXPECT_TRUE(fs::exists(s.file_of(1, Channel::Rep)));
  EXPECT_TRUE(fs::exists(s.file_of(2, Channel::Counterpart)));
  // Creating a turn file again starts it anew.
  ASSERT_TRUE(s.create(1, Channel::Rep, packets(1), 5));
  EXPECT_EQ(ok(s.read_all(1, Channel::Rep)).size(), 1u);
}

// The record names the organization and the session and the files tell the
// number and size of the turns: every level the buffer makes, and every file
// in it, is its user's alone, whatever the mask.
TEST_F(FilesTest, FoldersAndFilesAreTheUsersAloneUnderEveryMask) {
  struct Case {
    mode_t umask;
  };
  // A mask can only take permission bits away. Mask 0 takes none, so that case shows that the
  // modes are asked for outright and do not result from a strict mask.
  for (const Case c : {Case{022}, Case{002}, Case{0}}) {
    SCOPED_TRACE(c.umask);
    // The number is printed in decimal, so mask 022 gives the folder "mask-18". Each case has its
    // own folders, because modes left by an earlier case would hide what the next mask does.
    const fs::path top = root / ("mask-" + std::to_string(c.umask));
    auto deep = *SessionBuffer::of(top / "b", "org", std::string(session_id), 1);
    // The mask belongs to the whole process. It is put back before the first ASSERT, since a
    // failing ASSERT returns at once and would leave the mask changed for later tests.
    const mode_t old = ::umask(c.umask);
    auto made = deep.create(1, Channel::Rep, packets(1), 0);
    auto appended = deep.append(1, Channel::Rep, packets(11));
    auto second = deep.create(2, Channel::Counterpart, packets(2), 0);
    ::umask(old);
    ASSERT_TRUE(made);
    ASSERT_TRUE(appended);
    ASSERT_TRUE(second);
    struct Expected {
      fs::path path;
      mode_t mode;
    };
    for (const auto& e : {Expected{top, 0700}, Expected{top / "b", 0700}, Expected{deep.folder(), 0700},
                          Expected{deep.folder() / "session.json", 0600},
                          Expected{deep.file_of(1, Channel::Rep), 0600},
                          Expected{deep.file_of(2, Channel::Counterpart), 0600}}) {
      struct stat st {};
      ASSERT_EQ(::stat(e.path.c_str(), &st), 0) << e.path;
      EXPECT_EQ(st.st_mode & 0777, e.mode) << e.path;
    }
  }
}

// Sealing comes before the first change on disk, so a key that cannot be had or a packet that does
// not fit leaves no folder, no new record and no half-written file.
TEST_F(FilesTest, AFailedSealLeavesTheFolderAsItWas) {
  // No folder yet: a failing key makes none.
  vault->fail_load("platform_failure");
  auto s = session();
  auto first = s.create(1, Channel::Rep, packets(3), 0);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "the key is not available");
  EXPECT_FALSE(fs::exists(root));

  // An existing folder: neither the record nor any file changes.
  vault->fail_load(std::nullopt);
  // The same session succeeds once the vault answers again, so an earlier failure to load the key
  // is not held against later calls.
  ASSERT_TRUE(s.create(1, Channel::Rep, packets(3), 100));
  const std::string record = read_text(folder() / "session.json");
  const Bytes turn_one = read_bytes(s.file_of(1, Channel::Rep));
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();

  // Organization, epoch and deadline all differ from those on disk. If a failing create did
  // rewrite the record, the comparison of its text at the end would show it.
  auto later = *SessionBuffer::of(root, "org-other", std::string(session_id), 9);
  // 70000 bytes do not fit the two-byte length, so this create fails on the packet while the key
  // is still available.
  const Packets huge = {packet(0, 1600, 70000)};
  auto too_long = later.create(2, Channel::Rep, huge, 999);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, IoKind::Other);

  protection::testing::reset();  // a program that never installed the vault
  auto no_vault = later.create(2, Channel::Rep, packets(2), 999);
  ASSERT_FALSE(no_vault);
  EXPECT_EQ(no_vault.error().text(), "no vault of the key");
  auto no_vault_append = s.append(1, Channel::Rep, packets(2));
  ASSERT_FALSE(no_vault_append);

  EXPECT_EQ(listing(), before);
  EXPECT_EQ(read_text(folder() / "session.json"), record);
  EXPECT_EQ(read_bytes(s.file_of(1, Channel::Rep)), turn_one);
}

// The record is written to a side file and then renamed over session.json. A reader therefore sees
// the old record or the new one, and a side file cut off in the middle is not read as the record.
TEST_F(FilesTest, AWriteInterruptedBeforeTheRenameLeavesThePreviousRecord) {
  auto s = session(1);
  ASSERT_TRUE(s.create(1, Channel::Rep, packets(2), 100));
  const std::string record = read_text(folder() / "session.json");

  // Left over by a crash between the write and the rename: the old record is
  // what reads, and the next create goes through.
  write_text(folder() / "session.json.next", R"({"organization_id":"org-7","session_id":"AbCd)");
  EXPECT_EQ(ok(record_of(root, session_id)).deadline_ms, 100u);
  auto later = session(2);
  ASSERT_TRUE(later.create(2, Channel::Rep, packets(2), 200));
  EXPECT_EQ(ok(record_of(root, session_id)).deadline_ms, 200u);
  EXPECT_FALSE(fs::exists(folder() / "session.json.next"));

  // A write of the side file that fails keeps the record in place, and the
  // turn file is not written.
  const std::string current = read_text(folder() / "session.json");
  // A folder under the side file's name makes opening it for writing fail, which stops create at
  // its first step on disk.
  fs::create_directory(folder() / "session.json.next");
  auto failed = session(3).create(3, Channel::Rep, packets(2), 300);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoKind::IsADirectory);
  EXPECT_EQ(read_text(folder() / "session.json"), current);
  EXPECT_FALSE(fs::exists(s.file_of(3, Channel::Rep)));
}

TEST_F(FilesTest, ATurnFileThatCannotBeWrittenEndsCreateAfterTheRecord) {
  auto s = session();
  // This also makes the session folder, so create finds the folder in place, writes the record and
  // fails only at the turn file.
  fs::create_directories(s.file_of(4, Channel::Rep));  // a folder where the file belongs
  auto failed = s.create(4, Channel::Rep, packets(2), 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoKind::IsADirectory);
  // There is no rollback of the record: its new deadline stays although the turn has no file. Code
  // that finds a record must not conclude that the turn was written.
  EXPECT_EQ(ok(record_of(root, session_id)).deadline_ms, 10u);  // the steps before stay done
}

// An append starts new blocks and does not fill up the last one. The 27 packets come in as 5, 12,
// 0 and 10, which makes 1, 2, 0 and 1 blocks, so a block in the middle of a file may hold fewer
// than ten packets.
TEST_F(FilesTest, AppendAddsBlocksToAnExistingFileOnly) {
  auto s = session();
  auto missing = s.append(6, Channel::Rep, packets(2));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  EXPECT_FALSE(fs::exists(s.file_of(6, Channel::Rep)));

  Packets all = packets(27);
  ASSERT_TRUE(s.create(6, Channel::Rep, Packets(all.begin(), all.begin() + 5), 0));
  ASSERT_TRUE(s.append(6, Channel::Rep, Packets(all.begin() + 5, all.begin() + 17)));
  ASSERT_TRUE(s.append(6, Channel::Rep, Packets{}));
  ASSERT_TRUE(s.append(6, Channel::Rep, Packets(all.begin() + 17, all.end())));
  EXPECT_EQ(headers_of(read_bytes(s.file_of(6, Channel::Rep))).size(), 1u + 2u + 1u);
  EXPECT_EQ(ok(s.read_all(6, Channel::Rep)), all);
  // Packet 4 ends the short first block and packets 5 and 6 begin the next. A reader that found
  // the block as index / 10 would go wrong here.
  EXPECT_EQ(ok(s.read(6, Channel::Rep, 4, 3)), Packets(all.begin() + 4, all.begin() + 7));

  // A sealing failure writes nothing.
  const Bytes before = read_bytes(s.file_of(6, Channel::Rep));
  vault->fail_load("no_storage_access");
  protection::testing::reset();
  // The vault is installed again after the reset, so the append fails because the key cannot be
  // loaded and not because there is no vault.
  protection::keep_key_in(vault);
  auto unsealed = s.append(6, Channel::Rep, packets(3));
  ASSERT_FALSE(unsealed);
  EXPECT_TRUE(unsealed.error().key_not_available_now());
  EXPECT_EQ(read_bytes(s.file_of(6, Channel::Rep)), before);
}

// The file is intact and just the key is out of reach. The error must say so, since a caller that
// took it for damage might give up a turn that reads again later, as the last line of the test
// shows.
TEST_F(FilesTest, AKeyThatIsNotAvailableNowIsToldApartFromDamage) {
  auto s = session();
  ASSERT_TRUE(s.create(8, Channel::Rep, packets(4), 0));
  protection::testing::reset();
  vault->fail_load("no_storage_access");
  protection::keep_key_in(vault);
  auto now = s.read_all(8, Channel::Rep);
  ASSERT_FALSE(now);
  EXPECT_TRUE(now.error().key_not_available_now());
  EXPECT_EQ(now.error().text(), "the key is not available");
  vault->fail_load(std::nullopt);
  EXPECT_EQ(ok(s.read_all(8, Channel::Rep)), packets(4));
}

TEST_F(FilesTest, RemovingAndGone) {
  auto s = session();
  ASSERT_TRUE(s.create(9, Channel::Counterpart, packets(1), 0));
  EXPECT_TRUE(s.remove(9, Channel::Counterpart));
  EXPECT_FALSE(fs::exists(s.file_of(9, Channel::Counterpart)));
  EXPECT_TRUE(s.remove(9, Channel::Counterpart));  // already gone

  // gone() turns a NotFound error into success and passes other errors through. Removing something
  // twice is then no failure, while a refused permission still is.
  EXPECT_TRUE(gone(IoResult<void>{}));
  EXPECT_TRUE(gone(std::unexpected(system_error_of_errno(ENOENT))));
  auto denied = gone(std::unexpected(system_error_of_errno(EACCES)));
  ASSERT_FALSE(denied);
  EXPECT_EQ(kind_name(denied.error().kind), "PermissionDenied");
  EXPECT_EQ(log::error_variant(denied.error()), "PermissionDenied");
  EXPECT_FALSE(gone(std::unexpected(made(Fault::DidNotUnseal))));
}

// One link sits directly in the folder and one a level deeper, so both the top level and the
// recursion must remove the link itself and leave its target alone.
TEST_F(FilesTest, RemovingTheFolderNeverFollowsALink) {
  auto s = session();
  ASSERT_TRUE(s.create(1, Channel::Rep, packets(1), 0));
  const auto outside = root.parent_path() / "outside";
  fs::create_directories(outside / "inner");
  write_text(outside / "inner" / "keep.txt", "keep");
  fs::create_directory_symlink(outside, folder() / "link");
  fs::create_directory(folder() / "sub");
  fs::create_directory_symlink(outside / "inner", folder() / "sub" / "link");

  ASSERT_TRUE(s.remove_folder());
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(read_text(outside / "inner" / "keep.txt"), "keep");
  auto again = s.remove_folder();
  // Unlike remove() for a turn file, removing a missing folder reports NotFound. Callers that do
  // not mind pass the result through gone().
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoKind::NotFound);
  EXPECT_TRUE(gone(again));
}

}  // namespace
}  // namespace tesk::buffer::test

namespace tesk::buffer::test {
namespace {

// Failures of write and ftruncate, injected into the buffer's file calls for
// the life of the guard.
class InjectedFaults {
 public:
  InjectedFaults() = default;
  // The file calls are global to the process, so the guard puts the real ones back even when a
  // failing ASSERT leaves the test early.
  ~InjectedFaults() { testing::set_file_calls({}); }
  // The write call number `nth` (from 1, counted from now) puts down `first`
  // bytes and then fails as a full disk does; the others pass.
  void tear_write(int nth, std::size_t first) {
    // The counter is shared because copying the closure would copy a plain int too, and each copy
    // would count for itself. It also keeps its value when another method of the guard installs
    // calls_ again.
    auto count = std::make_shared<int>(0);
    calls_.write = [count, nth, first](int fd, const void* data, std::size_t size) -> long {
      if (++*count != nth) return ::write(fd, data, size);
      if (first > 0) (void)::write(fd, data, std::min(first, size));
      // Set after the partial write, because that real call may change errno itself.
      errno = ENOSPC;
      return -1;
    };
    testing::set_file_calls(calls_);
  }
  void pass_writes() {
    // An empty entry stands for the real call. The truncate entry is left as it was, so the two
    // kinds of failure can be switched separately.
    calls_.write = nullptr;
    testing::set_file_calls(calls_);
  }
  void fail_truncates(bool fail) {
    calls_.truncate = [fail](int fd, long length) -> int {
      if (!fail) return ::ftruncate(fd, length);
      errno = EIO;
      return -1;
    };
    testing::set_file_calls(calls_);
  }

 private:
  testing::FileCalls calls_;
};

TEST_F(FilesTest, ATurnFileWrittenInPartIsRemoved) {
  auto s = session();
  InjectedFaults faults;
  // The first 100 bytes of the file do land, which is the mark and the start of a block. The file
  // must go away altogether, or it would read as a turn without packets.
  faults.tear_write(2, 100);  // the record's write passes, the turn file's tears
  auto failed = s.create(2, Channel::Rep, packets(12), 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoKind::StorageFull);
  EXPECT_FALSE(fs::exists(s.file_of(2, Channel::Rep)));
  EXPECT_TRUE(record_of(root, session_id).has_value());  // the step before stays done
}

TEST_F(FilesTest, AFailedAppendIsCutBackToItsBlockBoundary) {
  auto s = session();
  Packets all = packets(25);
  ASSERT_TRUE(s.create(3, Channel::Rep, Packets(all.begin(), all.begin() + 10), 0));
  const Bytes before = read_bytes(s.file_of(3, Channel::Rep));
  InjectedFaults faults;
  // 20 bytes reach the file: the eight of the header and twelve sealed ones. The append must cut
  // them off again, so the file ends where the first block ends.
  faults.tear_write(1, 20);
  auto failed = s.append(3, Channel::Rep, Packets(all.begin() + 10, all.begin() + 20));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoKind::StorageFull);
  EXPECT_EQ(read_bytes(s.file_of(3, Channel::Rep)), before);
  faults.pass_writes();
  ASSERT_TRUE(s.append(3, Channel::Rep, Packets(all.begin() + 10, all.end())));
  EXPECT_EQ(ok(s.read_all(3, Channel::Rep)), all);
}

// When the undo fails as well, the file is left with a torn tail; the next
// append cuts it before it writes, so the turn stays readable whole.
TEST_F(FilesTest, AnAppendAfterAFailedUndoCutsTheTornTailFirst) {
  struct Case {
    const char* what;
    std::size_t torn;  // bytes of the failed block that reached the file
  };
  for (const Case& c : {Case{"inside the header", 5}, Case{"inside the sealed bytes", 300}}) {
    SCOPED_TRACE(c.what);
    auto s = session();
    Packets all = packets(30);
    ASSERT_TRUE(s.create(4, Channel::Rep, Packets(all.begin(), all.begin() + 10), 0));
    const std::size_t whole = read_bytes(s.file_of(4, Channel::Rep)).size();
    {
      InjectedFaults faults;
      faults.fail_truncates(true);
      faults.tear_write(1, c.torn);
      ASSERT_FALSE(s.append(4, Channel::Rep, Packets(all.begin() + 10, all.begin() + 20)));
      EXPECT_EQ(read_bytes(s.file_of(4, Channel::Rep)).size(), whole + c.torn);
    }
    EXPECT_EQ(ok(s.read_all(4, Channel::Rep)).size(), 10u);  // the reader skips the torn tail
    ASSERT_TRUE(s.append(4, Channel::Rep, Packets(all.begin() + 10, all.end())));
    EXPECT_EQ(ok(s.read_all(4, Channel::Rep)), all);
    {
      // A tail that cannot be cut is reported, and nothing is written after it.
      InjectedFaults faults;
      faults.fail_truncates(true);
      faults.tear_write(1, 7);
      ASSERT_FALSE(s.append(4, Channel::Rep, packets(3)));
      const std::size_t torn_size = read_bytes(s.file_of(4, Channel::Rep)).size();
      // The torn write was call number 1, so a write made now would succeed. The unchanged size
      // therefore proves that the append stopped at the failed cut and did not try to write.
      auto refused = s.append(4, Channel::Rep, packets(3));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, IoKind::Other);
      EXPECT_EQ(read_bytes(s.file_of(4, Channel::Rep)).size(), torn_size);
    }
    ASSERT_TRUE(s.remove(4, Channel::Rep));
  }
}

// An append walks the headers already in the file to find where the blocks end. A header that
// cannot be right gives the reader's own error, and the file is left byte for byte as it was.
TEST_F(FilesTest, AppendRefusesAFileTheReaderWouldRefuse) {
  auto s = session();
  ASSERT_TRUE(s.create(5, Channel::Rep, packets(2), 0));
  Bytes file = read_bytes(s.file_of(5, Channel::Rep));
  file[8] = 0;  // the first block's samples: 0
  file[9] = file[10] = file[11] = 0;
  write_bytes(s.file_of(5, Channel::Rep), file);
  auto refused = s.append(5, Channel::Rep, packets(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "a header of an impossible size");
  EXPECT_EQ(read_bytes(s.file_of(5, Channel::Rep)), file);
}

// Every write, flush and rename of the buffer's file calls, in order, each
// named by the file it touched ("write 2-rep.pcm", "rename session.json.next
// session.json", "fsync <folder>"); repeated writes of one file count once.
class FileCallLog {
 public:
  FileCallLog() {
    auto steps = steps_;
    testing::FileCalls calls;
    calls.write = [steps](int fd, const void* data, std::size_t size) -> long {
      note(*steps, "write " + name_of(fd));
      return ::write(fd, data, size);
    };
    calls.datasync = [steps](int fd) {
      note(*steps, "datasync " + name_of(fd));
      return ::fdatasync(fd);
    };
    calls.fsync = [steps](int fd) {
      note(*steps, "fsync " + name_of(fd));
      return ::fsync(fd);
    };
    calls.rename = [steps](const char* from, const char* to) {
      note(*steps, "rename " + fs::path(from).filename().string() + " " + fs::path(to).filename().string());
      return ::rename(from, to);
    };
    testing::set_file_calls(calls);
  }
  ~FileCallLog() { testing::set_file_calls({}); }
  // Empties the list but keeps the shared vector, so the installed calls go on recording into the
  // same place and the next take() gives just the steps since this one.
  std::vector<std::string> take() { return std::exchange(*steps_, {}); }

 private:
  // Linux shows each open descriptor as a link to its file under /proc/self/fd. The name is that
  // of the file at the time of the call, so the side file appears as session.json.next until it is
  // renamed.
  static std::string name_of(int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).filename().string();
  }
  static void note(std::vector<std::string>& steps, std::string step) {
    // Merges a step with the one right before it, since one file may take several writes. Equal
    // steps with others between them stay apart, which is why the session folder's two flushes
    // both appear below.
    if (steps.empty() || steps.back() != step) steps.push_back(std::move(step));
  }
  std::shared_ptr<std::vector<std::string>> steps_ = std::make_shared<std::vector<std::string>>();
};

// The side file's data is flushed before the rename, so the final name cannot come to stand for
// data that is not on disk yet. A folder is flushed after a name in it changes, because flushing a
// file does not make its directory entry last.
TEST_F(FilesTest, TheRecordAndTheTurnFilesReachTheDiskBeforeTheyCount) {
  auto s = session();
  FileCallLog log;
  ASSERT_TRUE(s.create(2, Channel::Rep, packets(12), 0));
  const std::string folder_name = folder().filename().string();
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "write session.json.next",
                            "datasync session.json.next",
                            "rename session.json.next session.json",
                            "fsync " + folder_name,
                            "write 2-rep.pcm",
                            "datasync 2-rep.pcm",
                            "fsync " + folder_name,
                            "fsync buffer",
                        }));
  ASSERT_TRUE(s.append(2, Channel::Rep, packets(3)));
  // No name changes in an append to an existing file, so flushing its data is enough and no folder
  // is flushed.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"write 2-rep.pcm", "datasync 2-rep.pcm"}));
}

// Here the writes succeed and the flush fails. Data that may not survive a crash must not count,
// so append cuts its blocks off, and create stops at the flush of the record's side file, before
// it reaches the turn file.
TEST_F(FilesTest, AFlushThatFailsUndoesWhatItWouldHaveKept) {
  auto s = session();
  Packets all = packets(15);
  ASSERT_TRUE(s.create(3, Channel::Rep, Packets(all.begin(), all.begin() + 10), 0));
  const Bytes before = read_bytes(s.file_of(3, Channel::Rep));
  testing::FileCalls calls;
  calls.datasync = [](int) {
    errno = EIO;
    return -1;
  };
  testing::set_file_calls(calls);
  auto appended = s.append(3, Channel::Rep, Packets(all.begin() + 10, all.end()));
  auto created = s.create(4, Channel::Counterpart, packets(2), 0);
  // No guard is used in this test, so the real calls are restored before the first ASSERT that
  // could return early.
  testing::set_file_calls({});
  ASSERT_FALSE(appended);
  EXPECT_EQ(read_bytes(s.file_of(3, Channel::Rep)), before);  // the unflushed blocks are cut off
  ASSERT_FALSE(created);
  EXPECT_FALSE(fs::exists(s.file_of(4, Channel::Counterpart)));
}

}  // namespace
}  // namespace tesk::buffer::test
