// The update package's signature (a minisign signature file and the public
// key setting). A key of this harness signs; Ed25519 signatures are
// deterministic, so what the check accepts can be signed again and compared.
// The first byte picks:
// - a message and a version: the harness signs them (plain or prehashed);
//   the check accepts the file for that message and version, and refuses it
//   for the message one byte longer or shorter and for another version;
// - a signature file and a message from the input: the check accepts only a
//   file whose signature and global signature are this key's over the
//   message and the trusted comment;
// - a public key setting: only this key (its key line, or the base64 of a key
//   file holding it) checks a good signature.
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "base/src/base64.hpp"
#include "core/src/update.hpp"
#include "fuzz/harness.hpp"

namespace {

using namespace tesk;
using Bytes = std::vector<std::uint8_t>;

const std::uint8_t seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                               0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                               0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
const std::uint8_t key_id[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

EVP_PKEY* key() {
  static EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  if (!k) std::abort();
  return k;
}

Bytes raw_sign(const Bytes& message) {
  Bytes sig(64);
  std::size_t n = 64;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key()) != 1 ||
      EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size()) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

Bytes blake2b(const Bytes& message) {
  Bytes out(64);
  unsigned int n = 0;
  if (EVP_Digest(message.data(), message.size(), out.data(), &n, EVP_blake2b512(), nullptr) != 1) std::abort();
  return out;
}

Bytes key_line() {
  Bytes line = {'E', 'd'};
  line.insert(line.end(), std::begin(key_id), std::end(key_id));
  Bytes pub(32);
  std::size_t n = 32;
  if (EVP_PKEY_get_raw_public_key(key(), pub.data(), &n) != 1) std::abort();
  line.insert(line.end(), pub.begin(), pub.end());
  return line;
}

// The key setting: the base64 of the two-line key file.
const std::string& public_key() {
  static const std::string k =
      base64::encode("untrusted comment: minisign public key\n" + base64::encode(key_line()) + "\n");
  return k;
}

std::string signature_file(const Bytes& message, const std::string& trusted, bool prehashed) {
  const auto sig = raw_sign(prehashed ? blake2b(message) : message);
  Bytes line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  line.insert(line.end(), std::begin(key_id), std::end(key_id));
  line.insert(line.end(), sig.begin(), sig.end());
  Bytes global(sig.begin(), sig.end());
  global.insert(global.end(), trusted.begin(), trusted.end());
  return "untrusted comment: signature\n" + base64::encode(line) + "\ntrusted comment: " + trusted + "\n" +
         base64::encode(raw_sign(global)) + "\n";
}

bool accepted(std::string_view key_setting, std::string_view file, const Bytes& message,
              std::optional<std::string_view> version) {
  return update::verify_minisign(key_setting, file, message, version).has_value();
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto end = std::min(text.find('\n', at), text.size());
    std::string line(text.substr(at, end - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    at = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      // [length of the version][the version][the message]
      if (text.empty()) break;
      const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(text[0]) % 24, text.size() - 1);
      const std::string version(text.substr(1, n));
      if (version.empty() || version.find_first_of(" \t\r\n") != std::string::npos) break;
      const Bytes message(text.begin() + 1 + static_cast<std::ptrdiff_t>(n), text.end());
      const bool prehashed = data[0] & 0x80;
      const auto file = signature_file(message, "timestamp:1767000000\tfile:tesk\tversion:" + version, prehashed);
      fuzz::check(accepted(public_key(), file, message, version), "a signature made by the key checks");
      fuzz::check(accepted(public_key(), file, message, std::nullopt), "a signature checks without a version");
      fuzz::check(!accepted(public_key(), file, message, version + "0"), "another version is refused");
      Bytes longer = message;
      longer.push_back(0);
      fuzz::check(!accepted(public_key(), file, longer, version), "a longer package is refused");
      if (!message.empty()) {
        const Bytes shorter(message.begin(), message.end() - 1);
        fuzz::check(!accepted(public_key(), file, shorter, version), "a shorter package is refused");
      }
      break;
    }
    case 1: {
      // [signature file] 0 [message]
      const auto cut = text.find('\0');
      if (cut == std::string_view::npos) break;
      const std::string_view file = text.substr(0, cut);
      const Bytes message(text.begin() + static_cast<std::ptrdiff_t>(cut + 1), text.end());
      if (!accepted(public_key(), file, message, std::nullopt)) break;
      const auto lines = lines_of(file);
      fuzz::check(lines.size() >= 4, "an accepted file has four lines");
      const auto sig = base64::decode(lines[1]);
      fuzz::check(sig && sig->size() == 74 && (*sig)[0] == 'E' && ((*sig)[1] == 'd' || (*sig)[1] == 'D') &&
                      std::equal(sig->begin() + 2, sig->begin() + 10, std::begin(key_id)),
                  "an accepted signature names the key");
      const Bytes signature(sig->begin() + 10, sig->end());
      fuzz::check(raw_sign((*sig)[1] == 'D' ? blake2b(message) : message) == signature,
                  "an accepted signature is the key's over the package");
      const std::string trusted = lines[2].substr(std::string_view("trusted comment: ").size());
      Bytes global(signature.begin(), signature.end());
      global.insert(global.end(), trusted.begin(), trusted.end());
      fuzz::check(base64::decode(lines[3]) == raw_sign(global), "an accepted global signature is the key's");
      break;
    }
    case 2: {
      const Bytes message = {'E', 'L', 'F'};
      static const std::string file = signature_file(message, "timestamp:1\tversion:1.0.0", false);
      if (!accepted(text, file, message, "1.0.0")) break;
      const auto decoded = base64::decode(text);
      fuzz::check(decoded.has_value(), "an accepted key setting is base64");
      bool ours = *decoded == key_line();
      if (!ours) {
        const auto lines = lines_of(std::string(decoded->begin(), decoded->end()));
        ours = lines.size() >= 2 && base64::decode(lines[1]) == key_line();
      }
      fuzz::check(ours, "only this key checks its signature");
      break;
    }
  }
  return 0;
}
