// A companion home that is already paired, for integration tests of the routes behind the
// session check: a configuration file with a known device identifier and music folders, the
// credential in the file secret store, and session tokens signed as the web app signs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quillmere::test {

struct PairedAccount {
  std::int64_t AccountID = 4242;
  std::string DeviceID = "5b0c3e2a-9d41-4c71-8f25-6a1e0d7b9c34";
  std::string Token = std::string(64, 't');
  std::string BrowserSecret = std::string(64, 's');
  std::string Origin = "http://127.0.0.1:8085";
};

// Writes <home>/config/Quillmere/companion.json and credentials.json for `account`; the
// companion must run with QUILLMERE_CREDENTIAL_STORE=file (CompanionProcess's default).
void seedPairedHome(const TempDir& home, const PairedAccount& account,
                    const std::vector<std::string>& folders);

// A session token for `account`: scope "library", or "media" with the file reference.
std::string sessionToken(const PairedAccount& account, const std::string& scope,
                         const std::string& fileRef = "",
                         std::chrono::seconds validFor = std::chrono::seconds(60));

}  // namespace quillmere::test
