// The two system-wide shortcuts, "reopen" and "panic": their combinations
// (a key code and four modifier flags, with a text form that is also their
// stored and wire form), and the controller that loads, registers, changes,
// restores and saves them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/text_store.hpp"
#include "framework/framework.hpp"

namespace tesk {

class Combination {
 public:
  // Reads a text form: "+"-separated, the key code last, each of ctrl, alt,
  // shift, cmd at most once in any order; at least one of ctrl, alt, cmd; no
  // cmd when `mac` is false. No trimming, no case folding.
  static std::optional<Combination> parse(std::string_view text, bool mac);
  enum class Refusal { Incomplete = 0, TypesACharacter = 1, SameAsOther = 2 };
  // A candidate for one shortcut, given the other's current combination.
  static std::expected<Combination, Refusal> validate(std::string_view text, const Combination& other, bool mac);
  // Whether it would type a character instead of reaching the program.
  bool types_a_character(bool mac) const;

  // "ctrl+alt+shift+cmd+KeyV" in this order of the modifiers.
  std::string text() const;
  // "Control + Option + Command + V".
  std::string label(bool mac_labels) const;

  std::string_view key() const { return key_; }
  bool ctrl() const { return ctrl_; }
  bool alt() const { return alt_; }
  bool shift() const { return shift_; }
  bool cmd() const { return cmd_; }
  bool operator==(const Combination&) const = default;

  static Combination make(std::string_view key, bool ctrl, bool alt, bool shift, bool cmd);

 private:
  std::string_view key_;  // one of the table's own texts
  bool ctrl_ = false, alt_ = false, shift_ = false, cmd_ = false;
};

// "incomplete", "types_a_character", "same_as_other".
std::string_view to_text(Combination::Refusal refusal);

// The 59 key codes, in table order.
std::span<const std::string_view> key_codes();

enum class GlobalShortcut { Reopen = 0, Panic = 1 };
std::string_view to_text(GlobalShortcut kind);
std::optional<GlobalShortcut> global_shortcut_from(std::string_view text);

Combination factory_combination(GlobalShortcut kind, bool mac);

struct ShortcutStatus {
  Combination combination;
  bool registered = false;
  bool operator==(const ShortcutStatus&) const = default;
};
struct GlobalShortcuts {
  ShortcutStatus reopen, panic;
  bool operator==(const GlobalShortcuts&) const = default;
  ShortcutStatus& of(GlobalShortcut k) { return k == GlobalShortcut::Reopen ? reopen : panic; }
  const ShortcutStatus& of(GlobalShortcut k) const { return k == GlobalShortcut::Reopen ? reopen : panic; }
  framework::Json to_json() const;
};

enum class ShortcutChange { Changed = 0, Taken = 1, Refused = 2 };
std::string_view to_text(ShortcutChange change);

struct ShortcutChangeReport {
  ShortcutChange outcome;
  std::optional<Combination::Refusal> refusal;
  GlobalShortcuts shortcuts;
  framework::Json to_json() const;
};
struct ShortcutRestoreReport {
  ShortcutChange reopen, panic;
  GlobalShortcuts shortcuts;
  framework::Json to_json() const;
};

// The system's global-shortcut facility, by text form.
class HotkeyPort {
 public:
  virtual ~HotkeyPort() = default;
  virtual std::expected<void, std::string> register_combination(const Combination& combination) = 0;
  virtual std::expected<void, std::string> unregister_combination(const Combination& combination) = 0;
};

// Over the window framework's global-shortcut facility.
class AppHotkeys final : public HotkeyPort {
 public:
  explicit AppHotkeys(framework::App& app) : app_(&app) {}
  std::expected<void, std::string> register_combination(const Combination& combination) override;
  std::expected<void, std::string> unregister_combination(const Combination& combination) override;

 private:
  framework::App* app_;
};

class ShortcutsController {
 public:
  // No ports: nothing registers (a Core built by a test).
  ShortcutsController();
  // Loads the saved combinations (the factory ones on any fault); nothing is registered yet.
  ShortcutsController(std::shared_ptr<HotkeyPort> hotkeys, std::shared_ptr<TextStore> store, bool mac);

  // Sets the observer told of every change, once.
  void on_change(std::function<void(const GlobalShortcuts&)> observer) const;
  // Registers every shortcut not registered yet and answers the statuses.
  GlobalShortcuts check() const;
  ShortcutChangeReport change(GlobalShortcut kind, std::string_view text) const;
  ShortcutRestoreReport restore() const;
  // Which registered shortcut a pressed hot key is.
  std::optional<GlobalShortcut> kind_matching(std::uint32_t id) const;
  GlobalShortcuts statuses() const;
  bool mac() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Every press and release of a registered hot key; only a press acts.
void on_global_shortcut(framework::App& app, std::uint32_t id, bool pressed);

}  // namespace tesk
