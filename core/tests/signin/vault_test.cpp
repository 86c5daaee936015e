// The keychain vault against a real Secret Service (gnome-keyring-daemon on a
// private session bus; see with_keyring.sh).
#include <gtest/gtest.h>

#include "base/src/random.hpp"
#include "core/src/vault.hpp"
#include "keyring.hpp"

namespace tesk {
namespace {

using namespace keyring_test;

using Loaded = std::expected<std::optional<std::string>, VaultError>;
Loaded text(std::string t) { return Loaded(std::optional<std::string>(std::move(t))); }
const Loaded nothing = Loaded(std::optional<std::string>{});
Loaded failure(VaultError e) { return Loaded(std::unexpect, std::move(e)); }
using Done = std::expected<void, VaultError>;
const Done done{};
Done refused(VaultError e) { return Done(std::unexpect, std::move(e)); }

// A service of this test's own, so that nothing of another test is seen.
std::string fresh_service() { return "app.tesk.test." + random_token().value().substr(0, 12); }

const std::string account = "https://entrar.tesk.example";

std::shared_ptr<SystemVault> open(const std::string& service, const std::string& account) {
  auto vault = SystemVault::open(service, account);
  EXPECT_TRUE(vault.has_value());
  return *vault;
}

// Every test leaves the keychain unlocked, whatever it asserted.
class Keychain : public ::testing::Test {
 protected:
  ~Keychain() override { EXPECT_TRUE(unlock_default_collection()); }
  const std::string service = fresh_service();
};

TEST(SystemVault, OpeningNeedsAServiceAndAnAccount) {
  EXPECT_EQ(SystemVault::open("", "a").error(), "invalid");
  EXPECT_EQ(SystemVault::open("s", "").error(), "invalid");
}

TEST_F(Keychain, RoundTrip) {
  auto credential = open(service, account);
  auto buffer_key = open(service, "buffer-key");

  EXPECT_EQ(credential->load(), nothing);  // a fresh keychain: nothing, no error
  const std::string secret = "rt-ção-🙂-\t\"quoted\"";
  ASSERT_EQ(credential->store(secret), done);
  EXPECT_EQ(credential->load(), text(secret));
  ASSERT_EQ(credential->store("second"), done);  // replaces: one item
  EXPECT_EQ(credential->load(), text("second"));
  EXPECT_EQ(items_under(service, account), 1);
  ASSERT_EQ(buffer_key->store("key"), done);

  // The two items share the service and differ by account.
  ASSERT_EQ(credential->remove(), done);
  EXPECT_EQ(credential->load(), nothing);
  EXPECT_EQ(items_under(service, account), 0);
  EXPECT_EQ(buffer_key->load(), text("key"));
  EXPECT_EQ(credential->remove(), done);  // deleting twice succeeds twice

  // A fresh vault over the same names sees what the first stored.
  ASSERT_EQ(credential->store("again"), done);
  EXPECT_EQ(open(service, account)->load(), text("again"));
}

TEST_F(Keychain, ASecretThatIsNotUtf8IsBadEncodingAndStaysUntouched) {
  auto vault = open(service, account);
  ASSERT_TRUE(write_as_another_program(service, account, "\xff\xfe not text"));
  EXPECT_EQ(vault->load(), failure("bad_encoding"));
  EXPECT_EQ(vault->load(), failure("bad_encoding"));
  EXPECT_EQ(items_under(service, account), 1);
  // An item of another program with a text secret reads as it is.
  ASSERT_TRUE(write_as_another_program(service, "other-account", "plain"));
  EXPECT_EQ(open(service, "other-account")->load(), text("plain"));
}

TEST_F(Keychain, ALockedKeychainIsAVaultErrorForEveryOperationAndKeepsTheItem) {
  auto vault = open(service, account);
  auto empty = open(service, "never-stored");
  ASSERT_EQ(vault->store("refresh-1"), done);
  ASSERT_TRUE(lock_default_collection());

  EXPECT_EQ(vault->load(), failure("no_storage_access"));  // never "no item"
  EXPECT_EQ(vault->remove(), refused("no_storage_access"));  // the item stays
  EXPECT_EQ(vault->store("refresh-2"), refused("no_storage_access"));
  EXPECT_EQ(items_under(service, account), 1);
  // Where nothing was stored, nothing is there to be locked.
  EXPECT_EQ(empty->load(), nothing);
  EXPECT_EQ(empty->remove(), done);

  ASSERT_TRUE(unlock_default_collection());
  EXPECT_EQ(vault->load(), text("refresh-1"));  // neither the delete nor the store touched it
  ASSERT_EQ(vault->remove(), done);
  EXPECT_EQ(vault->load(), nothing);
}

TEST_F(Keychain, SeveralItemsAreAmbiguousUntilAStoreLeavesOne) {
  auto vault = open(service, account);
  ASSERT_TRUE(write_as_another_program(service, account, "theirs"));
  EXPECT_EQ(vault->load(), text("theirs"));  // one item, whoever wrote it

  // A store replaces the other program's item instead of adding a second.
  ASSERT_EQ(vault->store("ours"), done);
  EXPECT_EQ(items_under(service, account), 1);
  EXPECT_EQ(vault->load(), text("ours"));

  // Items written beside ours make the load ambiguous; the next store
  // leaves exactly one again, holding the new secret.
  ASSERT_TRUE(write_as_another_program(service, account, "theirs-again"));
  ASSERT_EQ(items_under(service, account), 2);
  EXPECT_EQ(vault->load(), failure("ambiguous"));
  ASSERT_EQ(vault->store("ours-2"), done);
  EXPECT_EQ(items_under(service, account), 1);
  EXPECT_EQ(vault->load(), text("ours-2"));

  // A delete takes every item under the names.
  ASSERT_TRUE(write_as_another_program(service, account, "theirs-3"));
  ASSERT_EQ(vault->remove(), done);
  EXPECT_EQ(items_under(service, account), 0);
  EXPECT_EQ(vault->load(), nothing);
}

}  // namespace
}  // namespace tesk
