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

#include <expected>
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

}  // namespace tesk::json
