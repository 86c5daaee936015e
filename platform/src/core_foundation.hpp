// Small value objects in the shape of the Foundation and CoreFoundation types
// that the audio layer passes around: strings handed out by property reads
// (released by the caller), numbers, arrays and string-keyed dictionaries for
// the tap and aggregate-device descriptions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tesk::coreaudio {

// A string that a property read hands out. The reader owns it and releases it
// with CFRelease; a property may also hand out a null reference.
struct CFString {
  std::string text;
};
using CFStringRef = const CFString*;

inline CFStringRef CFStringCreate(std::string_view text) { return new CFString{std::string(text)}; }
inline void CFRelease(CFStringRef string) { delete string; }

struct CFStringReleaser {
  void operator()(CFStringRef string) const { CFRelease(string); }
};
// Owns a CFStringRef for the length of a scope.
using CFStringHolder = std::unique_ptr<const CFString, CFStringReleaser>;

// A plist-like value: text, boolean, number, array or dictionary. Dictionaries
// keep their entries in insertion order; keys are looked up by exact match.
class CFValue;
using CFArray = std::vector<CFValue>;
using CFDictionary = std::vector<std::pair<std::string, CFValue>>;

class CFValue {
 public:
  using Storage = std::variant<std::string, bool, std::int64_t, CFArray, CFDictionary>;
  CFValue() : value_(std::int64_t{0}) {}
  CFValue(std::string text) : value_(std::move(text)) {}
  CFValue(const char* text) : value_(std::string(text)) {}
  CFValue(bool flag) : value_(flag) {}
  CFValue(std::int64_t number) : value_(number) {}
  CFValue(std::uint32_t number) : value_(std::int64_t{number}) {}
  CFValue(CFArray array) : value_(std::move(array)) {}
  CFValue(CFDictionary dictionary) : value_(std::move(dictionary)) {}

  const std::string* text() const { return std::get_if<std::string>(&value_); }
  const bool* flag() const { return std::get_if<bool>(&value_); }
  const std::int64_t* number() const { return std::get_if<std::int64_t>(&value_); }
  const CFArray* array() const { return std::get_if<CFArray>(&value_); }
  const CFDictionary* dictionary() const { return std::get_if<CFDictionary>(&value_); }
  const Storage& storage() const { return value_; }
  bool operator==(const CFValue&) const = default;

 private:
  Storage value_;
};

// The value under `key`, or null.
inline const CFValue* CFDictionaryGetValue(const CFDictionary& dictionary, std::string_view key) {
  for (const auto& [k, v] : dictionary)
    if (k == key) return &v;
  return nullptr;
}

// A fresh random UUID in its upper-case text form (8-4-4-4-12 hex digits).
std::string NSUUIDString();

}  // namespace tesk::coreaudio
