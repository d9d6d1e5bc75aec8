#include "platform/secret_service_store.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/glib_ptr.hpp"
#include "platform/keyring_unlock_watch.hpp"
#include "platform/private_main_context.hpp"
#include "platform/session_bus.hpp"

namespace quillmere {
namespace {

constexpr const char* kService = "com.quillmere.companion";
constexpr const char* kItemLabel = "Quillmere Companion credential";

struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

using ErrorPtr = GErrorPtr;
using ItemList = std::unique_ptr<GList, ItemListFree>;
using ServicePtr = GObjectPtr<SecretService>;

std::unexpected<Error> failWith(std::string_view what, const ErrorPtr& err) {
  return fail(std::string(what) + ": " + (err ? err->message : "no reason given"));
}

SecretSchema companionSchema() {
  SecretSchema schema{};
  schema.name = kService;
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

// libsecret quietly treats attributes that are not UTF-8 as "no match", which would make a
// failed read look like an absent item.
Status requireUtf8Key(const std::string& key) {
  if (!g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr))
    return fail("secret key is not UTF-8 text");
  return {};
}

// Attributes that point into `account`, which must outlive the table.
std::unique_ptr<GHashTable, TableUnref> attributesFor(const std::string& account) {
  std::unique_ptr<GHashTable, TableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(kService));
  g_hash_table_insert(table.get(), const_cast<char*>("account"),
                      const_cast<char*>(account.c_str()));
  return table;
}

// A Secret Service proxy of this operation's own (not libsecret's process-wide cached one),
// so that no proxy outlives the operation and a later one finds the bus afresh.
Result<ServicePtr> openService() {
  GError* raw = nullptr;
  ServicePtr service(
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &raw));
  ErrorPtr err(raw);
  if (!service) return failWith("open the Secret Service", err);
  return service;
}

// The items of `account`, found without asking the keyring to unlock anything (an unlock
// prompt may stay open for as long as the user leaves it). The search names service and
// account alone: a keyring loaded locked from disk matches its items on those, but not on the
// schema name, which is checked on each item once it can be read (`ours`). Locked items are
// in the list: callers must fail on them, since libsecret reports a locked item much like a
// missing one.
Result<ItemList> findItems(SecretService* service, const std::string& account,
                           SecretSearchFlags flags) {
  SecretSchema schema = companionSchema();
  schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  auto attributes = attributesFor(account);
  GError* raw = nullptr;
  ItemList items(secret_service_search_sync(
      service, &schema, attributes.get(), static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL),
      nullptr, &raw));
  ErrorPtr err(raw);
  if (err) return failWith("search the Secret Service", err);
  return items;
}

// An unlocked item found by service and account that was written under this schema, or by
// a store that keeps no schema name.
bool ours(SecretItem* item) {
  GCharPtr schema(secret_item_get_schema_name(item));
  return !schema || std::string_view(schema.get()) == kService;
}

// The collection new items go to; nothing when the service has none.
Result<GObjectPtr<SecretCollection>> defaultCollection(SecretService* service) {
  GError* raw = nullptr;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  ErrorPtr err(raw);
  if (err) return failWith("find the default keyring", err);
  return collection;
}

enum class Presence { absent, locked, present };

struct Lookup {
  Presence presence = Presence::absent;
  std::string value;  // when present and asked for
};

// Where `account`'s item stands. Stores differ in what a locked keyring lets a search see:
// one matches its items on some attributes only, one on all of them, one on none (its items
// are not known until it is unlocked). So a search that finds nothing while the default
// keyring is locked cannot tell an absent item from a locked one, and counts as locked.
Result<Lookup> lookUp(SecretService* service, const std::string& account, bool loadSecret) {
  auto items =
      findItems(service, account, loadSecret ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE);
  if (!items) return std::unexpected(items.error());
  bool lockedMatch = false;
  for (GList* it = items->get(); it != nullptr; it = it->next) {
    auto* item = SECRET_ITEM(it->data);
    if (secret_item_get_locked(item)) {
      lockedMatch = true;
      continue;
    }
    if (!ours(item)) continue;
    Lookup found{Presence::present, {}};
    if (loadSecret) {
      std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
      if (!value) return fail("the Secret Service returned no secret");
      gsize length = 0;
      const gchar* data = secret_value_get(value.get(), &length);
      found.value.assign(data, length);
    }
    return found;
  }
  if (lockedMatch) return Lookup{Presence::locked, {}};
  auto collection = defaultCollection(service);
  if (!collection) return std::unexpected(collection.error());
  if (*collection && secret_collection_get_locked(collection->get()))
    return Lookup{Presence::locked, {}};
  return Lookup{};
}

Result<std::string> quillmere_read_secret(const std::string& account) {
  if (auto ok = requireUtf8Key(account); !ok) return std::unexpected(ok.error());
  PrivateMainContext context;
  auto service = openService();
  if (!service) return std::unexpected(service.error());
  auto found = lookUp(service->get(), account, true);
  if (!found) return std::unexpected(found.error());
  if (found->presence == Presence::locked) return fail("the keyring is locked");
  return std::move(found->value);
}

// Written into the default collection, never through an unlock prompt: a locked keyring
// fails the write at once.
Status quillmere_write_secret(const std::string& account, std::string_view text) {
  if (auto ok = requireUtf8Key(account); !ok) return ok;
  PrivateMainContext context;
  auto service = openService();
  if (!service) return std::unexpected(service.error());
  auto collection = defaultCollection(service->get());
  if (!collection) return std::unexpected(collection.error());
  if (!*collection) return fail("the Secret Service has no default keyring");
  if (secret_collection_get_locked(collection->get())) return fail("the keyring is locked");
  const SecretSchema schema = companionSchema();
  auto attributes = attributesFor(account);
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  GError* raw = nullptr;
  // An item with the same attributes has its secret replaced.
  GObjectPtr<SecretItem> item(secret_item_create_sync(collection->get(), &schema, attributes.get(),
                                                      kItemLabel, value.get(),
                                                      SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
  ErrorPtr err(raw);
  if (!item) return failWith("store the secret", err);
  return {};
}

Status quillmere_delete_secret(const std::string& account) {
  if (auto ok = requireUtf8Key(account); !ok) return ok;
  PrivateMainContext context;
  auto service = openService();
  if (!service) return std::unexpected(service.error());
  auto items = findItems(service->get(), account, SECRET_SEARCH_NONE);
  if (!items) return std::unexpected(items.error());
  bool found = false;
  for (GList* it = items->get(); it != nullptr; it = it->next) {
    auto* item = SECRET_ITEM(it->data);
    if (secret_item_get_locked(item)) return fail("the keyring is locked");
    if (!ours(item)) continue;
    found = true;
    GError* raw = nullptr;
    secret_item_delete_sync(item, nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return failWith("delete the secret", err);
  }
  if (found) return {};
  // Nothing found in a locked keyring may still be an item that it does not show.
  auto collection = defaultCollection(service->get());
  if (!collection) return std::unexpected(collection.error());
  if (*collection && secret_collection_get_locked(collection->get()))
    return fail("the keyring is locked");
  return {};
}

Result<bool> quillmere_secret_locked(const std::string& account) {
  if (auto ok = requireUtf8Key(account); !ok) return std::unexpected(ok.error());
  PrivateMainContext context;
  auto service = openService();
  if (!service) return std::unexpected(service.error());
  auto found = lookUp(service->get(), account, false);
  if (!found) return std::unexpected(found.error());
  return found->presence == Presence::locked;
}

bool quillmere_default_keyring_locked() {
  PrivateMainContext context;
  auto service = openService();
  if (!service) return false;
  auto collection = defaultCollection(service->get());
  return collection && *collection && secret_collection_get_locked(collection->get());
}

}  // namespace

Result<bool> secretItemLocked(std::string_view key) {
  return quillmere_secret_locked(std::string(key));
}

std::unique_ptr<SecretUnlockWatch> SecretServiceStore::watchUnlock(std::string_view key,
                                                                   std::function<bool()> unlocked) {
  auto locked = secretItemLocked(key);
  if (!locked || !*locked) return nullptr;
  return std::make_unique<KeyringUnlockWatch>(
      [account = std::string(key)] {
        // A look-up that fails says nothing about the lock: keep waiting for a change.
        return secretItemLocked(account).value_or(true);
      },
      std::move(unlocked));
}

bool SecretServiceStore::locked() {
  return quillmere_default_keyring_locked();
}

namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";

// The reply of one of the bus's own methods; nothing when it fails.
GVariantPtr askBus(GDBusConnection* bus, const char* method, GVariant* args, const char* type) {
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  GErrorPtr err(raw);
  return reply;
}

}  // namespace

bool secretServiceOnSessionBus() {
  PrivateMainContext context;
  SessionBusPtr bus = connectSessionBus();
  if (!bus) return false;
  // A bus that cannot answer these two says nothing about the Secret Service: count it as
  // there, so that its own failures are reported as they are today.
  auto owned = askBus(bus.get(), "NameHasOwner", g_variant_new("(s)", kSecretsName), "(b)");
  if (!owned) return true;
  gboolean hasOwner = FALSE;
  g_variant_get(owned.get(), "(b)", &hasOwner);
  if (hasOwner) return true;
  auto startable = askBus(bus.get(), "ListActivatableNames", nullptr, "(as)");
  if (!startable) return true;
  GVariantIter* names = nullptr;
  g_variant_get(startable.get(), "(as)", &names);
  bool found = false;
  const gchar* name = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &name))
    found = std::string_view(name) == kSecretsName;
  g_variant_iter_free(names);
  return found;
}

Result<std::string> SecretServiceStore::read(std::string_view key) {
  return quillmere_read_secret(std::string(key));
}

Status SecretServiceStore::write(std::string_view key, std::string_view value) {
  return quillmere_write_secret(std::string(key), value);
}

Status SecretServiceStore::remove(std::string_view key) {
  return quillmere_delete_secret(std::string(key));
}

}  // namespace quillmere
