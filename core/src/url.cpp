/*
 * Turns text into a Url whose parts are already in normal form, and joins such parts back into
 * text. parse cuts a cleaned copy of its input into scheme, authority, path, query and fragment,
 * then hands the host to parse_host, which takes the IPv6, IPv4 or domain route, and the path to
 * parse_path. Each part is percent-encoded as it is stored, so href and origin only concatenate.
 * The origin check and the request-target reader both run through parse, while the form and
 * segment helpers produce text fit to be put into a Url unchanged. Nothing is kept between calls,
 * and refused input gives an empty optional.
 */
#include "core/src/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tesk::url {
namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex first: whatever is neither a digit nor a lower-case letter
// is taken to be "A" to "F".
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Touches ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr char kHex[] = "0123456789ABCDEF";

// The high four bits give the first digit and the low four the second: byte 0xE9 becomes "%E9".
void append_encoded(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// The percent-encode sets of the URL standard, as predicates over bytes.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
// None of the sets used by parse contains "%", so escapes already in the input pass through and
// are not encoded twice. "#" is absent here because a later "#" is ordinary text inside a
// fragment.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
// Built on the query set, and itself the base of the userinfo and segment sets, so a byte added to
// in_query_set is encoded in all of them.
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}
// Unlike the other sets this one holds "%", because a segment is raw text: "a%2Fb" becomes
// "a%252Fb" and decodes back to exactly what was given.
bool in_segment_set(unsigned char c) { return in_path_set(c) || c == '/' || c == '%' || c == '\\'; }

template <class Pred>
std::string encode(std::string_view text, Pred in_set) {
  std::string out;
  out.reserve(text.size());
  // The bytes must be read as unsigned: with a signed char, values from 0x80 up would be negative
  // and would index kHex out of range.
  for (unsigned char c : text) {
    if (in_set(c)) append_encoded(out, c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

// Run on the host after decoding, so "%2F" is caught as "/". A "%" that is still there at that
// point is refused too.
bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  return std::string_view("#/:<>?@[\\]^|%").find(static_cast<char>(c)) != std::string_view::npos;
}

// ---- IPv4 ----

// One part of an IPv4 address: decimal, "0x" hex or leading-"0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // The size check keeps a lone "0" decimal. "0x1F" is read as hex 31 and "017" as octal 15.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here, and it counts as zero, not as an error.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (unsigned char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    else if (radix == 10 && is_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    // Past 2^40 the exact value no longer matters: it is too large for any
    // part, but still a number.
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                                    1ull << 40);
  }
  return value;
}

// Decides whether a domain must be an IPv4 address by looking at its last label alone. "a.1"
// therefore goes to parse_ipv4 and is refused there; it does not fall back to being a name.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is ignored, so "1.2.3.4." is judged by "4".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  // Digits are tested apart from ipv4_number because "09" is not valid octal, yet must still count
  // as a number so that the host is refused.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](unsigned char c) { return is_digit(c); })) return true;
  return ipv4_number(last).has_value();
}

// Accepts one to four parts. All but the last fill one byte each from the left, and the last fills
// whatever bytes remain.
std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last of n numbers covers 5 - n bytes: below 2^32 when alone, below 256 when it is the
  // fourth. The cap in ipv4_number lies above all these limits, so a capped value is refused here.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// ---- IPv6 ----

std::optional<std::string> parse_ipv6(std::string_view inside) {
  // inet_pton reads a NUL-terminated string, which a string_view does not promise, hence the copy.
  std::string text(inside);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The longest run of two or more zero pieces is compressed (the first one
  // when two runs are equally long).
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // best_length starts at 1, so a single zero piece is never compressed, and the strict
    // comparison keeps the earlier of two equal runs.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  static constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    // The piece before the run has already written its own ":", so one more completes the "::";
    // only a run at the very start must write both. For 2001:db8::1 the output grows as "2001:",
    // "db8:", ":", "1".
    if (i == best_start) {
      out += (i == 0) ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    unsigned piece = pieces[i];
    std::string hex;
    // The body runs at least once, so a zero piece outside the compressed run is written as "0".
    do {
      hex.insert(hex.begin(), digits[piece & 15]);
      piece >>= 4;
    } while (piece != 0);
    out += hex;
    if (i != 7) out += ":";
  }
  return out;
}

// ---- Punycode ----

// Whether the text after "xn--" of an ASCII label decodes as Punycode to a
// label that could have been encoded (RFC 3492): not empty, not only ASCII,
// and only scalar values. The URL standard refuses a host with any other.
bool valid_punycode_label(std::string_view encoded) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  std::vector<std::uint32_t> output;
  std::size_t start = 0;
  // The last "-" is the delimiter, since the ASCII characters before it may include hyphens of
  // their own.
  if (auto delimiter = encoded.rfind('-'); delimiter != std::string_view::npos) {
    for (std::size_t i = 0; i < delimiter; ++i) output.push_back(static_cast<unsigned char>(encoded[i]));
    start = delimiter + 1;
    if (delimiter == 0) return false;  // a delimiter with no basic code points before it
  }
  // Recomputes the bias after each inserted code point, so that the digit thresholds follow the
  // size of recent deltas. The first delta is divided by 700, later ones by 2.
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::uint32_t n = 128, bias = 72;
  std::uint64_t i = 0;
  bool first = true;
  // Each round decodes one delta and inserts one code point. For "bcher-kva" the digits 10, 21 and
  // 0 give i = 10 + 21 * 35 = 745. With 6 positions, n = 128 + 745 / 6 = 252 and the index is 745
  // % 6 = 1, which puts "ü" after the "b".
  for (std::size_t in = start; in < encoded.size();) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (in >= encoded.size()) return false;
      const unsigned char c = static_cast<unsigned char>(encoded[in++]);
      std::uint32_t digit;
      // Only lower-case letters count as digits, so the label must have been lower-cased before;
      // parse_host does that first.
      if (c >= 'a' && c <= 'z') {
        digit = c - 'a';
      } else if (c >= '0' && c <= '9') {
        digit = c - '0' + 26;
      } else {
        return false;
      }
      i += digit * w;
      // This bound and the one on w keep the 64-bit products from overflowing, and let i - old_i
      // fit the 32-bit cast below.
      if (i > 0x10FFFF * 64ull) return false;
      // The k <= bias case comes first, so the unsigned k - bias cannot wrap.
      const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      w *= base - t;
      if (w > 0x10FFFF * 64ull) return false;
    }
    const auto points = static_cast<std::uint32_t>(output.size() + 1);
    bias = adapt(static_cast<std::uint32_t>(i - old_i), points, first);
    first = false;
    const std::uint64_t next = n + i / points;
    if (next > 0x10FFFF) return false;
    n = static_cast<std::uint32_t>(next);
    i %= points;
    if (n < 0x80 || (n >= 0xD800 && n <= 0xDFFF)) return false;
    output.insert(output.begin() + static_cast<std::ptrdiff_t>(i), n);
    // The next delta counts from just after the code point placed here.
    ++i;
  }
  if (output.empty()) return false;
  // False when nothing was inserted: "abc-" decodes to plain "abc", which had no need of the
  // encoding.
  return std::any_of(output.begin(), output.end(), [](std::uint32_t c) { return c >= 0x80; });
}

// A bracketed host goes to parse_ipv6 as written, without percent-decoding. Any other host is
// decoded, checked and lower-cased before its labels are examined.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return "[" + *v6 + "]";
  }
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return std::nullopt;  // would need IDNA
    if (is_forbidden_domain_byte(b)) return std::nullopt;
    c = lower(c);
  }
  if (domain.empty()) return std::nullopt;
  // The <= admits the empty label after a trailing dot; past the last label, start is size + 1 and
  // the loop ends.
  for (std::size_t start = 0; start <= domain.size();) {
    auto dot = domain.find('.', start);
    if (dot == std::string::npos) dot = domain.size();
    const std::string_view label = std::string_view(domain).substr(start, dot - start);
    if (label.starts_with("xn--") && !valid_punycode_label(label.substr(4))) return std::nullopt;
    start = dot + 1;
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}

// Measures one dot form, then a second in what is left, and requires the two to cover the whole
// text: ".%2E" is 1 + 3 = 4 bytes.
bool is_double_dot(std::string_view s) {
  auto dot = [](std::string_view p) -> std::size_t {  // length of one dot form at the start, or 0
    if (!p.empty() && p[0] == '.') return 1;
    if (p.size() >= 3 && p[0] == '%' && p[1] == '2' && (p[2] == 'e' || p[2] == 'E')) return 3;
    return 0;
  };
  auto first = dot(s);
  if (first == 0) return false;
  auto second = dot(s.substr(first));
  return second != 0 && first + second == s.size();
}

// The path of a special URL from its text (after the authority).
std::string parse_path(std::string_view input) {
  std::vector<std::string> segments;
  if (!input.empty() && (input.front() == '/' || input.front() == '\\')) input.remove_prefix(1);
  for (;;) {
    auto end = input.find_first_of("/\\");
    bool at_slash = end != std::string_view::npos;
    std::string_view buffer = input.substr(0, end);
    if (is_double_dot(buffer)) {
      // With nothing left to pop, ".." is dropped, so a path cannot climb above its root.
      if (!segments.empty()) segments.pop_back();
      // A dot form at the end leaves an empty segment, which keeps the trailing slash: "/a/b/.."
      // becomes "/a/".
      if (!at_slash) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (!at_slash) segments.emplace_back();
    } else {
      segments.push_back(encode(buffer, in_path_set));
    }
    if (!at_slash) break;
    input.remove_prefix(end + 1);
  }
  std::string path;
  for (const auto& s : segments) path += "/" + s;
  return path.empty() ? "/" : path;
}

}  // namespace

// parse also uses this as its list of accepted schemes, so a scheme added here becomes one that
// parse accepts.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The host already carries its brackets when it is IPv6. User info is left out.
std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::href() const {
  std::string out = scheme + "://";
  // A password without a user name still needs the separator and is written as ":password@".
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Gives 0 for a scheme that default_port does not know, which is possible in a Url filled in by
// hand.
std::uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme).value_or(0); }

std::optional<Url> parse(std::string_view raw) {
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  // rest and the views cut from it point into this local string, so whatever goes into url has to
  // be a copy.
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  std::string_view rest(text);

  Url url;
  if (rest.empty() || !is_alpha(static_cast<unsigned char>(rest.front()))) return std::nullopt;
  std::size_t colon = 0;
  while (colon < rest.size()) {
    auto c = static_cast<unsigned char>(rest[colon]);
    if (c == ':') break;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    ++colon;
  }
  if (colon == rest.size()) return std::nullopt;
  for (char c : rest.substr(0, colon)) url.scheme.push_back(lower(c));
  auto scheme_port = default_port(url.scheme);
  if (!scheme_port) return std::nullopt;
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // The last "@" ends the user info and earlier ones belong to it: "a@b@host" has the user name
  // "a%40b".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    // The first ":" splits the user info, so a password may hold more of them, stored as "%3A".
    auto split = userinfo.find(':');
    url.username = encode(userinfo.substr(0, split), in_userinfo_set);
    if (split != std::string_view::npos) url.password = encode(userinfo.substr(split + 1), in_userinfo_set);
    authority.remove_prefix(at + 1);
  }

  // The port follows the last ":" outside brackets.
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  auto close = authority.rfind(']');
  auto last_colon = authority.rfind(':');
  // In "[::1]" the last colon lies before the bracket and is part of the address; in "[::1]:8080"
  // it lies after and starts the port.
  if (last_colon != std::string_view::npos && (close == std::string_view::npos || last_colon > close)) {
    host_text = authority.substr(0, last_colon);
    port_text = authority.substr(last_colon + 1);
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = *host;
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (unsigned char c : *port_text) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + (c - '0');
      // Checked after each digit, so port stays small enough that the next multiplication cannot
      // overflow.
      if (port > 65535) return std::nullopt;
    }
    if (port != *scheme_port) url.port = static_cast<std::uint16_t>(port);
  }

  auto query_at = rest.find('?');
  auto fragment_at = rest.find('#');
  // A "?" after the "#" belongs to the fragment: "/a#b?c" has no query and the fragment "b?c".
  if (query_at != std::string_view::npos && fragment_at != std::string_view::npos && query_at > fragment_at) {
    query_at = std::string_view::npos;
  }
  // npos is the largest value, so the minimum is whichever mark comes first, or the whole rest
  // when there is neither.
  auto path_end = std::min(query_at, fragment_at);
  url.path = parse_path(rest.substr(0, path_end));
  if (query_at != std::string_view::npos) {
    auto q = rest.substr(query_at + 1, fragment_at == std::string_view::npos ? std::string_view::npos
                                                                              : fragment_at - query_at - 1);
    url.query = encode(q, in_special_query_set);
  }
  if (fragment_at != std::string_view::npos) url.fragment = encode(rest.substr(fragment_at + 1), in_fragment_set);
  return url;
}

std::optional<Url> parse_origin(std::string_view text) {
  auto url = parse(text);
  if (!url || url->scheme != "https") return std::nullopt;
  if (url->origin() != text) return std::nullopt;
  // Nothing beyond the origin may have been written (a text equal to its
  // origin has no room for it, but say so plainly).
  if (url->path != "/" || url->query || url->fragment || !url->username.empty() || !url->password.empty()) {
    return std::nullopt;
  }
  return url;
}

// The target gets the same treatment as a full URL: "/a/../cb?x=1" has the path "/cb" and the
// query "x=1".
std::optional<Url> parse_request_target(std::string_view target) {
  return parse("http://127.0.0.1" + std::string(target));
}

// ---- forms ----

std::string form_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    // "+", "&", "=" and "%" are not in this list and get escaped, which lets form_parse split and
    // decode the result without ambiguity.
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else append_encoded(out, c);
  }
  return out;
}

std::string form_serialize(const Pairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Even an empty pair writes "=", so out is empty only before the first pair.
    if (!out.empty()) out.push_back('&');
    out += form_encode(key) + "=" + form_encode(value);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands. Decoding is a single pass, so
    // "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) && is_hex(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(text[i + 2]))));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Pairs form_parse(std::string_view query) {
  Pairs out;
  std::size_t start = 0;
  // start may equal the size after a trailing "&"; substr then gives an empty piece, which is
  // skipped.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string key(piece.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
      // This must come before the decoding: "a+b" becomes "a b", while an escaped "%2B" still ends
      // up as a real plus.
      std::replace(key.begin(), key.end(), '+', ' ');
      std::replace(value.begin(), value.end(), '+', ' ');
      out.emplace_back(percent_decode(key), percent_decode(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

Url with_query(Url url, const Pairs& pairs) {
  // No pairs removes the query altogether; an empty string would make href write a bare "?".
  if (pairs.empty()) url.query.reset();
  else url.query = form_serialize(pairs);
  return url;
}

// ---- path segments ----

std::optional<std::string> encode_path_segment(std::string_view segment) {
  // The dot forms are refused, not encoded, because "." is in no encode set and ".." would come
  // out unchanged.
  if (segment.empty() || is_single_dot(segment) || is_double_dot(segment)) return std::nullopt;
  return encode(segment, in_segment_set);
}

// One refused segment fails the whole call. The Url is taken by value, so the caller's own stays
// as it was. "v1" and "a b" give "/v1/a%20b".
std::optional<Url> with_path_segments(Url url, const std::vector<std::string>& segments) {
  std::string path;
  for (const auto& segment : segments) {
    auto encoded = encode_path_segment(segment);
    if (!encoded) return std::nullopt;
    path += "/" + *encoded;
  }
  url.path = path.empty() ? "/" : path;
  return url;
}

// The port needs no change: http and ws share one default, as do https and wss, so an absent port
// keeps its meaning.
std::optional<Url> websocket_url(Url url) {
  if (url.scheme == "http") url.scheme = "ws";
  else if (url.scheme == "https") url.scheme = "wss";
  else return std::nullopt;
  return url;
}

}  // namespace tesk::url
