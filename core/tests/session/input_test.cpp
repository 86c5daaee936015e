// The start's input checks: each limit at and one over, the word rule with
// its separators, the CRM id's bytes and the folder id's form. A refused input
// never reaches the service; an accepted one is sent as the person typed it.
#include "fixture.hpp"

namespace session_test {
namespace {

using nlohmann::json;

// Joins with single spaces and adds none at the end, so n words of length k give n * (k + 1) - 1
// characters: 150 words of 12 give 1949. Zero words give an empty string.
std::string words(std::size_t n, std::string_view word = "w") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

TEST(Input, WordsAreRunsBetweenWhiteSpaceControlsAndTheByteOrderMark) {
  // A zero-width space joins its neighbors and even counts as a word by itself, while the byte
  // order mark only separates. The eighth text has seven different separators between eight
  // letters. The literals with \x01 and \x7F are split because a hex escape swallows the hex
  // digits after it: "\x7Fc" would be read as one escape.
  const std::vector<std::pair<std::string, std::uint64_t>> cases{
      {"", 0},
      {" \t\n\r\v\f", 0},
      {"one", 1},
      {"  two words  ", 2},
      {"a\u200Bb", 1},          // a zero-width space joins
      {"a\uFEFFb", 2},          // the byte order mark separates
      {"a\u00A0b\u2028c\u3000d", 4},
      {"a\u0085b\u1680c\u2000d\u200Ae\u202Ff\u205Fg\u2029h", 8},
      {"a\x01" "b\x7F" "c\u0080d\u009Fe", 5},
      {"\uFEFF\uFEFF", 0},
      {"é ü ñ", 3},
      {"\u200B", 1},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(meeting_context_words(text), n) << text;
}

// `edit` changes one thing in an input that is otherwise acceptable, so a refusal points at that
// change. `passes` says whether the service should be asked.
struct InputCase {
  std::string name;
  std::function<void(StartInput&)> edit;
  bool passes;
};

TEST(Input, EachLimitAtAndOneOver) {
  // These helpers capture by copy, because the returned function runs long after the parameter is
  // gone.
  auto context = [](std::string text) { return [text](StartInput& in) { in.meeting_context = text; }; };
  auto crm_id = [](std::string id) {
    return [id](StartInput& in) { in.crm_record = crm::CrmRecord{contract::CrmSystem::Hubspot, id}; };
  };
  auto folder = [](std::string id) { return [id](StartInput& in) { in.folder_choice = FolderChoice{id}; }; };
  const std::string uuid = "0123abcd-ef45-6789-ABCD-0123456789ef";
  std::string over_hyphen = uuid;
  // Index 13 is the second hyphen. The length stays 36, so only the character at that place can
  // cause the refusal.
  over_hyphen[13] = '_';
  // The first case meets both limits exactly: the words give 1949 characters, and the 51 letters
  // added (2000 - 1950 + 1) lengthen the last word without starting a new one. The others isolate
  // one limit: 151 words are just 301 characters, and 2000 letters are a single word. The pairs
  // joined by U+200B count as 150 words, those joined by U+FEFF as 300.
  const std::vector<InputCase> cases{
      {"150 words, 2000 characters", context(words(150, std::string(12, 'x')) + std::string(2000 - 150 * 13 + 1, 'y')), true},
      {"151 words", context(words(151)), false},
      {"2000 characters", context(std::string(2000, 'x')), true},
      {"2001 characters", context(std::string(2001, 'x')), false},
      {"2000 two-byte characters", context([] { std::string s; for (int i = 0; i < 2000; ++i) s += "é"; return s; }()), true},
      {"2001 two-byte characters", context([] { std::string s; for (int i = 0; i < 2001; ++i) s += "é"; return s; }()), false},
      {"ten words of 300", context(words(10, std::string(300, 'z'))), false},
      {"150 pairs joined by U+200B", context(words(150, "a\u200Bb")), true},
      {"150 pairs joined by U+FEFF", context(words(150, "a\uFEFFb")), false},
      {"separators only", context(" \n \n "), true},
      {"CRM id of 128", crm_id(std::string(128, '~')), true},
      {"CRM id of 129", crm_id(std::string(129, '!')), false},
      {"CRM id empty", crm_id(""), false},
      {"CRM id with a space", crm_id("a b"), false},
      {"CRM id with a non-ASCII letter", crm_id("caf\u00e9"), false},
      {"CRM id with a control", crm_id("a\tb"), false},
      {"folder lower case", folder("0123abcd-ef45-6789-abcd-0123456789ef"), true},
      {"folder mixed case", folder(uuid), true},
      {"folder of 35", folder(uuid.substr(1)), false},
      {"folder of 37", folder(uuid + "0"), false},
      {"folder with an underscore for a hyphen", folder(over_hyphen), false},
      {"folder with a letter past f", folder("0123abcg-ef45-6789-abcd-0123456789ef"), false},
      {"general knowledge", [](StartInput& in) { in.folder_choice = FolderChoice{}; }, true},
  };
  Rig rig;
  rig.routes.activation({Response{.status = 400}});  // an accepted input reaches the service and stops there
  for (const auto& c : cases) {
    StartInput in = Rig::input();
    c.edit(in);
    // One rig serves all the cases and its activations add up, so each case is measured against
    // the count before it.
    const std::size_t before = rig.routes.activations().size();
    // The state is Failed in every case, because the service refuses the accepted inputs with its
    // 400. Only the number of activations tells a refused input from an accepted one.
    EXPECT_EQ(rig.start(in), SessionStart::of(SessionStartState::Failed)) << c.name;
    EXPECT_EQ(rig.routes.activations().size(), before + (c.passes ? 1 : 0)) << c.name;
  }
}

TEST(Input, AnAcceptedInputIsSentAsTyped) {
  Rig rig;
  rig.routes.activation({Response{.status = 400}});
  StartInput in = Rig::input();
  in.meeting_context = "  the renewal\n";
  in.crm_record = crm::CrmRecord{contract::CrmSystem::Hubspot, "rec-1"};
  in.column_template = contract::ColumnTemplate::Generic;
  (void)rig.start(in);
  // The same input is used again with its fields changed, so the second request shows what is left
  // out: a context of separators only, which passes the check but is not sent, and the record and
  // template that were reset.
  in.meeting_context = " \n ";
  in.folder_choice = FolderChoice{"0123abcd-ef45-6789-abcd-0123456789ef"};
  in.crm_record.reset();
  in.column_template.reset();
  (void)rig.start(in);
  auto asked = rig.routes.activations();
  // Stops the test here if a start sent nothing, since both entries are indexed below.
  ASSERT_EQ(asked.size(), 2u);
  json first = json::parse(asked[0].body);
  EXPECT_EQ(first["meeting_context"], "  the renewal\n");
  EXPECT_EQ(first["crm_record"], (json{{"crm_system", "hubspot"}, {"external_id", "rec-1"}}));
  EXPECT_EQ(first["column_template"], "generic");
  // No folder was chosen for the first start, so the key is absent, not null.
  EXPECT_FALSE(first.contains("folder_id"));
  EXPECT_EQ(first["app_id"], "call");
  EXPECT_EQ(first["platform"], "macos");
  EXPECT_EQ(first["contract_version"], 6);
  json second = json::parse(asked[1].body);
  EXPECT_FALSE(second.contains("meeting_context"));
  EXPECT_FALSE(second.contains("crm_record"));
  EXPECT_FALSE(second.contains("column_template"));
  EXPECT_EQ(second["folder_id"], "0123abcd-ef45-6789-abcd-0123456789ef");
  EXPECT_EQ(asked[0].path, "/organizations/org-1/sessions");
}

TEST(Input, TheFolderChoiceReader) {
  // A default FolderChoice stands for general knowledge. The keys must fit the kind exactly: a
  // folder needs its id, and general must not carry one.
  EXPECT_EQ(read_folder_choice(json{{"kind", "general"}}), FolderChoice{});
  // The reader takes any string such as "f" as an id; the form of the id is checked later, when a
  // session starts.
  EXPECT_EQ(read_folder_choice(json{{"kind", "folder"}, {"folderId", "f"}}), FolderChoice{"f"});
  EXPECT_FALSE(read_folder_choice(json{{"kind", "folder"}}));
  EXPECT_FALSE(read_folder_choice(json{{"kind", "other"}}));
  EXPECT_FALSE(read_folder_choice(json{{"kind", "general"}, {"folderId", "f"}}));
  EXPECT_FALSE(read_folder_choice(json{{"kind", "folder"}, {"folderId", "f"}, {"x", 1}}));
  EXPECT_FALSE(read_folder_choice(json{{"kind", "folder"}, {"folderId", 3}}));
  EXPECT_FALSE(read_folder_choice(json("general")));
}

}  // namespace
}  // namespace session_test
