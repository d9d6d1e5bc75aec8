// The companion home behind the GET /inventory benchmark (bench/inventory.py): a paired
// configuration with one music folder, the credential in the file secret store, and the
// persisted engine state of a synthetic library; and the library session tokens to read it.
//
//   inventory_bench seed HOME TRACKS   writes HOME/config/Quillmere/...; prints the reply size
//   inventory_bench token HOME         prints a "library" session token valid for 300 s
//   inventory_bench reply HOME         the GET /inventory handler in this process, as with the
//                                      background workers running (no scan in the request),
//                                      its body written to /dev/null: prints a RESULT line
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "account/pairing.hpp"
#include "core/state_codec.hpp"
#include "core/state_file.hpp"
#include "engine_state_generator.hpp"
#include "util/crypto.hpp"
#include "util/file_write.hpp"
#include "util/json_writer.hpp"
#include "web/status_routes.hpp"

namespace {

using namespace quillmere;

const std::string kOrigin(kDefaultOrigin);
// Shared by seed, which stores it, and token, which signs with its BrowserSecret and names its
// AccountID. Both must use the same value, or a printed token would not match the seeded home.
const credential kCredential{4242, std::string(64, 't'), std::string(64, 's')};

// Every subcommand derives its path here, so token and reply open the configuration that seed
// saved under the same HOME.
std::filesystem::path configPath(const std::filesystem::path& home) {
  return home / "config" / "Quillmere" / "companion.json";
}

// Returns the exit status, so a caller can report and leave in one statement; 1 means a failed
// step, while main keeps 2 for wrong usage.
int failWith(const Error& e) {
  std::fprintf(stderr, "inventory_bench: %s\n", e.message.c_str());
  return 1;
}

int seed(const std::filesystem::path& home, int tracks) {
  auto made = newServer(configPath(home), kOrigin);
  if (!made) return failWith(made.error());
  server& s = **made;
  s.config.Folders = {std::string(bench::kMusicRoot)};
  s.config.RequirePairing = true;
  if (auto saved = save(s); !saved) return failWith(saved.error());
  // The generated state and the credential key below both take the DeviceID that newServer put
  // into the configuration, so the three files agree on one device.
  s.library.state = bench::makeEngineState(s.config.DeviceID, tracks);
  if (auto written = persistState(s); !written) return failWith(written.error());

  std::string store;
  json::Writer w(store);
  w.beginObject();
  w.key(s.config.DeviceID + ":" + kOrigin);
  w.value(encodeCredential(kCredential));
  w.endObject();
  if (auto written = writeFileDurably(configPath(home).parent_path() / "credentials.json", store);
      !written)
    return failWith(written.error());

  // The inventory is encoded into a sink that only adds up piece sizes, so the whole body is never
  // held here. Pieces of 600 and 400 bytes print 1001.
  std::uint64_t bytes = 0;
  static_cast<void>(
      encodeInventory(*s.library.state.Snapshot, [&](std::string_view piece) -> Status {
        bytes += piece.size();
        return {};
      }));
  std::printf("%llu\n", static_cast<unsigned long long>(bytes + 1));
  return 0;
}

// Needs a seeded HOME, since the payload carries that configuration's device ID. The output is the
// base64url payload, a dot and the base64url MAC.
int token(const std::filesystem::path& home) {
  auto made = newServer(configPath(home), kOrigin);
  if (!made) return failWith(made.error());
  std::string payload;
  json::Writer w(payload);
  w.beginObject();
  w.key("accountId");
  w.value(kCredential.AccountID);
  w.key("deviceId");
  w.value((*made)->config.DeviceID);
  w.key("expires");
  w.value(static_cast<std::int64_t>(std::time(nullptr)) + 300);
  w.key("scope");
  w.value("library");
  w.endObject();
  const std::string part = crypto::base64UrlEncode(payload);
  // The MAC covers the encoded text, not the raw JSON, so it belongs to the first part exactly as
  // printed.
  const auto mac = crypto::hmacSha256(kCredential.BrowserSecret, part);
  std::printf("%s.%s\n", part.c_str(),
              crypto::base64UrlEncode(
                  std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()))
                  .c_str());
  return 0;
}

// The colon check stops a field from matching a longer name that starts with it. For "VmRSS:
// 5120 kB" atol skips the blanks, stops at the unit and gives 5120; without a matching line the
// result is -1.
long statusKib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

int reply(const std::filesystem::path& home) {
  auto made = newServer(configPath(home), kOrigin);
  if (!made) return failWith(made.error());
  server& s = **made;
  if (auto restored = restoreState(s); !restored) return failWith(restored.error());
  // Only the flag is set; no worker is started here.
  s.background.started = true;
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Resets the peak resident size (VmHWM), which would otherwise still include restoring the
  // state. The temporary stream closes at the end of this statement, so the reset takes effect
  // before the baseline is read.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = statusKib("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  http::Request req;
  http::Response res;
  web::inventory(s, req, res);
  std::uint64_t sent = 0;
  // The handler leaves its body as a stream, so the timing must span both the call and this
  // production.
  static_cast<void>(res.stream->Produce([&](std::string_view piece) -> Status {
    sent += static_cast<std::uint64_t>(::write(out, piece.data(), piece.size()));
    return {};
  }));
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ::close(out);
  // Peak minus baseline: 50000 KiB before and a peak of 62000 give 12000.
  std::printf("RESULT reply_ms=%.1f reply_extra_kib=%ld reply_bytes=%llu\n", ms,
              statusKib("VmHWM") - before, static_cast<unsigned long long>(sent));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "seed" && argc == 4) return seed(argv[2], std::atoi(argv[3]));
  if (command == "token" && argc == 3) return token(argv[2]);
  if (command == "reply" && argc == 3) return reply(argv[2]);
  std::fprintf(stderr, "usage: inventory_bench seed HOME TRACKS | token HOME | reply HOME\n");
  return 2;
}
