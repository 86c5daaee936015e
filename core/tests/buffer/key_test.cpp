// The buffer key's life in the vault and the sealing of one block.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "base/src/base64.hpp"
#include "core/tests/buffer/fixture.hpp"

namespace tesk::buffer::test {
namespace {

// Drives the buffer key through key_of, seal_block and open_block, and checks the outcome against
// the vault's load and store counters, the captured log lines and a second AES-256-GCM path
// written directly on OpenSSL. The installed vault and the cached key outlive a single call, so a
// test that needs a fresh start calls reset and then keep_key_in, in that order. The vault is read
// at the first use of the key and not when it is installed, which lets a test change the secret
// after the fixture's set-up.
constexpr std::string_view protection_target = "tesk_lib::buffer::protection";
constexpr std::string_view cipher_target = "tesk_lib::buffer::cipher";
constexpr std::string_view replaced_line = "buffer: the key kept does not read, replaced by a new one";

// Repeatable data: byte i is seed + 7 * i cut to 8 bits. some_bytes(3, 9) gives 9, 16, 23; at i =
// 36 the sum 261 wraps to 5.
Bytes some_bytes(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

std::string key_text(std::size_t n, std::uint8_t seed) { return base64::encode(std::span<const std::uint8_t>(some_bytes(n, seed))); }

// The length is tested a second time before the copy because EXPECT_TRUE does not leave the
// function: bad text marks the test as failed and gives back a zero-filled key.
Key key_of_text(const std::string& text) {
  auto bytes = base64::decode(text);
  EXPECT_TRUE(bytes && bytes->size() == key_size) << text;
  Key key{};
  if (bytes && bytes->size() == key_size) std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

using KeyTest = BufferTest;

TEST_F(KeyTest, AbsentKeyIsMadeStoredSilentlyAndLoadedOnce) {
  log::ScopedCapture capture;
  auto key = protection::key_of();
  ASSERT_TRUE(key);
  auto stored = vault->secret();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 44u);
  EXPECT_EQ(stored->back(), '=');
  EXPECT_EQ(key_of_text(*stored), *key);
  EXPECT_TRUE(capture->lines().empty());

  auto again = protection::key_of();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
  // Both counters stay at 1 after two calls: the first loads, finds nothing and stores, the second
  // is answered from the cached key.
  EXPECT_EQ(vault->loads(), 1);
  EXPECT_EQ(vault->stores(), 1);
}

TEST_F(KeyTest, StoredKeyIsReloadedAndOpensEarlierBlocksAfterARestart) {
  std::string text = key_text(32, 9);
  vault->set_secret(text);
  auto key = protection::key_of();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, key_of_text(text));
  EXPECT_EQ(vault->stores(), 0);

  Bytes plain = some_bytes(100, 1);
  auto sealed = seal_block(plain);
  ASSERT_TRUE(sealed);

  // A second start of the program: an empty cache, the same item.
  protection::testing::reset();
  protection::keep_key_in(vault);
  auto opened = open_block(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  EXPECT_EQ(vault->secret(), text);
}

// Text that loads but is not the exact form of a 32-byte key is overwritten. The text's length
// alone cannot tell: 31, 32 and 33 bytes all encode to 44 characters, with two, one and no '=' at
// the end.
TEST_F(KeyTest, KeptTextThatIsNotAKeyIsReplacedWithAWarning) {
  std::string good = key_text(32, 5);
  std::string stray = good;
  // 32 bytes leave the 2 lowest bits of the 43rd character unused.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // An encoder leaves the spare bits zero, so setting the lowest one always changes the character.
  // With seed 5 the last byte is 5 + 31 * 7 = 222; its low four bits, 14, give index 56, '4', and
  // the stray form is index 57, '5'. A decoder that ignored spare bits would read the same key
  // from both.
  stray[42] = alphabet[alphabet.find(stray[42]) | 1];
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"not base64", "this is not base64 at all, is it? no......."},
      {"no padding", good.substr(0, 43)},
      {"31 bytes", key_text(31, 5)},
      {"33 bytes", key_text(33, 5)},
      {"stray bits", stray},
      {"empty", ""},
      {"url alphabet", "-_" + good.substr(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first installed vault stays, so without this reset v would be refused in favour of the
    // fixture's vault or that of the case before.
    protection::testing::reset();
    auto v = std::make_shared<MemoryVault>();
    v->set_secret(c.text);
    protection::keep_key_in(v);
    log::ScopedCapture capture;
    auto key = protection::key_of();
    ASSERT_TRUE(key);
    auto stored = v->secret();
    ASSERT_TRUE(stored);
    EXPECT_NE(*stored, c.text);
    EXPECT_EQ(key_of_text(*stored), *key);
    EXPECT_EQ(capture->messages(cipher_target), std::vector<std::string>{std::string(replaced_line)});
    EXPECT_EQ(capture->lines().size(), 1u);
    EXPECT_EQ(capture->lines()[0].level, log::Level::Warn);
  }
}

TEST_F(KeyTest, ReplacedKeyNoLongerOpensOldBlocks) {
  Bytes plain = some_bytes(64, 3);
  auto sealed = seal_block(plain);
  ASSERT_TRUE(sealed);

  protection::testing::reset();
  // The 31-byte text forces a new key when the block is opened, so the failure comes from a
  // different key and not from the vault. It counts as invalid data, not as a key missing for now:
  // waiting does not bring the old key back.
  vault->set_secret(key_text(31, 0));
  protection::keep_key_in(vault);
  auto opened = open_block(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().fault, Fault::DidNotUnseal);
  EXPECT_EQ(opened.error().kind, IoKind::InvalidData);
  EXPECT_FALSE(opened.error().key_not_available_now());
}

// A failing vault is a passing state, so the item must not be replaced and the failure must not be
// cached. The load counter shows the retries: 1 after the first seal, 2 after the open, 3 after
// the seal that succeeds.
TEST_F(KeyTest, VaultFailureLeavesTheItemAndIsRetriedAtTheNextCall) {
  std::string text = key_text(32, 77);
  struct Case {
    const char* what;
    std::optional<std::string> secret;
    bool fail_load;
  } cases[] = {
      {"load fails with an item", text, true},
      {"load fails without an item", std::nullopt, true},
      {"store of a new key fails", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    protection::testing::reset();
    auto v = std::make_shared<MemoryVault>();
    v->set_secret(c.secret);
    if (c.fail_load) v->fail_load("no_storage_access");
    else v->fail_store("no_storage_access");
    protection::keep_key_in(v);

    log::ScopedCapture capture;
    auto sealed = seal_block(some_bytes(40, 1));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().fault, Fault::KeyNotAvailable);
    EXPECT_EQ(sealed.error().kind, IoKind::Other);
    EXPECT_EQ(sealed.error().text(), "the key is not available");
    EXPECT_TRUE(sealed.error().key_not_available_now());
    EXPECT_EQ(capture->messages(protection_target),
              std::vector<std::string>{"buffer: the key is not available: no_storage_access"});
    EXPECT_EQ(v->secret(), c.secret);  // untouched

    // Opening fails the same way, and tries the vault again.
    auto opened = open_block(Bytes(80, 0));
    ASSERT_FALSE(opened);
    // The 80 zero bytes are no valid block either. Getting KeyNotAvailable and not DidNotUnseal
    // shows that the missing key is reported ahead of any verdict on the content.
    EXPECT_EQ(opened.error().fault, Fault::KeyNotAvailable);
    EXPECT_EQ(v->loads(), 2);

    v->fail_load(std::nullopt);
    v->fail_store(std::nullopt);
    auto later = seal_block(some_bytes(40, 1));
    ASSERT_TRUE(later);
    EXPECT_EQ(v->loads(), 3);
    if (c.secret) {
      EXPECT_EQ(v->secret(), c.secret);
      EXPECT_EQ(ok(protection::key_of()), key_of_text(text));
    }
  }
}

TEST_F(KeyTest, NoRandomnessForANewKeyIsNotAvailableNow) {
  // Entropy fails before the first use of an empty vault, so it is the making of the key that
  // fails, not the nonce.
  tesk::testing::fail_entropy(true);
  log::ScopedCapture capture;
  auto key = protection::key_of();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().fault, Fault::KeyNotAvailable);
  EXPECT_TRUE(capture->contains("buffer: the key is not available: no_randomness"));
  EXPECT_FALSE(vault->secret());
  tesk::testing::fail_entropy(false);
  EXPECT_TRUE(protection::key_of());
}

TEST_F(KeyTest, NoInstalledVaultFailsEverySealAndOpen) {
  protection::testing::reset();
  log::ScopedCapture capture;
  auto sealed = seal_block(some_bytes(40, 1));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().fault, Fault::NoVault);
  EXPECT_EQ(sealed.error().text(), "no vault of the key");
  EXPECT_TRUE(sealed.error().key_not_available_now());
  auto opened = open_block(Bytes(80, 0));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().fault, Fault::NoVault);
  EXPECT_EQ(capture->messages(protection_target),
            (std::vector<std::string>{"buffer: the key is not available: no_vault",
                                      "buffer: the key is not available: no_vault"}));
}

TEST_F(KeyTest, TheFirstInstalledVaultStays) {
  auto second = std::make_shared<MemoryVault>();
  // The refusal is logged at Debug, so the level is lowered for this one call and put back before
  // an assertion can leave the test.
  log::set_level(log::Level::Debug);
  log::ScopedCapture capture;
  protection::keep_key_in(second);
  log::set_level(log::Level::Info);
  EXPECT_EQ(capture->messages(protection_target),
            std::vector<std::string>{"buffer: the vault of the key is installed already"});
  EXPECT_EQ(capture->lines()[0].level, log::Level::Debug);
  ASSERT_TRUE(protection::key_of());
  EXPECT_TRUE(vault->secret());
  EXPECT_EQ(second->loads(), 0);
  EXPECT_FALSE(second->secret());
}

TEST_F(KeyTest, ConcurrentFirstCallsReadTheVaultOnce) {
  std::vector<std::thread> threads;
  std::vector<std::optional<Key>> keys(8);
  // The vector has its full size before any thread starts and each thread writes only its own
  // element, so no lock is needed; the joins come before the reads. If two threads each made a
  // key, the later store would overwrite the earlier one and stores() would be 2.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&keys, i] {
      auto k = protection::key_of();
      if (k) keys[i] = *k;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(vault->loads(), 1);
  EXPECT_EQ(vault->stores(), 1);
  for (const auto& k : keys) {
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, keys[0]);
  }
}

// AES-256-GCM by plain OpenSSL, one call each, with no context kept.
Bytes openssl_seal(const Key& key, const Bytes& nonce, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + tag_size);
  int len = 0, tail = 0;
  // No nonce length is set, so OpenSSL reads its GCM default of 12 bytes. Empty text skips the
  // update and leaves len at 0, since data() of an empty vector may be null. The tag exists only
  // after the final call.
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
                  (plain.empty() ||
                   EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1) &&
                  EVP_EncryptFinal_ex(ctx, out.data() + len, &tail) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(tag_size), out.data() + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return out;
}
// Takes ciphertext and tag without the nonce. The body must hold at least tag_size bytes, or the
// subtraction wraps around; the test below asserts the block's size first.
std::optional<Bytes> openssl_open(const Key& key, const Bytes& nonce, const Bytes& sealed_body) {
  const std::size_t n = sealed_body.size() - tag_size;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(n);
  Bytes tag(sealed_body.end() - tag_size, sealed_body.end());
  int len = 0, tail = 0;
  // The tag has to be set before the final call, which verifies it. Until that call succeeds the
  // bytes in out are not authenticated, so a failure returns nothing instead of them.
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
                  (n == 0 || EVP_DecryptUpdate(ctx, out.data(), &len, sealed_body.data(), static_cast<int>(n)) == 1) &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(tag_size), tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out.data() + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST_F(KeyTest, TheSealingPathMatchesTheStandardVectorAndPlainOpenSslBothWays) {
  // AES-256-GCM, zero key and nonce, 16 zero bytes: the published vector opens.
  vault->set_secret(base64::encode(std::span<const std::uint8_t>(Key{})));
  const Bytes vector = {0xce, 0xa7, 0x40, 0x3d, 0x4d, 0x60, 0x6b, 0x6e, 0x07, 0x4e, 0xc5,
                        0xd3, 0xba, 0xf3, 0x9d, 0x18, 0xd0, 0xd1, 0xc8, 0xa7, 0x99, 0x99,
                        0x6b, 0xf0, 0x26, 0x5b, 0x98, 0xb5, 0xd4, 0x8a, 0xb9, 0x19};
  EXPECT_EQ(ok(open_block(cat(Bytes(nonce_size, 0), vector))), Bytes(16, 0));
  // seal_block picks its own nonce, so its output has no fixed expected value. The nonce is cut
  // from the front and given to OpenSSL, which must then write the same ciphertext and tag.
  auto zero = seal_block(Bytes(16, 0));
  ASSERT_TRUE(zero);
  const Bytes zero_nonce(zero->begin(), zero->begin() + nonce_size);
  EXPECT_EQ(Bytes(zero->begin() + nonce_size, zero->end()), openssl_seal(Key{}, zero_nonce, Bytes(16, 0)));

  // Another key, the same thread: the kept context is keyed again.
  protection::testing::reset();
  protection::keep_key_in(vault);
  const std::string text = key_text(32, 3);
  vault->set_secret(text);
  const Key key = key_of_text(text);
  // The sizes cover no data, both sides of the 16-byte AES block and a longer text that does not
  // end on a block boundary.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{1000}}) {
    const Bytes plain = some_bytes(size, static_cast<std::uint8_t>(size));
    // Sealed here, opened by OpenSSL alone, and the very bytes it would write.
    auto sealed = seal_block(plain);
    ASSERT_TRUE(sealed) << size;
    ASSERT_EQ(sealed->size(), nonce_size + size + tag_size);
    const Bytes nonce(sealed->begin(), sealed->begin() + nonce_size);
    const Bytes body(sealed->begin() + nonce_size, sealed->end());
    EXPECT_EQ(openssl_open(key, nonce, body), plain) << size;
    EXPECT_EQ(body, openssl_seal(key, nonce, plain)) << size;
    // Sealed by OpenSSL alone, opened here; under the zero key it does not open.
    const Bytes other_nonce = some_bytes(nonce_size, static_cast<std::uint8_t>(size + 40));
    EXPECT_EQ(ok(open_block(cat(other_nonce, openssl_seal(key, other_nonce, plain)))), plain) << size;
    EXPECT_FALSE(open_block(cat(other_nonce, openssl_seal(Key{}, other_nonce, plain)))) << size;
  }
}

TEST_F(KeyTest, EveryBlockHasItsOwnNonceAndBothOpen) {
  Bytes plain = some_bytes(200, 4);
  auto a = seal_block(plain);
  auto b = seal_block(plain);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), nonce_size + plain.size() + tag_size);
  EXPECT_NE(*a, *b);
  // Compares the nonces alone, because under GCM two texts sealed with the same key and nonce
  // reveal their XOR.
  EXPECT_FALSE(std::equal(a->begin(), a->begin() + nonce_size, b->begin()));
  EXPECT_EQ(ok(open_block(*a)), plain);
  EXPECT_EQ(ok(open_block(*b)), plain);
}

TEST_F(KeyTest, AnyChangedByteMakesTheBlockRefuseToOpen) {
  Bytes plain = some_bytes(60, 8);
  auto sealed = seal_block(plain);
  ASSERT_TRUE(sealed);
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      Bytes damaged = *sealed;
      damaged[i] ^= flip;
      auto opened = open_block(damaged);
      ASSERT_FALSE(opened) << "byte " << i;
      EXPECT_EQ(opened.error().fault, Fault::DidNotUnseal);
    }
  }
  // Cut or lengthened blocks do not open either.
  for (std::size_t keep : {std::size_t{0}, std::size_t{11}, std::size_t{27}, sealed->size() - 1}) {
    // With a 12-byte nonce and a 16-byte tag, 11 bytes are one short of the nonce and 27 one short
    // of both together.
    EXPECT_FALSE(open_block(std::span<const std::uint8_t>(*sealed).first(keep))) << keep;
  }
  // The tag is the end of the block, so one extra byte shifts what is taken as tag and as
  // ciphertext.
  Bytes longer = *sealed;
  longer.push_back(0);
  EXPECT_FALSE(open_block(longer));
}

TEST_F(KeyTest, NoRandomnessForTheNonceWritesNothing) {
  // Loads the key into the cache first; otherwise the entropy failure would hit the making of the
  // key and give KeyNotAvailable.
  ASSERT_TRUE(protection::key_of());
  tesk::testing::fail_entropy(true);
  log::ScopedCapture capture;
  auto sealed = seal_block(some_bytes(40, 1));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().fault, Fault::NoNonceRandomness);
  EXPECT_EQ(sealed.error().text(), "no randomness for the nonce");
  EXPECT_FALSE(sealed.error().key_not_available_now());
  EXPECT_TRUE(capture->lines().empty());
}

}  // namespace
}  // namespace tesk::buffer::test
