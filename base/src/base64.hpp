// Strict base64 (RFC 4648 section 4, "+" and "/", "=" padding) and base64url
// (section 5, "-" and "_") in the forms the program reads and writes.
//
// Decoding accepts exactly what the matching encoder writes and nothing else:
// no whitespace, no characters outside the alphabet, the "=" characters
// present exactly where the padded encoder puts them (and absent in the
// unpadded forms), no stray bits in the last character, no impossible length.
// A refusal gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::base64 {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet with "=" padding (the length is a multiple of four).
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
std::optional<Bytes> decode(std::string_view text);
std::optional<std::string> decode_to_string(std::string_view text);

// URL-safe alphabet without padding (32 bytes give 43 characters).
std::string encode_url(std::span<const std::uint8_t> bytes);
std::string encode_url(std::string_view bytes);
std::optional<Bytes> decode_url(std::string_view text);
std::optional<std::string> decode_url_to_string(std::string_view text);

// URL-safe alphabet with "=" padding.
std::string encode_url_padded(std::span<const std::uint8_t> bytes);
std::optional<Bytes> decode_url_padded(std::string_view text);

}  // namespace tesk::base64
