// The session record's strictness, folder names and the listing of left turns.
#include <gtest/gtest.h>

#include "core/tests/buffer/fixture.hpp"

namespace tesk::buffer::test {
namespace {

using ListingTest = BufferTest;

// Writes session folders by hand or through SessionBuffer and checks what the readers make of
// them. A listing needs three things in turn: an id that can name a folder, a session.json that
// reads strictly, and regular files whose names give a turn and a channel. Failing either of the
// first two gives an empty list, while a file with a good name stays listed even if its content
// does not read, and then carries an error in place of its counts. highest_left follows the same
// listing, unreadable turns included.
const std::string good_record =
    R"({"organization_id":"org-7","session_id":"AbCdEfGhIjKlMnOpQr-_12","epoch":3,"deadline_ms":50})";

// Each limit is tried from both sides: epoch 4294967295 and deadline 18446744073709551615 read,
// one more in either does not. A repeated key is refused even when both values agree, and blanks
// or key order make no difference.
TEST_F(ListingTest, RecordStrictness) {
  const std::string sid(session_id);
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  } cases[] = {
      {"the written form", good_record, true},
      {"with blanks and another key order",
       "{ \"epoch\": 3,\n \"deadline_ms\": 50, \"session_id\": \"" + sid + "\", \"organization_id\": \"org-7\" }\n", true},
      {"largest values", R"({"organization_id":"o","session_id":")" + sid +
                             R"(","epoch":4294967295,"deadline_ms":18446744073709551615})", true},
      {"a repeated key", R"({"organization_id":"org-7","session_id":")" + sid +
                             R"(","epoch":3,"deadline_ms":50,"epoch":3})", false},
      {"a fifth key", R"({"organization_id":"org-7","session_id":")" + sid +
                          R"(","epoch":3,"deadline_ms":50,"turns":[]})", false},
      {"a missing key", R"({"organization_id":"org-7","session_id":")" + sid + R"(","epoch":3})", false},
      {"an empty organization", R"({"organization_id":"","session_id":")" + sid + R"(","epoch":3,"deadline_ms":50})",
       false},
      {"another session id", R"({"organization_id":"org-7","session_id":"AbCdEfGhIjKlMnOpQr-_13","epoch":3,"deadline_ms":50})",
       false},
      {"a session id in other case", R"({"organization_id":"org-7","session_id":"abCdEfGhIjKlMnOpQr-_12","epoch":3,"deadline_ms":50})",
       false},
      {"epoch past 32 bits", R"({"organization_id":"org-7","session_id":")" + sid +
                                 R"(","epoch":4294967296,"deadline_ms":50})", false},
      {"negative epoch", R"({"organization_id":"org-7","session_id":")" + sid + R"(","epoch":-1,"deadline_ms":50})",
       false},
      {"fractional deadline", R"({"organization_id":"org-7","session_id":")" + sid +
                                  R"(","epoch":3,"deadline_ms":50.5})", false},
      {"deadline past 64 bits", R"({"organization_id":"org-7","session_id":")" + sid +
                                    R"(","epoch":3,"deadline_ms":18446744073709551616})", false},
      {"epoch as text", R"({"organization_id":"org-7","session_id":")" + sid + R"(","epoch":"3","deadline_ms":50})",
       false},
      {"organization as a number", R"({"organization_id":7,"session_id":")" + sid + R"(","epoch":3,"deadline_ms":50})",
       false},
      {"a list", "[" + good_record + "]", false},
      {"trailing content", good_record + "x", false},
      {"cut short", good_record.substr(0, good_record.size() - 1), false},
      {"empty", "", false},
  };
  fs::create_directories(folder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(folder() / "session.json", c.text);
    // The same text goes through all three readers, by folder, by root and id, and as a plain
    // string, so that none of them is laxer than the others.
    EXPECT_EQ(read_record(folder(), session_id).has_value(), c.reads);
    EXPECT_EQ(record_of(root, session_id).has_value(), c.reads);
    EXPECT_EQ(record_from_text(c.text, session_id).has_value(), c.reads);
  }
  write_text(folder() / "session.json", good_record);
  EXPECT_EQ(ok(record_of(root, session_id)), (SessionRecord{"org-7", sid, 3, 50}));
  fs::remove(folder() / "session.json");
  EXPECT_FALSE(record_of(root, session_id));
}

TEST_F(ListingTest, ARecordThatDoesNotReadListsNoTurns) {
  auto s = session();
  ASSERT_TRUE(s.create(1, Channel::Rep, packets(2), 0));
  ASSERT_EQ(left_turns(root, session_id).size(), 1u);
  // Only a fifth key is added; the sound file stays where it was and was listed a moment ago. The
  // record alone therefore decides that the list is now empty.
  write_text(folder() / "session.json",
             R"({"organization_id":"org-7","session_id":"AbCdEfGhIjKlMnOpQr-_12","epoch":3,"deadline_ms":50,"x":1})");
  EXPECT_TRUE(left_turns(root, session_id).empty());
  EXPECT_FALSE(highest_left(root, session_id));
}

TEST_F(ListingTest, SessionIdsThatNameNoFolder) {
  // The ids with a dot, a slash or a non-ASCII letter are 22 bytes long, so they fail on a
  // character and not on length. One literal is split before its last 1 because a hex escape would
  // otherwise take in that digit too.
  const char* ids[] = {
      "AbCdEfGhIjKlMnOpQr-_1",    // 21 bytes
      "AbCdEfGhIjKlMnOpQr-_123",  // 23 bytes
      "AbCdEfGhIjKlMnOpQr-.12",   // a dot
      "AbCdEfGhIjKlMnOpQr-\xc3\xa9" "1",  // not ASCII (22 bytes)
      "..",
      "",
      "AbCdEfGhIjKlMnOp/r-_12",
  };
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(is_folder_name(id));
    EXPECT_FALSE(SessionBuffer::of(root, "org", id, 1));
    EXPECT_TRUE(left_turns(root, id).empty());
    EXPECT_FALSE(record_of(root, id));
    EXPECT_FALSE(highest_left(root, id));
  }
  EXPECT_TRUE(is_folder_name(session_id));
  EXPECT_TRUE(is_folder_name("0123456789abcdefghijkl"));

  struct Live {
    // The type is local to this test, so the overload that accepts it has to be a template working
    // from the object's members. Here the session id comes first, while the overload with separate
    // arguments takes the organization first.
    std::string session_id, organization_id;
    std::uint32_t epoch;
  };
  auto from_live = SessionBuffer::of(root, Live{std::string(session_id), "org-9", 12});
  ASSERT_TRUE(from_live);
  EXPECT_EQ(from_live->folder(), root / session_id);
  EXPECT_EQ(from_live->organization_id(), "org-9");
  EXPECT_EQ(from_live->epoch(), 12u);
  // The fixture creates only the parent of root, so root would exist here only if one of the calls
  // above had made it.
  EXPECT_FALSE(fs::exists(root));  // touches no file
}

TEST_F(ListingTest, ChannelNamesAndTurnFileNames) {
  EXPECT_EQ(channel_named("rep"), Channel::Rep);
  EXPECT_EQ(channel_named("counterpart"), Channel::Counterpart);
  // Matching is exact: no other case, no blank before the name, no longer word.
  for (const char* other : {"Rep", "REP", "counterparts", "", " rep", "mic"}) EXPECT_FALSE(channel_named(other)) << other;
  EXPECT_EQ(turn_file_name(7, Channel::Rep), "7-rep.pcm");
  EXPECT_EQ(turn_file_name(18446744073709551615ull, Channel::Counterpart), "18446744073709551615-counterpart.pcm");
}

TEST_F(ListingTest, WhichFileNamesAreLeftTurns) {
  auto s = session(5);
  ASSERT_TRUE(s.create(3, Channel::Rep, packets(12), 0));  // the record and one sound file
  // The same bytes are stored under every name below. They read without error as turn 7 as well as
  // turn 3, so the turn and channel listed come from the file name.
  const Bytes sound = read_bytes(s.file_of(3, Channel::Rep));
  struct Case {
    std::string name;
    std::optional<std::pair<std::uint64_t, Channel>> left;
  } cases[] = {
      {"7-rep.pcm", {{7, Channel::Rep}}},
      {"007-counterpart.pcm", {{7, Channel::Counterpart}}},
      {"18446744073709551615-rep.pcm", {{18446744073709551615ull, Channel::Rep}}},
      {"0-rep.pcm", std::nullopt},
      {"000-rep.pcm", std::nullopt},
      {"18446744073709551616-rep.pcm", std::nullopt},
      {"8-Rep.pcm", std::nullopt},
      {"8-COUNTERPART.pcm", std::nullopt},
      {"+8-rep.pcm", std::nullopt},
      {"-8-rep.pcm", std::nullopt},
      {"-rep.pcm", std::nullopt},
      {"8rep.pcm", std::nullopt},
      {"8-rep.pcm.bak", std::nullopt},
      {"8-rep.pcmx", std::nullopt},
      {"8-rep.PCM", std::nullopt},
      {"8-rep.", std::nullopt},
      {"8-rep", std::nullopt},
      {"8-rep-2.pcm", std::nullopt},
      {"8 -rep.pcm", std::nullopt},
      {"\xd9\xa8-rep.pcm", std::nullopt},  // an Arabic-Indic digit
      {"8-rep\xff.pcm", std::nullopt},     // not UTF-8
      {"session.json.pcm", std::nullopt},
  };
  for (const auto& c : cases) write_bytes(folder() / c.name, sound);
  // Only regular files count: neither a folder nor a link with a good name.
  fs::create_directory(folder() / "9-rep.pcm");
  // The link leads to a good sound file, so following it would list a turn 10; the entry itself
  // has to be a regular file.
  fs::create_symlink(s.file_of(3, Channel::Rep), folder() / "10-rep.pcm");

  std::vector<std::pair<std::uint64_t, Channel>> want = {{3, Channel::Rep}};
  for (const auto& c : cases)
    if (c.left) want.push_back(*c.left);
  // The list is ordered by number, not by text: 3, 7, 7, 18446744073709551615. The names 7 and 007
  // give the same turn, and which of the two comes first depends on the directory, so their
  // channels are not compared.
  std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.first < b.first; });

  auto left = left_turns(root, session_id);
  ASSERT_EQ(left.size(), want.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(left[i].turn, want[i].first);
    if (want[i].first != 7) {  // both 7s: listing order
      EXPECT_EQ(left[i].channel, want[i].second);
    }
    EXPECT_EQ(left[i].epoch, 5u);
    EXPECT_EQ(left[i].packets, 12u);
    EXPECT_EQ(left[i].samples, 12u * 1600u);
    EXPECT_FALSE(left[i].error);
  }
  EXPECT_EQ(highest_left(root, session_id), 18446744073709551615ull);
}

TEST_F(ListingTest, DamagedFilesAreListedAndCount) {
  auto s = session(2);
  ASSERT_TRUE(s.create(4, Channel::Rep, packets(3), 0));
  // A turn without packets is whole: it is listed with counts of 0, unlike a damaged file, which
  // has no counts at all.
  ASSERT_TRUE(s.create(2, Channel::Counterpart, packets(0), 0));
  write_text(folder() / "11-rep.pcm", "TESKBUF");  // too short for the mark
  Bytes damaged = read_bytes(s.file_of(4, Channel::Rep));
  // One flipped bit in the last byte is enough to make the whole file unreadable; the three
  // packets are not partly counted.
  damaged.back() ^= 1;
  write_bytes(folder() / "9-counterpart.pcm", damaged);

  auto left = left_turns(root, session_id);
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left[0].turn, 2u);
  EXPECT_EQ(left[0].packets, 0u);
  EXPECT_EQ(left[0].samples, 0u);
  EXPECT_EQ(left[1].turn, 4u);
  EXPECT_EQ(left[1].packets, 3u);
  EXPECT_EQ(left[1].samples, 4800u);
  EXPECT_EQ(left[2].turn, 9u);
  EXPECT_FALSE(left[2].packets);
  EXPECT_FALSE(left[2].samples);
  ASSERT_TRUE(left[2].error);
  EXPECT_EQ(left[2].error->text(), "the block did not unseal");
  EXPECT_FALSE(left[2].error->key_not_available_now());
  EXPECT_EQ(left[3].turn, 11u);
  EXPECT_EQ(ok(left[3].error).text(), "no mark of the format");
  // The highest turn is 11 although its file holds nothing readable; counting readable files only
  // would give 4.
  EXPECT_EQ(highest_left(root, session_id), 11u);
}

TEST_F(ListingTest, AKeyThatIsNotAvailableLeavesTurnsListedAsNotReadableNow) {
  auto s = session();
  ASSERT_TRUE(s.create(4, Channel::Rep, packets(3), 0));
  // Drops the key cached by create, so that the listing has to ask the vault, which now refuses.
  // The error is marked as passing, whereas the one of a damaged file is not.
  protection::testing::reset();
  vault->fail_load("no_storage_access");
  protection::keep_key_in(vault);
  auto left = left_turns(root, session_id);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(left[0].packets);
  ASSERT_TRUE(left[0].error);
  EXPECT_TRUE(left[0].error->key_not_available_now());
  EXPECT_EQ(highest_left(root, session_id), 4u);
}

TEST_F(ListingTest, AFolderThatCannotBeListedListsNothing) {
  EXPECT_TRUE(left_turns(root, session_id).empty());  // no root at all
  auto s = session();
  ASSERT_TRUE(s.create(4, Channel::Rep, packets(3), 0));
  // The session does exist under root, so this shows that only the given root is searched.
  ASSERT_EQ(left_turns(root / "elsewhere", session_id).size(), 0u);
}

}  // namespace
}  // namespace tesk::buffer::test

namespace tesk::buffer::test {
namespace {

// Every operation that takes an id checks it first: a record whose text is
// whole but whose id names no folder is never read, wherever it lies.
TEST_F(BufferTest, ReadRecordRefusesAnIdThatNamesNoFolder) {
  // Each id is also written into its own record, so the text and the id agree and nothing but the
  // form of the id can cause the refusal.
  for (const std::string id : {"short", "AbCdEfGhIjKlMnOpQr-_1.", "AbCdEfGhIjKlMnOpQr-_123", "../AbCdEfGhIjKlMnOpQr"}) {
    SCOPED_TRACE(id);
    // The folder's name has nothing to do with the id: read_record takes the two separately and
    // has to check the id itself.
    const fs::path where = root / "any";
    fs::create_directories(where);
    write_text(where / "session.json",
               R"({"organization_id":"org-7","session_id":")" + id + R"(","epoch":3,"deadline_ms":50})");
    EXPECT_TRUE(record_from_text(read_text(where / "session.json"), id).has_value());  // the text alone reads
    EXPECT_FALSE(read_record(where, id).has_value());
  }
}

}  // namespace
}  // namespace tesk::buffer::test
