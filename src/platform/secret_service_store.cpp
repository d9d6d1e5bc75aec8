#include "platform/secret_service_store.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/glib_ptr.hpp"
#include "platform/keyring_unlock_watch.hpp"
#include "platform/private_main_context.hpp"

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
// prompt may stay open for as long as the user leaves it). Locked items are in the list:
// callers must fail on them, since libsecret reports a locked item much like a missing one.
Result<ItemList> findItems(SecretService* service, const std::string& account,
                           SecretSearchFlags flags) {
  const SecretSchema schema = companionSchema();
  auto attributes = attributesFor(account);
  GError* raw = nullptr;
  ItemList items(
      secret_service_search_sync(service, &schema, attributes.get(), flags, nullptr, &raw));
  ErrorPtr err(raw);
  if (err) return failWith("search the Secret Service", err);
  return items;
}

Result<std::string> quillmere_read_secret(const std::string& account) {
  if (auto ok = requireUtf8Key(account); !ok) return std::unexpected(ok.error());
  PrivateMainContext context;
  auto service = openService();
  if (!service) return std::unexpected(service.error());
  auto items = findItems(service->get(), account, SECRET_SEARCH_LOAD_SECRETS);
  if (!items) return std::unexpected(items.error());
  if (!*items) return std::string();
  auto* item = SECRET_ITEM(items->get()->data);
  if (secret_item_get_locked(item)) return fail("the keyring is locked");
  std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
  if (!value) return fail("the Secret Service returned no secret");
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  return std::string(data, length);
}

Status quillmere_write_secret(const std::string& account, std::string_view text) {
  if (auto ok = requireUtf8Key(account); !ok) return ok;
  PrivateMainContext context;
  auto service = openService();
  if (!service) return std::unexpected(service.error());
  const SecretSchema schema = companionSchema();
  auto attributes = attributesFor(account);
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  GError* raw = nullptr;
  // Storing with the same attributes replaces the existing item's secret.
  gboolean stored =
      secret_service_store_sync(service->get(), &schema, attributes.get(),
                                SECRET_COLLECTION_DEFAULT, kItemLabel, value.get(), nullptr, &raw);
  ErrorPtr err(raw);
  if (!stored) return failWith("store the secret", err);
  return {};
}

Status quillmere_delete_secret(const std::string& account) {
  if (auto ok = requireUtf8Key(account); !ok) return ok;
  PrivateMainContext context;
  auto service = openService();
  if (!service) return std::unexpected(service.error());
  auto items = findItems(service->get(), account, SECRET_SEARCH_ALL);
  if (!items) return std::unexpected(items.error());
  for (GList* it = items->get(); it != nullptr; it = it->next) {
    auto* item = SECRET_ITEM(it->data);
    if (secret_item_get_locked(item)) return fail("the keyring is locked");
    GError* raw = nullptr;
    secret_item_delete_sync(item, nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return failWith("delete the secret", err);
  }
  return {};
}

Result<bool> quillmere_secret_locked(const std::string& account) {
  if (auto ok = requireUtf8Key(account); !ok) return std::unexpected(ok.error());
  PrivateMainContext context;
  auto service = openService();
  if (!service) return std::unexpected(service.error());
  auto items = findItems(service->get(), account, SECRET_SEARCH_NONE);
  if (!items) return std::unexpected(items.error());
  return *items && secret_item_get_locked(SECRET_ITEM(items->get()->data));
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
