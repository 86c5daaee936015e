// Shortcut combinations: parsing, validating and labels.
#include <gtest/gtest.h>

#include "core/src/shortcuts.hpp"

namespace tesk {
namespace {

// The canonical order is ctrl, alt, shift, cmd, then the key. One fixed order lets combinations be
// compared, saved and logged as plain text.
TEST(Combination, ParsesToTheCanonicalTextInAnyModifierOrder) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  for (const Case& c : {Case{"ctrl+alt+cmd+KeyV", "ctrl+alt+cmd+KeyV"}, Case{"cmd+ctrl+alt+KeyV", "ctrl+alt+cmd+KeyV"},
                        Case{"shift+alt+F13", "alt+shift+F13"}, Case{"cmd+Digit0", "cmd+Digit0"},
                        Case{"ctrl+F24", "ctrl+F24"}, Case{"alt+F1", "alt+F1"}}) {
    auto parsed = Combination::parse(c.text, true);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->text(), c.canonical);
  }
}

// A combination needs ctrl, alt or cmd, as shift alone is not enough. Names are case-sensitive,
// the key comes last, and a repeated modifier, an empty part or a space spoils the text. F12 is
// refused although F1, F13 and F24 are accepted.
TEST(Combination, RefusesTextsThatAreNotCombinations) {
  for (const char* text : {"KeyV", "shift+KeyV", "ctrl+F12", "ctrl+keyv", "Ctrl+KeyV", "ctrl+ctrl+KeyV", "ctrl++KeyV",
                           "ctrl+KeyV+alt", "", " ctrl+KeyV", "ctrl+KeyV ", "ctrl+Space", "ctrl+ArrowUp", "super+KeyV"}) {
    EXPECT_FALSE(Combination::parse(text, true)) << '"' << text << '"';
    // Whatever parse refuses, validate reports as Incomplete. The other combination is ctrl+KeyQ,
    // which equals none of these texts.
    EXPECT_EQ(Combination::validate(text, *Combination::parse("ctrl+KeyQ", true), true).error(),
              Combination::Refusal::Incomplete)
        << text;
  }
  // Without the macOS flag, "cmd" is no modifier.
  EXPECT_FALSE(Combination::parse("cmd+KeyV", false));
  EXPECT_TRUE(Combination::parse("ctrl+alt+shift+KeyV", false));
}

// On macOS, alt with a letter or digit types a character, with or without shift; adding ctrl or
// cmd lifts that, and function keys are exempt. Sameness is judged after parsing, so
// cmd+alt+ctrl+KeyX equals ctrl+alt+cmd+KeyX.
TEST(Combination, ValidationRefusesCharactersThenTheOtherShortcutsCombination) {
  const Combination other = *Combination::parse("ctrl+alt+cmd+KeyX", true);
  using R = Combination::Refusal;
  struct Case {
    const char* text;
    std::optional<R> refusal;
  };
  for (const Case& c : {Case{"alt+KeyA", R::TypesACharacter}, Case{"alt+shift+KeyA", R::TypesACharacter},
                        Case{"alt+Digit5", R::TypesACharacter}, Case{"alt+F5", std::nullopt},
                        Case{"ctrl+alt+KeyA", std::nullopt}, Case{"alt+cmd+KeyA", std::nullopt},
                        Case{"cmd+alt+ctrl+KeyX", R::SameAsOther}, Case{"ctrl+alt+cmd+KeyX", R::SameAsOther},
                        Case{"ctrl+alt+cmd+KeyV", std::nullopt}}) {
    auto v = Combination::validate(c.text, other, true);
    if (c.refusal) {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error(), *c.refusal) << c.text;
    } else {
      EXPECT_TRUE(v) << c.text;
    }
  }
  // Typing a character wins over being the other's combination.
  const Combination alt_a = *Combination::parse("alt+KeyA", true);
  // The candidate equals the other combination here, so both refusals apply and the result shows
  // which is checked first.
  EXPECT_EQ(Combination::validate("alt+KeyA", alt_a, true).error(), R::TypesACharacter);
  // The other rule set: ctrl+alt without shift on these keys types a character.
  const Combination none = *Combination::parse("ctrl+alt+shift+KeyX", false);
  for (const char* t : {"ctrl+alt+KeyQ", "ctrl+alt+KeyC", "ctrl+alt+Digit1", "ctrl+alt+Digit6"}) {
    EXPECT_EQ(Combination::validate(t, none, false).error(), R::TypesACharacter) << t;
  }
  // Each of these passes for its own reason: a key outside the refused ones, an added shift, or
  // alt without ctrl, which types no character under this rule set.
  for (const char* t : {"ctrl+alt+Digit7", "ctrl+alt+shift+KeyQ", "ctrl+alt+KeyV", "alt+KeyA"}) {
    EXPECT_TRUE(Combination::validate(t, none, false)) << t;
  }
  EXPECT_EQ(to_text(R::Incomplete), "incomplete");
  EXPECT_EQ(to_text(R::TypesACharacter), "types_a_character");
  EXPECT_EQ(to_text(R::SameAsOther), "same_as_other");
}

TEST(Combination, LabelsAndFactoryCombinations) {
  struct Case {
    const char* text;
    bool mac;
    const char* label;
  };
  for (const Case& c : {Case{"ctrl+alt+cmd+KeyV", true, "Control + Option + Command + V"},
                        Case{"alt+shift+F13", true, "Option + Shift + F13"}, Case{"ctrl+Digit0", true, "Control + 0"},
                        Case{"ctrl+alt+shift+KeyX", false, "Ctrl + Alt + Shift + X"}}) {
    // Parsing uses the macOS flag throughout so that cmd is accepted; only the flag given to label
    // picks the wording.
    EXPECT_EQ(Combination::parse(c.text, true)->label(c.mac), c.label);
  }
  EXPECT_EQ(factory_combination(GlobalShortcut::Reopen, true).text(), "ctrl+alt+cmd+KeyV");
  EXPECT_EQ(factory_combination(GlobalShortcut::Panic, true).text(), "ctrl+alt+cmd+KeyX");
  EXPECT_EQ(factory_combination(GlobalShortcut::Reopen, false).text(), "ctrl+alt+shift+KeyV");
  EXPECT_EQ(factory_combination(GlobalShortcut::Panic, false).text(), "ctrl+alt+shift+KeyX");
  // Pins the size of the key table, so adding or removing a key has to be matched here.
  EXPECT_EQ(key_codes().size(), 59u);
}

}  // namespace
}  // namespace tesk
