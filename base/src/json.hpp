// Strict JSON reading and the two writing orders the program uses.
//
// Reading refuses what a lenient reader lets through: a key repeated within
// one object (keys are compared after unescaping, so "a" and "\u0061" are the
// same key, at any depth), anything but whitespace after the value, invalid
// UTF-8, a leading byte-order mark, comments, and nesting deeper than 512 lists or objects. Numbers keep
// their kind: a non-negative integer literal is number_unsigned, a negative
// one number_integer, one with a fraction or an exponent number_float
// (integers that overflow 64 bits become floats).
//
// Writing: `nlohmann::ordered_json` keeps the declared key order (bodies whose
// layout is fixed), `nlohmann::json` writes keys sorted (service bodies).
// `dump_compact` writes without spaces and with UTF-8 kept as is.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tesk::json {

// The value, or a short English description of why the text was refused
// ("repeated key \"a\"", "trailing content", "nested too deeply", or the
// reader's own message).
std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);
std::expected<nlohmann::ordered_json, std::string> parse_strict_ordered(std::string_view text);

// Compact text: no spaces, UTF-8 written as is; invalid UTF-8 in a string is
// replaced with U+FFFD rather than throwing.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

// The kind of a value as a short English noun: "null", "boolean", "unsigned
// integer", "integer", "number", "text", "list", "object".
std::string_view kind_name(const nlohmann::json& value);
std::string_view kind_name(const nlohmann::ordered_json& value);

// Reading an object's members, for json and ordered_json alike. A value that
// is not an object has no members.

// The member's value, or nullptr when absent.
template <class Json>
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member's text, or nullptr when absent or not a string.
template <class Json>
const std::string* text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return nullptr;
  return &v->template get_ref<const std::string&>();
}

// For a body read member by member: true, with `out` set, when the member is
// there and of the kind asked; false (and `out` untouched) otherwise.
template <class Json>
bool read_text(const Json& object, std::string_view key, std::string& out) {
  const std::string* v = text_member(object, key);
  if (!v) return false;
  out = *v;
  return true;
}
template <class Json>
bool read_bool(const Json& object, std::string_view key, bool& out) {
  const Json* v = member(object, key);
  if (!v || !v->is_boolean()) return false;
  out = v->template get<bool>();
  return true;
}
// A non-negative integer literal only.
template <class Json>
bool read_unsigned(const Json& object, std::string_view key, std::uint64_t& out) {
  const Json* v = member(object, key);
  if (!v || !v->is_number_unsigned()) return false;
  out = v->template get<std::uint64_t>();
  return true;
}
// Absent or null: none; a string: the text; anything else refuses.
template <class Json>
bool read_optional_text(const Json& object, std::string_view key, std::optional<std::string>& out) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) {
    out.reset();
    return true;
  }
  if (!v->is_string()) return false;
  out = v->template get<std::string>();
  return true;
}

// An object whose keys are exactly `keys` (the strict reader has already
// refused repeated keys).
template <class Json>
bool has_exactly(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object() || value.size() != keys.size()) return false;
  for (std::string_view key : keys) {
    if (!value.contains(key)) return false;
  }
  return true;
}

}  // namespace tesk::json
