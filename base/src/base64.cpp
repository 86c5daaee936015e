#include "base/src/base64.hpp"

#include <array>

namespace tesk::base64 {
namespace {

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& x : t) x = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table standard_table = make_table(standard_alphabet);
constexpr Table url_table = make_table(url_alphabet);

std::optional<Bytes> decode_with(std::string_view text, const Table& table, bool padded) {
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (!text.empty() && text.back() == '=') --data_len;
    if (data_len > 0 && data_len < text.size() && text[data_len - 1] == '=') --data_len;
  }
  // Without padding a remainder of one character cannot be.
  if (data_len % 4 == 1) return std::nullopt;
  // With padding the "=" count must be the one the encoder writes: a full
  // group has none, so "AAAA====" or "AA=A" never get here as data.
  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    auto v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over in the last character must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<std::string> to_string(std::optional<Bytes> bytes) {
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) { return encode_with(bytes, standard_alphabet, true); }
std::string encode(std::string_view bytes) { return encode(as_bytes(bytes)); }
std::optional<Bytes> decode(std::string_view text) { return decode_with(text, standard_table, true); }
std::optional<std::string> decode_to_string(std::string_view text) { return to_string(decode(text)); }

std::string encode_url(std::span<const std::uint8_t> bytes) { return encode_with(bytes, url_alphabet, false); }
std::string encode_url(std::string_view bytes) { return encode_url(as_bytes(bytes)); }
std::optional<Bytes> decode_url(std::string_view text) { return decode_with(text, url_table, false); }
std::optional<std::string> decode_url_to_string(std::string_view text) { return to_string(decode_url(text)); }

std::string encode_url_padded(std::span<const std::uint8_t> bytes) { return encode_with(bytes, url_alphabet, true); }
std::optional<Bytes> decode_url_padded(std::string_view text) { return decode_with(text, url_table, true); }

}  // namespace tesk::base64
