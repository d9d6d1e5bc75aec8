/*
 * Stands between callers and the credential stores. The three wrappers check that the text can
 * pass as a C string, call the store and turn a failure into a fixed message; openSecretStore
 * picks the backend by name or by what the session offers.
 */
#include "platform/secret_store.hpp"

#include <simdjson.h>

#include <cstdlib>

#include "platform/file_secret_store.hpp"
#include "platform/secret_service_store.hpp"

namespace quillmere {
namespace {

// What a NUL-terminated UTF-8 string can carry.
bool isText(std::string_view s) {
  // NUL is valid UTF-8, so the validator would let it through and the first test has to catch it.
  return s.find('\0') == std::string_view::npos && simdjson::validate_utf8(s.data(), s.size());
}

}  // namespace

Result<std::string> readSecret(SecretStore& store, std::string_view key, std::string* reason) {
  auto failed = [&](std::string why) {
    if (reason != nullptr) *reason = std::move(why);
    return fail(store.name() + " unavailable");
  };
  if (!isText(key)) return failed("the key is not UTF-8 text without NUL bytes");
  auto value = store.read(key);
  if (!value) return failed(value.error().message);
  // An absent item reads as empty text, which passes this check and comes back as success.
  if (!isText(*value)) return failed("the stored value is not UTF-8 text without NUL bytes");
  return value;
}

Status writeSecret(SecretStore& store, std::string_view key, std::string_view value) {
  // The tests run left to right, so a key or value that is not text never reaches the store.
  if (!isText(key) || !isText(value) || !store.write(key, value))
    return fail(store.name() + " could not save credential");
  return {};
}

Status deleteSecret(SecretStore& store, std::string_view key) {
  if (!isText(key) || !store.remove(key))
    return fail(store.name() + " could not remove credential");
  return {};
}

Result<std::unique_ptr<SecretStore>> openSecretStore(const std::filesystem::path& configPath,
                                                     std::string* notice) {
  const char* name = std::getenv("QUILLMERE_CREDENTIAL_STORE");
  // A string_view must not be built from a null pointer; unset and empty both become the automatic
  // choice.
  return openSecretStore(configPath, name == nullptr ? std::string_view() : name, notice);
}

Result<std::unique_ptr<SecretStore>> openSecretStore(const std::filesystem::path& configPath,
                                                     std::string_view name, std::string* notice) {
  // Cleared before any return, so that text from an earlier call does not linger.
  if (notice != nullptr) notice->clear();
  if (name == "secret-service") return std::make_unique<SecretServiceStore>();
  if (name == "file") return std::make_unique<FileSecretStore>(configPath.parent_path());
  if (name.empty()) {
    if (secretServiceOnSessionBus()) return std::make_unique<SecretServiceStore>();
    auto file = std::make_unique<FileSecretStore>(configPath.parent_path());
    if (notice != nullptr)
      *notice = "No Secret Service on this session; the credential is kept in " +
                file->path().string() + ", readable only by you";
    return file;
  }
  return fail("QUILLMERE_CREDENTIAL_STORE must be \"secret-service\" or \"file\", not \"" +
              std::string(name) + "\"");
}

}  // namespace quillmere
