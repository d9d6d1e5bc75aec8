// The opt-in secret store for machines without a Secret Service: `credentials.json` in the
// configuration folder, one JSON object mapping each key to its text. The folder is created
// 0700 and the file 0600, and every change rewrites the whole file through a temporary file,
// so a crash leaves the previous file or the new one. A file that cannot be read or parsed is
// the store failing, never an empty store: writing over it would lose the credential.
//
// Thread rules: no state between calls. Writes and deletes read, change and rewrite the file,
// so the caller serialises them; a read beside them sees the old file or the new one.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "platform/secret_store.hpp"

namespace quillmere {

class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path folder);

  Result<std::string> read(std::string_view key) override;
  Status write(std::string_view key, std::string_view value) override;
  Status remove(std::string_view key) override;
  // "Credential file " and the file's path.
  std::string name() const override { return "Credential file " + path_.string(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  using Items = std::map<std::string, std::string, std::less<>>;
  Result<Items> load() const;
  Status store(const Items& items) const;

  std::filesystem::path folder_;
  std::filesystem::path path_;
};

}  // namespace quillmere
