/*
 * Seals one block of bytes into nonce, ciphertext and tag and opens it again, and turns system
 * error codes and the module's own faults into one error value. Both directions take the same
 * path: check that a vault is installed, take the key from the process-wide cache or load it
 * through the vault, then run it through a cipher context owned by the calling thread. The vault
 * slot and the key cache each have a mutex, while the contexts are per thread and need none.
 * keep_key_in has to run first; until then sealing and opening both fail with Fault::NoVault.
 */
#include "core/src/buffer_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <mutex>

#include "base/src/base64.hpp"
#include "base/src/log.hpp"
#include "base/src/random.hpp"

namespace tesk::buffer {

// ---------------------------------------------------------------- errors

std::string_view kind_name(IoKind kind) {
  // There is no default case, so a compiler that warns about switches can point at a kind without
  // a name. The return below serves a value outside the enum.
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::StorageFull: return "StorageFull";
    case IoKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoKind::IsADirectory: return "IsADirectory";
    case IoKind::NotADirectory: return "NotADirectory";
    case IoKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoKind::Other: return "Other";
  }
  return "Other";
}

// The numbers are compared with errno values, which only means something in these two categories.
// A library's own category may use 2 for anything, and without this test it would pass for ENOENT
// on Linux. An errno that is not listed, such as EIO, becomes Other.
IoKind kind_of(std::error_code code) {
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return IoKind::Other;
  }
  switch (code.value()) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EINVAL: return IoKind::InvalidInput;
    case EINTR: return IoKind::Interrupted;
    case EAGAIN: return IoKind::WouldBlock;
    case ENOSPC:
    case EDQUOT: return IoKind::StorageFull;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTDIR: return IoKind::NotADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    default: return IoKind::Other;
  }
}

// The views point at string literals, so a text stays valid after its error is gone.
std::string_view IoError::text() const {
  switch (fault) {
    case Fault::System:
    case Fault::ShortRange: return {};
    case Fault::NoMark: return "no mark of the format";
    case Fault::AnotherMark: return "another mark of the format";
    case Fault::ImpossibleHeader: return "a header of an impossible size";
    case Fault::DidNotUnseal: return "the block did not unseal";
    case Fault::NoDigest: return "a block with no digest";
    case Fault::DigestMismatch: return "a block whose digest does not match";
    case Fault::PacketsDoNotParse: return "a block whose packets do not parse";
    case Fault::AnotherPacketCount: return "a block of another count of packets";
    case Fault::AnotherSampleCount: return "a block of another count of samples";
    case Fault::ImpossibleSealedSize: return "a sealed block of an impossible size";
    case Fault::PacketDoesNotFit: return "a packet that does not fit a block";
    case Fault::RecordNotSerialized: return "a record that does not serialize";
    case Fault::NotSealed: return "the block was not sealed";
    case Fault::NoNonceRandomness: return "no randomness for the nonce";
    case Fault::NoVault: return "no vault of the key";
    case Fault::KeyNotAvailable: return "the key is not available";
  }
  return {};
}

// Reader faults mean damaged data and get InvalidData; the default gives Other to the writer, key
// and cipher faults. So DigestMismatch is InvalidData, while NoVault is Other and does not look
// like damage. A new reader fault has to join the list, or it silently becomes Other.
IoError made(Fault fault) {
  IoKind kind = IoKind::Other;
  switch (fault) {
    case Fault::ShortRange: kind = IoKind::UnexpectedEof; break;
    case Fault::NoMark:
    case Fault::AnotherMark:
    case Fault::ImpossibleHeader:
    case Fault::DidNotUnseal:
    case Fault::NoDigest:
    case Fault::DigestMismatch:
    case Fault::PacketsDoNotParse:
    case Fault::AnotherPacketCount:
    case Fault::AnotherSampleCount: kind = IoKind::InvalidData; break;
    default: kind = IoKind::Other; break;
  }
  return IoError{kind, fault, {}};
}

IoError system_error(std::error_code code) { return IoError{kind_of(code), Fault::System, code}; }

// The code is in the generic category. IoError's equality compares the category too, so this error
// differs from one built with the same number in the system category.
IoError system_error_of_errno(int errno_value) {
  return system_error(std::error_code(errno_value, std::generic_category()));
}

// ---------------------------------------------------------------- cipher

namespace cipher {
namespace {

constexpr std::string_view cipher_target = "tesk_lib::buffer::cipher";

}  // namespace

std::expected<Key, std::string> key_in(Vault& vault) {
  auto loaded = vault.load();
  // A failed load must end here. Going on would store a new key over one that merely could not be
  // read, and blocks sealed under the old key would no longer open.
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->has_value()) {
    auto decoded = base64::decode(**loaded);
    OPENSSL_cleanse(loaded->value().data(), loaded->value().size());
    // Any other length is refused, since key is a fixed array of 32 bytes. The decoded bytes are
    // wiped on both paths.
    if (decoded && decoded->size() == key_size) {
      Key key;
      std::copy(decoded->begin(), decoded->end(), key.begin());
      OPENSSL_cleanse(decoded->data(), decoded->size());
      return key;
    }
    if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
    log::warn(cipher_target, "buffer: the key kept does not read, replaced by a new one");
  }
  auto fresh = random_bytes(key_size);
  if (!fresh || fresh->size() != key_size) return std::unexpected(std::string("no_randomness"));
  Key key;
  std::copy(fresh->begin(), fresh->end(), key.begin());
  OPENSSL_cleanse(fresh->data(), fresh->size());
  std::string text = base64::encode(std::span<const std::uint8_t>(key));
  // The key is stored before anyone may use it. A key that lived only in memory would seal blocks
  // that no later process could open, so a failed store wipes it and returns the error.
  auto stored = vault.store(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!stored) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(stored.error());
  }
  return key;
}

}  // namespace cipher

// ---------------------------------------------------------------- protection

namespace protection {
namespace {

constexpr std::string_view protection_target = "tesk_lib::buffer::protection";

// The installed vault: set once, read from any thread.
struct KeeperSlot {
  std::mutex mutex;
  VaultHandle vault;
};
KeeperSlot& keeper() {
  static KeeperSlot* slot = new KeeperSlot();  // lives until the process ends
  return *slot;
}

// The key cache: filled by the first successful load, never emptied.
struct KeyCache {
  std::mutex mutex;
  std::optional<Key> key;
};
KeyCache& cache() {
  static KeyCache* c = new KeyCache();
  return *c;
}

// Returns a copy of the handle, so the caller uses the vault without holding the slot's lock.
VaultHandle installed() {
  auto& slot = keeper();
  std::lock_guard lock(slot.mutex);
  return slot.vault;
}

void warn_not_available(std::string_view name) {
  std::string line = "buffer: the key is not available: ";
  line += name;
  log::warn(protection_target, line);
}

}  // namespace

void keep_key_in(VaultHandle vault) {
  auto& slot = keeper();
  std::lock_guard lock(slot.mutex);
  if (slot.vault) {
    log::write(log::Level::Debug, protection_target, "buffer: the vault of the key is installed already");
    return;
  }
  slot.vault = std::move(vault);
}

IoResult<Key> key_of() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.key) return *c.key;
  // This takes the slot's lock inside the cache's lock; code that needs both must keep that order.
  VaultHandle vault = installed();
  if (!vault) {
    warn_not_available("no_vault");
    return std::unexpected(made(Fault::KeyNotAvailable));
  }
  auto key = cipher::key_in(*vault);
  if (!key) {
    warn_not_available(key.error());
    return std::unexpected(made(Fault::KeyNotAvailable));
  }
  c.key = *key;
  return *key;
}

namespace testing {
// The inner scope releases the slot's lock before the cache's is taken. Nesting them here would
// reverse the order used by key_of, and the two could deadlock.
void reset() {
  {
    auto& slot = keeper();
    std::lock_guard lock(slot.mutex);
    slot.vault.reset();
  }
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.key) OPENSSL_cleanse(c.key->data(), c.key->size());
  c.key.reset();
}
}  // namespace testing

namespace {
// Steps shared by sealing and opening: a vault must be installed, then the key.
IoResult<Key> key_for_a_block() {
  // Checked ahead of the cache, so a block without a vault fails with NoVault; key_of alone would
  // report KeyNotAvailable.
  if (!installed()) {
    warn_not_available("no_vault");
    return std::unexpected(made(Fault::NoVault));
  }
  return key_of();
}
}  // namespace

}  // namespace protection

namespace {

// One AES-256-GCM context per thread and direction, keyed once: a block then
// costs only the nonce's set-up, not a context and a key schedule of its own.
// The key is kept beside it to notice a different key (a test's new vault).
class ThreadCipher {
 public:
  explicit ThreadCipher(bool encrypt) : encrypt_(encrypt) {}
  ~ThreadCipher() {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }
  ThreadCipher(const ThreadCipher&) = delete;
  ThreadCipher& operator=(const ThreadCipher&) = delete;

  // The context set up for `key` and `nonce`; nothing when OpenSSL fails.
  EVP_CIPHER_CTX* start(const Key& key, const std::uint8_t* nonce) {
    if (!ctx_ && !(ctx_ = EVP_CIPHER_CTX_new())) return nullptr;
    const bool same = keyed_ && CRYPTO_memcmp(key_.data(), key.data(), key.size()) == 0;
    // With a null cipher and a null key OpenSSL keeps what the context already has and sets only
    // the nonce. No nonce length is set because GCM's default is 12 bytes, which equals
    // nonce_size.
    const int ok = encrypt_ ? EVP_EncryptInit_ex(ctx_, same ? nullptr : EVP_aes_256_gcm(), nullptr,
                                                 same ? nullptr : key.data(), nonce)
                            : EVP_DecryptInit_ex(ctx_, same ? nullptr : EVP_aes_256_gcm(), nullptr,
                                                 same ? nullptr : key.data(), nonce);
    if (ok != 1) {
      keyed_ = false;
      return nullptr;
    }
    if (!same) {
      // Recorded only after the set-up succeeded, so key_ describes the context whenever keyed_ is
      // true.
      key_ = key;
      keyed_ = true;
    }
    return ctx_;
  }
  // After a failure the next block keys the context again.
  void forget() { keyed_ = false; }

 private:
  bool encrypt_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Key key_{};
  bool keyed_ = false;
};

// Wipes a block's copy of the key when the block is done.
struct Wipe {
  Key& key;
  ~Wipe() { OPENSSL_cleanse(key.data(), key.size()); }
};

ThreadCipher& sealer() {
  thread_local ThreadCipher c(true);
  return c;
}
ThreadCipher& opener() {
  thread_local ThreadCipher c(false);
  return c;
}

}  // namespace

IoResult<Bytes> seal_block(std::span<const std::uint8_t> plain) {
  auto key = protection::key_for_a_block();
  if (!key) return std::unexpected(key.error());
  // Declared after the key, so it is destroyed first and wipes storage that still exists, on every
  // return from here on.
  const Wipe wipe{*key};
  // OpenSSL takes lengths as int. The bound keeps the plain size and the whole sealed size within
  // that range.
  if (plain.size() > static_cast<std::size_t>(INT32_MAX) - nonce_size - tag_size) {
    return std::unexpected(made(Fault::NotSealed));
  }
  // The sealed block is built in place: nonce, ciphertext, tag.
  Bytes sealed(nonce_size + plain.size() + tag_size);
  // The nonce goes straight into the first 12 bytes. For 100 plain bytes the result has 128: nonce
  // at 0 to 11, ciphertext at 12 to 111, tag at 112 to 127.
  if (!random_fill(std::span<std::uint8_t>(sealed.data(), nonce_size))) {
    return std::unexpected(made(Fault::NoNonceRandomness));
  }
  ThreadCipher& cipher = sealer();
  EVP_CIPHER_CTX* ctx = cipher.start(*key, sealed.data());
  if (!ctx) return std::unexpected(made(Fault::NotSealed));
  std::uint8_t* body = sealed.data() + nonce_size;
  int len = 0, tail = 0;
  // GCM output is as long as its input, so any other total is a failure. An empty input skips the
  // update but still gets a tag. The tag can only be fetched after the final call.
  const bool ok =
      (plain.empty() || EVP_EncryptUpdate(ctx, body, &len, plain.data(), static_cast<int>(plain.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx, body + len, &tail) == 1 &&
      static_cast<std::size_t>(len + tail) == plain.size() &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), body + plain.size()) == 1;
  if (!ok) {
    cipher.forget();
    return std::unexpected(made(Fault::NotSealed));
  }
  return sealed;
}

IoResult<Bytes> open_block(std::span<const std::uint8_t> sealed) {
  auto key = protection::key_for_a_block();
  if (!key) return std::unexpected(key.error());
  const Wipe wipe{*key};
  // 28 bytes is the smallest sealed block, that of an empty text. The check also keeps the
  // subtraction below from wrapping around.
  if (sealed.size() < nonce_size + tag_size || sealed.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(made(Fault::DidNotUnseal));
  }
  const std::size_t n = sealed.size() - nonce_size - tag_size;
  ThreadCipher& cipher = opener();
  EVP_CIPHER_CTX* ctx = cipher.start(*key, sealed.data());
  if (!ctx) return std::unexpected(made(Fault::DidNotUnseal));
  Bytes out(n);
  // OpenSSL takes the expected tag through a non-const pointer but only reads it.
  std::array<std::uint8_t, tag_size> tag;
  std::copy(sealed.end() - tag_size, sealed.end(), tag.begin());
  int len = 0, tail = 0;
  // The final call compares the tag, so the tag has to be set before it. Until it succeeds the
  // bytes in out are unverified, which is why a failure wipes them instead of returning them.
  const bool ok =
      (n == 0 || EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data() + nonce_size, static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + len, &tail) == 1 && static_cast<std::size_t>(len + tail) == n;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(made(Fault::DidNotUnseal));
  }
  return out;
}

}  // namespace tesk::buffer
