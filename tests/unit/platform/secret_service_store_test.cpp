// The Secret Service backend against a real gnome-keyring on a private bus: where its items
// go, and what happens when no Secret Service can be reached.
#include "platform/secret_service_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <optional>
#include <string>
#include <vector>

#include "support/private_secret_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using test::PrivateSecretService;
using test::ScopedEnv;
using test::TempDir;

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PrivateSecretService::start();
    ASSERT_TRUE(started) << started.error().message;
    service_ = std::move(*started);
    bus_.emplace("DBUS_SESSION_BUS_ADDRESS", service_->address());
  }

  std::vector<std::string> itemsFor(const std::string& account) {
    auto found =
        service_->searchItems({{"service", "com.quillmere.companion"}, {"account", account}});
    EXPECT_TRUE(found) << found.error().message;
    return found.value_or(std::vector<std::string>{});
  }

  std::unique_ptr<PrivateSecretService> service_;
  std::optional<ScopedEnv> bus_;
  SecretServiceStore store_;
};

TEST_F(SecretServiceStoreTest, KeepsOneItemPerKeyInTheDefaultCollection) {
  auto collection = service_->defaultCollection();
  ASSERT_TRUE(collection) << collection.error().message;

  ASSERT_TRUE(writeSecret(store_, "credential", "first"));
  ASSERT_TRUE(writeSecret(store_, "credential", "second"));
  ASSERT_TRUE(writeSecret(store_, "other", "x"));
  auto items = itemsFor("credential");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].rfind(*collection + "/", 0), 0u) << items[0] << " not in " << *collection;

  ASSERT_TRUE(deleteSecret(store_, "credential"));
  EXPECT_TRUE(itemsFor("credential").empty());
  EXPECT_EQ(itemsFor("other").size(), 1u);
}

TEST_F(SecretServiceStoreTest, StoredBytesThatAreNotUtf8AreUnavailable) {
  // The backend stores bytes as given; only readSecret's boundary knows they must be text.
  ASSERT_TRUE(store_.write("credential", "ok \xff\xfe"));
  auto got = readSecret(store_, "credential");
  ASSERT_FALSE(got) << "read " << *got;
  EXPECT_EQ(got.error().message, "Secret Service unavailable");
}

// A locked keyring is a failing store, not an empty one: reading it as "no credential" would
// make a paired computer look unpaired.
TEST_F(SecretServiceStoreTest, LockedKeyringIsUnavailable) {
  ASSERT_TRUE(writeSecret(store_, "credential", "v"));
  auto locked = service_->lockDefaultCollection();
  ASSERT_TRUE(locked) << locked.error().message;

  std::string reason;
  auto got = readSecret(store_, "credential", &reason);
  ASSERT_FALSE(got) << "read \"" << *got << "\"";
  EXPECT_EQ(got.error().message, "Secret Service unavailable");
  EXPECT_EQ(reason, "the keyring is locked") << "the store's own words, for the log";
  auto written = writeSecret(store_, "credential", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Secret Service could not save credential");
  auto removed = deleteSecret(store_, "credential");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "Secret Service could not remove credential");
  EXPECT_EQ(itemsFor("credential").size(), 1u);
}

// Another program's item under the same service and account attributes, in its own schema.
void storeForeignItem(const std::string& account, const char* secret) {
  SecretSchema schema{};
  schema.name = "org.example.Other";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  // A service of its own, as the store opens it: libsecret's shared one would outlive the test's
  // bus.
  GError* raw = nullptr;
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &raw);
  ASSERT_TRUE(service) << (raw ? raw->message : "");
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"),
                      const_cast<char*>("com.quillmere.companion"));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  SecretValue* value = secret_value_new(secret, -1, "text/plain");
  const gboolean stored = secret_service_store_sync(
      service, &schema, attributes, SECRET_COLLECTION_DEFAULT, "other", value, nullptr, &raw);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  EXPECT_TRUE(stored) << (raw ? raw->message : "");
  if (raw != nullptr) g_error_free(raw);
}

// A login that does not unlock the keyring: the daemon loads it locked from disk, and a
// locked keyring matches fewer attributes than an open one.
TEST_F(SecretServiceStoreTest, KeyringLoadedLockedFromDiskReadsAsLockedUntilUnlocked) {
  ASSERT_TRUE(writeSecret(store_, "stored", "value"));
  storeForeignItem("foreign", "not ours");
  auto restarted = service_->restartKeyringLocked();
  ASSERT_TRUE(restarted) << restarted.error().message;

  struct Case {
    std::string key;
    std::string unlocked;  // what reads once unlocked
  };
  // A key never written cannot be told apart from a locked one by every store: it waits too.
  const std::vector<Case> cases = {{"stored", "value"}, {"foreign", ""}, {"never written", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string reason;
    auto got = readSecret(store_, c.key, &reason);
    ASSERT_FALSE(got) << "read \"" << *got << "\"";
    EXPECT_EQ(got.error().message, "Secret Service unavailable");
    EXPECT_EQ(reason, "the keyring is locked");
    auto locked = secretItemLocked(c.key);
    ASSERT_TRUE(locked) << locked.error().message;
    EXPECT_TRUE(*locked);
  }
  EXPECT_TRUE(store_.locked());

  ASSERT_TRUE(service_->unlockDefaultCollection());
  EXPECT_FALSE(store_.locked());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = readSecret(store_, c.key);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.unlocked);
    auto locked = secretItemLocked(c.key);
    ASSERT_TRUE(locked) << locked.error().message;
    EXPECT_FALSE(*locked);
  }
  // Deleting ours leaves the other program's item alone.
  ASSERT_TRUE(deleteSecret(store_, "foreign"));
  EXPECT_EQ(itemsFor("foreign").size(), 1u);
}

struct Unreachable {
  std::string name;
  std::optional<std::string> address;  // DBUS_SESSION_BUS_ADDRESS; nullopt = unset
  bool busWithoutKeyring = false;
};

// No Secret Service: each operation fails promptly with its own text, and nothing crashes.
TEST(SecretServiceStoreUnreachable, EachOperationReportsItsError) {
  TempDir dir;
  const std::vector<Unreachable> table = {
      {"address of no socket", "unix:path=" + (dir / "no-bus").string()},
      {"malformed address", "not-an-address"},
      {"no address and no bus in the runtime folder", std::nullopt},
      {"bus without a Secret Service", std::nullopt, true},
  };
  SecretServiceStore store;
  for (const auto& u : table) {
    SCOPED_TRACE(u.name);
    std::unique_ptr<PrivateSecretService> bus;
    std::optional<std::string> address = u.address;
    if (u.busWithoutKeyring) {
      auto started = PrivateSecretService::start(PrivateSecretService::With::busOnly);
      ASSERT_TRUE(started) << started.error().message;
      bus = std::move(*started);
      address = bus->address();
    }
    ScopedEnv busEnv("DBUS_SESSION_BUS_ADDRESS", address);
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    ScopedEnv display("DISPLAY", std::nullopt);

    auto read = readSecret(store, "credential");
    ASSERT_FALSE(read) << "read " << *read;
    EXPECT_EQ(read.error().message, "Secret Service unavailable");
    auto written = writeSecret(store, "credential", "v");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Secret Service could not save credential");
    auto removed = deleteSecret(store, "credential");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, "Secret Service could not remove credential");
  }
}

}  // namespace
}  // namespace quillmere
