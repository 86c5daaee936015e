// The keychain vault against a real Secret Service (gnome-keyring-daemon on a
// private session bus; see with_keyring.sh).
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "base/src/random.hpp"
#include "core/src/vault.hpp"

namespace tesk {
namespace {

using Loaded = std::expected<std::optional<std::string>, VaultError>;
Loaded text(std::string t) { return Loaded(std::optional<std::string>(std::move(t))); }
const Loaded nothing = Loaded(std::optional<std::string>{});
const Loaded bad_encoding = Loaded(std::unexpect, "bad_encoding");

// A service of this run's own, so that nothing of another run is seen.
std::string fresh_service() { return "app.tesk.test." + random_token().value().substr(0, 12); }

std::shared_ptr<SystemVault> open(const std::string& service, const std::string& account) {
  auto vault = SystemVault::open(service, account);
  EXPECT_TRUE(vault.has_value());
  return *vault;
}

// Writes raw bytes under (service, account) as another program would, with
// a schema of its own.
bool write_bytes_elsewhere(const std::string& service, const std::string& account, std::string_view bytes) {
  static const SecretSchema other = {
      "org.example.OtherProgram",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  GError* error = nullptr;
  gboolean ok = secret_password_store_binary_sync(&other, SECRET_COLLECTION_DEFAULT, "other", value, nullptr, &error,
                                                  "service", service.c_str(), "account", account.c_str(), nullptr);
  secret_value_unref(value);
  if (error) g_error_free(error);
  return ok;
}

TEST(SystemVault, OpeningNeedsAServiceAndAnAccount) {
  EXPECT_EQ(SystemVault::open("", "a").error(), "invalid");
  EXPECT_EQ(SystemVault::open("s", "").error(), "invalid");
}

TEST(SystemVault, RoundTrip) {
  const std::string service = fresh_service();
  auto credential = open(service, "https://entrar.tesk.example");
  auto buffer_key = open(service, "buffer-key");

  EXPECT_EQ(credential->load(), nothing);  // a fresh keychain: nothing, no error
  const std::string secret = "rt-ção-🙂-\t\"quoted\"";
  ASSERT_TRUE(credential->store(secret).has_value());
  EXPECT_EQ(credential->load(), Loaded(std::optional<std::string>(secret)));
  ASSERT_TRUE(credential->store("second").has_value());  // replaces: one item
  EXPECT_EQ(credential->load(), text("second"));
  ASSERT_TRUE(buffer_key->store("key").has_value());

  // The two items share the service and differ by account.
  ASSERT_TRUE(credential->remove().has_value());
  EXPECT_EQ(credential->load(), nothing);
  EXPECT_EQ(buffer_key->load(), text("key"));
  EXPECT_TRUE(credential->remove().has_value());  // deleting twice succeeds twice

  // A fresh vault over the same names sees what the first stored.
  ASSERT_TRUE(credential->store("again").has_value());
  EXPECT_EQ(open(service, "https://entrar.tesk.example")->load(), text("again"));
}

TEST(SystemVault, ASecretThatIsNotUtf8IsBadEncodingAndStaysUntouched) {
  const std::string service = fresh_service();
  auto vault = open(service, "https://entrar.tesk.example");
  ASSERT_TRUE(write_bytes_elsewhere(service, "https://entrar.tesk.example", "\xff\xfe not text"));
  EXPECT_EQ(vault->load(), bad_encoding);
  EXPECT_EQ(vault->load(), bad_encoding);
  // An item of another program with a text secret reads as it is.
  ASSERT_TRUE(write_bytes_elsewhere(service, "other-account", "plain"));
  EXPECT_EQ(open(service, "other-account")->load(), text("plain"));
}

}  // namespace
}  // namespace tesk
