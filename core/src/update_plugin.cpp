// The updater adapter: the manifest check, the package download with its
// minisign check (Ed25519 through OpenSSL, BLAKE2b-512 prehash for "ED"), and
// the install that replaces the program file in one rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include "base/src/base64.hpp"
#include "base/src/durable_file.hpp"
#include "base/src/json.hpp"
#include "core/src/update.hpp"

namespace tesk::update {

namespace {

constexpr std::chrono::seconds check_timeout{15};
constexpr std::chrono::seconds download_timeout{1800};

// Splits at '\n', drops one '\r' per line and cuts empty lines at the end only. Inner empty lines
// keep their place, because callers pick lines by index: "a\r\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == text.size()) break;
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool ed25519_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sig,
                    std::span<const std::uint8_t> message) {
  // A key of the wrong length gives no pkey and so counts as a failed check.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest stays null because Ed25519 does its own hashing, and the message goes in as one
  // call. A null `ctx` makes `ok` false, and the free below accepts null.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::optional<std::vector<std::uint8_t>> blake2b512(std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> out(64);
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), out.data(), &size, EVP_blake2b512(), nullptr) != 1 || size != 64) {
    return std::nullopt;
  }
  return out;
}

// The 42 bytes "Ed" + key id + key, from the key line or from the base64 of
// the whole key file.
std::optional<base64::Bytes> public_key_bytes(std::string_view setting) {
  auto decoded = base64::decode(setting);
  if (!decoded) return std::nullopt;
  // The size tells the two forms apart: a key line decodes to 2 + 8 + 32 = 42 bytes. Anything else
  // is read as the key file's text, whose second line holds the key.
  if (decoded->size() == 42) return decoded;
  const std::string text(decoded->begin(), decoded->end());
  auto lines = lines_of(text);
  if (lines.size() < 2) return std::nullopt;
  auto key = base64::decode(lines[1]);
  if (!key || key->size() != 42) return std::nullopt;
  return key;
}

// Semantic version: numbers and the pre-release identifiers.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Empty for a release, which `compare` ranks above its own pre-releases.
  std::vector<std::string> pre;
};

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Version> parse_version(std::string_view text) {
  // Build metadata goes first, so that a '-' inside it is not taken for the start of a
  // pre-release: "1.2.3-rc.1+a-b" gives 1, 2, 3 and the identifiers "rc", "1".
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    std::string_view piece = i < 2 ? text.substr(0, dot) : text;
    if ((i < 2 && dot == std::string_view::npos) || !numeric(piece)) return std::nullopt;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
    // A number too large for 64 bits ends here, as no version.
    if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    if (i < 2) text = text.substr(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre = pre.substr(dot + 1);
    // Catches a dot at the end ("rc."), which would otherwise end the loop unnoticed; "rc..1" is
    // caught by the empty identifier above.
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

// Returns -1, 0 or 1. Numbers decide first, then the pre-release identifiers from left to right.
int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // With equal numbers a release is above its pre-release: 1.2.0 against 1.2.0-rc.1 gives 1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    if (x == y) continue;
    const bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      // Compared as digit strings, the longer ranking higher, so no conversion can overflow: "10"
      // ranks above "9", which plain text order would reverse.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    // A numeric identifier ranks below one with letters: "1" is below "beta".
    if (nx != ny) return nx ? -1 : 1;
    return x < y ? -1 : 1;
  }
  // All shared identifiers are equal here, so the longer list wins: "rc.1" is above "rc".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// Holds its own copy of the settings and the token, so it can be downloaded and installed after
// the source that made it is gone.
class PluginUpdate final : public Update {
 public:
  PluginUpdate(const AdapterSettings& settings, std::string version, url::Url package, std::string signature,
               std::string token)
      : settings_(settings),
        version_(std::move(version)),
        package_(std::move(package)),
        signature_(std::move(signature)),
        token_(std::move(token)) {}

  std::string version() const override { return version_; }

  Async<std::expected<Bytes, UpdateFailure>> download() override {
    // Stands for a failed send, a broken-off transfer and a status outside 2xx alike; only a
    // failed signature check replaces it.
    std::expected<Bytes, UpdateFailure> out = std::unexpected(UpdateFailure::Network);
    network::HttpRequest request;
    request.method = "GET";
    request.url = package_.href();
    request.timeout = download_timeout;
    // The identity token goes only to the service's own origin.
    auto origin = co_await settings_.sign_in->service_origin();
    // A package at another origin is still fetched, only without the header.
    if (origin && origin->origin() == package_.origin()) {
      request.headers.emplace_back("authorization", "Bearer " + token_);
    }
    auto client = settings_.sign_in->http();
    auto sending = client.send(std::move(request));
    auto answer = co_await std::move(sending);
    // A broken-off answer is refused even with a 2xx status.
    if (answer && !answer->broke_off && answer->status >= 200 && answer->status < 300) {
      Bytes bytes(answer->body.begin(), answer->body.end());
      auto verified = verify(bytes);
      if (verified) {
        out = std::move(bytes);
      } else {
        out = std::unexpected(verified.error());
      }
    }
    co_return out;
  }

  std::expected<void, UpdateFailure> install(const Bytes& bytes, bool restart) override {
    // Checked again although `download` did so, because the bytes come back from the caller and
    // are about to replace the program.
    if (auto verified = verify(bytes); !verified) return verified;
    static constexpr std::uint8_t elf[] = {0x7f, 'E', 'L', 'F'};
    // The size test comes first, so that a short buffer is not read past its end. Bytes without
    // the ELF magic are refused before the target is touched.
    if (bytes.size() < sizeof elf || !std::equal(std::begin(elf), std::end(elf), bytes.begin())) {
      return std::unexpected(UpdateFailure::Install);
    }
    if (settings_.installer.target.empty()) return std::unexpected(UpdateFailure::Other);
    if (auto replaced = replace_executable(settings_.installer.target, bytes); !replaced) return replaced;
    // Reached only when the new file is in place, so the restart is not asked for after a failed
    // replacement.
    if (restart && settings_.installer.restart) settings_.installer.restart();
    return {};
  }

 private:
  std::expected<void, UpdateFailure> verify(const Bytes& bytes) const {
    auto text = base64::decode_to_string(signature_);
    if (!text) return std::unexpected(UpdateFailure::Signature);
    // Passing `version_` ties the bytes to the offer: a package validly signed as 1.0.0 is refused
    // when the manifest offered it as 1.1.0.
    return verify_minisign(settings_.public_key, *text, bytes, version_);
  }

  AdapterSettings settings_;
  std::string version_;
  url::Url package_;
  std::string signature_;
  std::string token_;
};

}  // namespace

std::optional<bool> version_above(std::string_view offered, std::string_view running) {
  auto a = parse_version(offered);
  auto b = parse_version(running);
  // Either version being unreadable gives nothing, not just the offered one. Equal versions give
  // false, and build metadata does not count: 1.2.3+b is not above 1.2.3+a.
  if (!a || !b) return std::nullopt;
  return compare(*a, *b) > 0;
}

// Two signatures must hold under one key: that of the message, then that of the first signature
// joined with the trusted comment. The version named in the comment is read only after both. Each
// fault gives the same Signature failure.
std::expected<void, UpdateFailure> verify_minisign(std::string_view public_key, std::string_view signature_text,
                                                   std::span<const std::uint8_t> message,
                                                   std::optional<std::string_view> version) {
  const auto fail = std::unexpected(UpdateFailure::Signature);
  auto key = public_key_bytes(public_key);
  if (!key || (*key)[0] != 'E' || (*key)[1] != 'd') return fail;
  auto lines = lines_of(signature_text);
  // The four lines are a comment, the signature, the trusted comment and the global signature over
  // that comment.
  if (lines.size() < 4) return fail;
  auto sig = base64::decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74; the fixed size makes the
  // offsets below valid.
  if (!sig || sig->size() != 74) return fail;
  const std::string prefix = "trusted comment: ";
  if (!lines[2].starts_with(prefix)) return fail;
  const std::string trusted = lines[2].substr(prefix.size());
  auto global = base64::decode(lines[3]);
  if (!global || global->size() != 64) return fail;
  // The key id of the signature names the key.
  if (!std::equal(sig->begin() + 2, sig->begin() + 10, key->begin() + 2)) return fail;
  // Both spans borrow from `key` and `sig`, which must stay unchanged until the last check.
  const std::span<const std::uint8_t> pk(key->data() + 10, 32);
  const std::span<const std::uint8_t> signature(sig->data() + 10, 64);
  // A tag other than the two below leaves this false and so fails.
  bool ok = false;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    ok = ed25519_verify(pk, signature, message);
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    auto digest = blake2b512(message);
    ok = digest && ed25519_verify(pk, signature, *digest);
  }
  if (!ok) return fail;
  // The signed bytes are the 64 of the signature and then the comment without its "trusted
  // comment: " prefix; keeping the prefix would make the check fail.
  std::vector<std::uint8_t> signed_comment(signature.begin(), signature.end());
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (!ed25519_verify(pk, *global, signed_comment)) return fail;
  if (version) {
    // Tokens part at spaces and tabs, and the last "version:" one counts. The match is by text,
    // not by rank: "timestamp:1 version:1.2.3" fits "1.2.3" but not "1.2.3+a".
    std::optional<std::string> named;
    std::size_t at = 0;
    while (at < trusted.size()) {
      auto end = trusted.find_first_of(" \t", at);
      if (end == std::string::npos) end = trusted.size();
      std::string_view token(trusted.data() + at, end - at);
      if (token.starts_with("version:")) named = std::string(token.substr(8));
      at = end + 1;
    }
    if (!named || *named != *version) return fail;
  }
  return {};
}

// The write and the cleanup must share this prefix, or leftovers would not be found. For a target
// named "tesk" it is ".tesk.update-".
std::string side_file_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".update-";
}

std::size_t remove_stale_side_files(const std::filesystem::path& target) {
  return remove_side_files(target.parent_path(), side_file_prefix(target));
}

std::expected<void, UpdateFailure> replace_executable(const std::filesystem::path& target,
                                                      std::span<const std::uint8_t> bytes) {
  struct stat st{};
  // Used when the target cannot be read by stat, as on a first install. Otherwise the mask 07777
  // keeps the set-id and sticky bits along with the permissions.
  int mode = 0755;
  if (::stat(target.c_str(), &st) == 0) mode = static_cast<int>(st.st_mode & 07777);
  // What an install killed in its write left would stay beside the program
  // for ever, a package's size each time.
  (void)remove_stale_side_files(target);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto written = replace_file_durably(
      target, text, DurableWriteOptions{.mode = mode, .exact_mode = true, .side_prefix = side_file_prefix(target)});
  if (!written) return std::unexpected(UpdateFailure::Install);
  return {};
}

std::expected<std::optional<Offer>, UpdateFailure> read_manifest(std::string_view body, std::string_view target,
                                                                  std::string_view running_version) {
  const auto manifest_fault = std::unexpected(UpdateFailure::Manifest);
  auto parsed = json::parse_strict(body);
  // A body that is not JSON counts as a failed transfer.
  if (!parsed) return std::unexpected(UpdateFailure::Network);
  const nlohmann::json& m = *parsed;
  if (!m.is_object()) return manifest_fault;
  // Two shapes are read: the address and signature at the top level, or under "platforms" by
  // target name. The version stands at the top in both. `entry` points into `parsed`, which must
  // outlive it.
  const nlohmann::json* entry = &m;
  if (auto platforms = m.find("platforms"); platforms != m.end()) {
    if (!platforms->is_object()) return manifest_fault;
    auto found = platforms->find(std::string(target));
    // A manifest that lists platforms but not this one is a fault, even when its version is not
    // newer.
    if (found == platforms->end()) return manifest_fault;
    entry = &*found;
  }
  // "notes" and "pub_date" are not passed on, but one present with a type other than string or
  // null makes the manifest faulty.
  auto text_or_absent = [&](const char* key) {
    auto it = m.find(key);
    return it == m.end() || it->is_string() || it->is_null();
  };
  auto version = m.find("version");
  if (version == m.end() || !version->is_string() || !text_or_absent("notes") || !text_or_absent("pub_date")) {
    return manifest_fault;
  }
  const auto above = version_above(version->get<std::string>(), running_version);
  if (!above) return manifest_fault;
  if (!entry->is_object()) return manifest_fault;
  auto address = entry->find("url");
  auto signature = entry->find("signature");
  if (address == entry->end() || !address->is_string() || signature == entry->end() || !signature->is_string()) {
    return manifest_fault;
  }
  // Comes after the shape checks, so a malformed entry is reported even when nothing is new. The
  // address itself is parsed only for a newer version.
  if (!*above) return std::nullopt;
  auto package = url::parse(address->get<std::string>());
  if (!package || package->scheme != "https") return manifest_fault;
  return Offer{version->get<std::string>(), std::move(*package), signature->get<std::string>()};
}

PluginSource::PluginSource(AdapterSettings settings) : settings_(std::move(settings)) {
  // Reads `settings_`, as the parameter has been moved from. An empty target means there is no
  // program to clean up beside.
  if (!settings_.installer.target.empty()) (void)remove_stale_side_files(settings_.installer.target);
}

Async<std::expected<std::shared_ptr<Update>, UpdateFailure>> PluginSource::check(url::Url url, std::string token) {
  // A null pointer held as a success means no update; a 204 and a version not above the running
  // one both leave it so.
  std::expected<std::shared_ptr<Update>, UpdateFailure> out = std::shared_ptr<Update>();
  network::HttpRequest request;
  request.method = "GET";
  request.url = url.href();
  request.timeout = check_timeout;
  request.headers.emplace_back("authorization", "Bearer " + token);
  auto client = settings_.sign_in->http();
  // The manifest is asked for over https only.
  std::optional<network::HttpResult> answer;
  if (url.scheme == "https") {
    auto sent = client.send(std::move(request));
    answer = co_await std::move(sent);
  }
  // The order matters, as each test makes the next dereference valid: first whether a request was
  // sent at all, then whether it got an answer, then its status. An address that is not https ends
  // here as Manifest.
  if (!answer) {
    out = std::unexpected(UpdateFailure::Manifest);
  } else if (!*answer || (*answer)->broke_off) {
    out = std::unexpected(UpdateFailure::Network);
  } else if ((*answer)->status == 204) {
    // No update.
  } else if ((*answer)->status < 200 || (*answer)->status >= 300) {
    out = std::unexpected(UpdateFailure::Manifest);
  } else {
    auto offer = read_manifest((*answer)->body, settings_.target, settings_.running_version);
    if (!offer) {
      out = std::unexpected(offer.error());
    } else if (*offer) {
      // The token is moved only now; the request header above took its own copy. The update keeps
      // it for the later download.
      out = std::make_shared<PluginUpdate>(settings_, std::move((*offer)->version), std::move((*offer)->package),
                                           std::move((*offer)->signature), std::move(token));
    }
  }
  co_return out;
}

}  // namespace tesk::update
