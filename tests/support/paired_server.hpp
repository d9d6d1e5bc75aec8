// A companion `server` record in the test process, paired with a running stand-in service:
// the record's device claimed a code at the stand-in, so the stand-in accepts its token.
// Helpers script the stand-in's next replies and read what it received.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/server.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::test {

// One companion call as the stand-in logged it.
struct LoggedCall {
  std::string path;
  std::string action;  // "action" of a /companion/scan body
  std::string body;
  bool bodyCut = false;
  int status = 0;
  std::string authorization;
};

// A scan upload as the stand-in holds it.
struct StandinScan {
  std::string phase;  // "uploading" or "complete"
  std::int64_t begins = 0;
  std::int64_t total = 0;
  std::int64_t received = 0;
};

struct ScriptedCall {
  std::string path = {};
  int status = 0;  // 0: the real handling answers (after the delay)
  std::optional<std::string> error = std::nullopt;
  std::optional<std::string> body = std::nullopt;
  std::string contentType = {};
  int delayMs = 0;
  bool hold = false;  // held at the stand-in until release()
};

class PairedServer {
 public:
  explicit PairedServer(std::vector<std::string> standinArgs = {"-scripted"});

  server& s() { return *server_; }
  const credential& paired() const { return credential_; }
  const TempDir& dir() const { return dir_; }
  StandinProcess& standin() { return standin_; }

  void script(const ScriptedCall& call);
  // Waits until the stand-in holds `calls` calls of a `hold` entry; false when it never does.
  bool held(int calls = 1);
  // Lets every held call go on.
  void release();
  // The companion calls the stand-in logged (to `path`, or all), but the fixture's claims.
  std::vector<LoggedCall> calls(const std::string& path = "");
  std::optional<StandinScan> scan(const std::string& scanId);
  // Sets the account's notification preference at the stand-in (nullopt: none).
  void preference(std::optional<bool> notifications);
  // A second device credential of the same account, as a re-pairing would give.
  credential claimAgain();

  engineState state();
  std::filesystem::path statePath() const { return server_->configPath.string() + ".index.json"; }

 private:
  credential claim(std::optional<std::int64_t> accountId);

  TempDir dir_;
  StandinProcess standin_;
  std::unique_ptr<server> server_;
  credential credential_;
};

// An inventory of `n` small records with refs "0000", "0001", ... (so that 500 of them fit
// in the stand-in's 64 KiB request log).
std::shared_ptr<const inventory> smallInventory(int n, const std::string& deviceId);

}  // namespace quillmere::test
