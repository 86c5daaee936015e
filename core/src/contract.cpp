/*
 * Words the two refusals a read can end in: a string that names no value, and a JSON value that is
 * not a string.
 */
#include "core/src/contract.hpp"

#include "base/src/json.hpp"
#include "core/src/text_scan.hpp"

namespace tesk::contract {
namespace {

bool ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Plain ranges, so the answer does not depend on the locale and every byte of a non-ASCII
// character fails.
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Short identifiers are safe to show; anything else might carry what the
// log must not, so only its length is given.
bool is_simple(std::string_view text) {
  // The empty check comes first because text[0] is read next; the limit of 64 counts bytes.
  if (text.empty() || text.size() > 64) return false;
  if (!ascii_letter(static_cast<unsigned char>(text[0]))) return false;
  for (unsigned char c : text)
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_') return false;
  return true;
}

// One body for both JSON types; the public overloads below only forward to it.
template <class Json>
std::string wrong_type_impl(std::string_view type_name, const Json& value) {
  return "invalid type: " + std::string(tesk::json::kind_name(value)) + ", expected a string naming a " +
         std::string(type_name) + " value";
}

}  // namespace

std::string unknown_value(std::string_view type_name, std::string_view text) {
  std::string out = "unknown ";
  out += type_name;
  if (is_simple(text)) {
    out += " value, got \"";
    out += text;
    out += '"';
    return out;
  }
  // "a b" fails is_simple because of its blank and is reported as "got a string of 3 characters".
  auto n = text_scan::scalar_count(text);
  out += " value, got a string of ";
  out += std::to_string(n);
  out += n == 1 ? " character" : " characters";
  return out;
}

std::string wrong_type(std::string_view type_name, const nlohmann::json& value) {
  return wrong_type_impl(type_name, value);
}
std::string wrong_type(std::string_view type_name, const nlohmann::ordered_json& value) {
  return wrong_type_impl(type_name, value);
}

}  // namespace tesk::contract
