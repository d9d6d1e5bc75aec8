/*
 * Keeps secrets as string members of one JSON object, loaded afresh for each call. Reading looks
 * the key up in the loaded map; writing and removing change that map and pass it whole to store.
 * When loading fails the call ends before store, so the file on disk stays as it was.
 */
#include "platform/file_secret_store.hpp"

#include <simdjson.h>

#include <cerrno>

#include "util/file_write.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace quillmere {
namespace {

constexpr std::string_view kFileName = "credentials.json";

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path folder)
    : folder_(std::move(folder)), path_(folder_ / kFileName) {}

Result<FileSecretStore::Items> FileSecretStore::load() const {
  auto text = readFile(path_);
  if (!text) {
    // No file yet means no secrets, which lets the first write create it.
    if (text.error().code == ENOENT) return Items{};
    return std::unexpected(text.error());
  }
  simdjson::dom::parser parser;
  auto doc = json::parse(parser, *text);
  if (!doc) return std::unexpected(doc.error().wrapped("parse " + path_.string() + ": "));
  simdjson::dom::object obj;
  if (doc->get(obj) != simdjson::SUCCESS)
    return fail("parse " + path_.string() + ": expected an object, got " +
                std::string(json::typeName(*doc)));
  Items items;
  for (auto [key, value] : obj) {
    std::string_view text;
    // One value of another type fails the whole load: skipping it would drop it from the file at
    // the next store.
    if (value.get(text) != simdjson::SUCCESS)
      return fail("parse " + path_.string() + ": the value of \"" + std::string(key) + "\" is a " +
                  std::string(json::typeName(value)) + ", not a string");
    // Copied because the views point into the parser's memory, which goes when load returns. Of
    // duplicate keys the last wins.
    items.insert_or_assign(std::string(key), std::string(text));
  }
  return items;
}

Status FileSecretStore::store(const Items& items) const {
  std::string out;
  json::Writer w(out, 2);
  w.beginObject();
  for (const auto& [key, value] : items) {
    w.key(key);
    w.value(value);
  }
  w.endObject();
  out += '\n';
  if (auto made = makeFolders(folder_); !made) return made;
  return writeFileDurably(path_, out);
}

Result<std::string> FileSecretStore::read(std::string_view key) {
  auto items = load();
  if (!items) return std::unexpected(items.error());
  auto it = items->find(key);
  // An absent key reads as "", the same as a key stored with empty text.
  return it == items->end() ? std::string() : it->second;
}

Status FileSecretStore::write(std::string_view key, std::string_view value) {
  auto items = load();
  if (!items) return std::unexpected(items.error());
  items->insert_or_assign(std::string(key), std::string(value));
  return store(*items);
}

Status FileSecretStore::remove(std::string_view key) {
  auto items = load();
  if (!items) return std::unexpected(items.error());
  auto it = items->find(key);
  // Removing an absent key succeeds and leaves the file untouched.
  if (it == items->end()) return {};
  items->erase(it);
  return store(*items);
}

}  // namespace quillmere
