// URLs as the program needs them: the WHATWG URL rules for the special
// schemes (http, https, ws, wss, ftp), the strict origin check, the parse of an
// HTTP request target, application/x-www-form-urlencoded pairs, path segments
// and the change from an http(s) scheme to its WebSocket scheme.
//
// The parser follows the WHATWG URL standard for absolute URLs of special
// schemes: surrounding C0 controls and spaces are dropped, tabs and newlines
// removed, the scheme and ASCII host lower-cased, percent-escapes in the host
// decoded, IPv4 numbers in any of their forms (hex, octal, fewer parts)
// written as four decimal parts, IPv6 addresses written in their compressed
// form, the default port dropped, "\" read as "/", dot segments resolved and
// the characters each part may not hold percent-encoded. Host names outside
// ASCII are refused rather than converted (there is no IDNA table here), and
// other schemes are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesk::url {

struct Url {
  std::string scheme;                   // lower case, no ":"
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::string host;                     // a domain, dotted IPv4, or "[" IPv6 "]"
  std::optional<std::uint16_t> port;    // nothing when it is the scheme's default
  std::string path = "/";               // percent-encoded, starts with "/"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The whole URL in its serialization.
  std::string href() const;
  // The ASCII serialization of the origin: scheme "://" host [":" port].
  std::string origin() const;
  // The explicit port, else the scheme's default.
  std::uint16_t port_or_default() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// The default port of a special scheme (80 for http and ws, 443 for https and
// wss, 21 for ftp), or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// An absolute URL of a special scheme, or nothing when it does not parse.
std::optional<Url> parse(std::string_view text);

// The origin rule: the text must be an https URL whose text equals the ASCII
// serialization of its origin byte for byte (no path, not even "/", no query,
// fragment or user info, host in lower case, default port not written). The
// result carries the path "/".
std::optional<Url> parse_origin(std::string_view text);

// An HTTP request target ("/callback?code=..."), read as the WHATWG parser
// reads "http://127.0.0.1" followed by the target.
std::optional<Url> parse_request_target(std::string_view target);

// ---- application/x-www-form-urlencoded ----
using Pairs = std::vector<std::pair<std::string, std::string>>;
// Letters, digits and "*-._" unchanged, a space as "+", every other byte as
// "%" and two upper-case hex digits.
std::string form_encode(std::string_view bytes);
// "k=v&k=v", each side form-encoded.
std::string form_serialize(const Pairs& pairs);
// Pairs of a query: split at "&" (empty pieces skipped), then at the first
// "=", "+" read as a space, then percent-decoded. Bytes, not checked as UTF-8.
Pairs form_parse(std::string_view query);
// Percent-decoding: "%" and two hex digits become that byte; anything else
// stays as it is.
std::string percent_decode(std::string_view text);

// The URL with its query replaced by the form-encoded pairs (no query when
// there are none).
Url with_query(Url url, const Pairs& pairs);

// ---- path segments ----
// One segment percent-encoded so that it stays one segment ("/", "%", "\" and
// the path's reserved bytes encoded). Refuses (nothing) an empty segment and
// the dot forms ".", ".." and their percent-encoded spellings ("%2e", ".%2E",
// "%2e%2e"...), which could otherwise climb out of the route.
std::optional<std::string> encode_path_segment(std::string_view segment);
// The URL with its whole path replaced by the segments ("/" for none); query
// and fragment unchanged. Nothing when a segment is refused.
std::optional<Url> with_path_segments(Url url, const std::vector<std::string>& segments);

// ---- WebSocket scheme ----
// "http" becomes "ws" and "https" becomes "wss"; host, port, path and query
// stay. Any other scheme gives nothing.
std::optional<Url> websocket_url(Url url);

}  // namespace tesk::url
