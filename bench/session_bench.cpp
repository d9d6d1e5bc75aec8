// sessionAllowed on one core: a valid "media" token for the file it opens, and garbage a
// stranger might send instead (no dot, two dots, bad base64url, a signature of the right size
// that does not match, a valid signature's payload altered). Each check is one item.
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "account/session.hpp"
#include "core/server.hpp"
#include "util/crypto.hpp"
#include "util/json_writer.hpp"

namespace {

using namespace quillmere;

const std::string kDevice = "5b0c3e2a-9d41-4c71-8f25-6a1e0d7b9c34";
const std::string kSecret(64, 's');
const std::string kFileRef = "3f1d0c6e8a9b4d2f7e5a1c3b9d8f6e4a2c0b1d3f5e7a9c8b6d4f2e0a1c3b5d7f";

std::string sign(const std::string& payloadPart) {
  auto mac = crypto::hmacSha256(kSecret, payloadPart);
  return payloadPart + "." +
         crypto::base64UrlEncode(
             std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::string mediaPayload() {
  std::string payload;
  json::Writer w(payload);
  w.beginObject();
  w.key("accountId");
  w.value(std::int64_t{4242});
  w.key("deviceId");
  w.value(kDevice);
  w.key("expires");
  w.value(static_cast<std::int64_t>(std::time(nullptr)) + 14'000);
  w.key("scope");
  w.value("media");
  w.key("fileRef");
  w.value(kFileRef);
  w.endObject();
  return crypto::base64UrlEncode(payload);
}

std::unique_ptr<server> pairedServer() {
  auto s = std::make_unique<server>();
  s->account.credentials = credential{4242, std::string(64, 't'), kSecret};
  s->config.DeviceID = kDevice;
  s->config.RequirePairing = true;
  return s;
}

http::Request audioRequest(const std::string& token) {
  http::Request req;
  req.method = "GET";
  req.path = "/audio/" + kFileRef;
  req.headers.set("X-Quillmere-Session", token);
  return req;
}

void checkAll(benchmark::State& state, const std::vector<std::string>& tokens, bool expected) {
  auto s = pairedServer();
  std::vector<http::Request> requests;
  for (const auto& t : tokens) {
    requests.push_back(audioRequest(t));
    if (sessionAllowed(*s, requests.back()) != expected) {
      state.SkipWithError(("unexpected verdict for " + t).c_str());
      return;
    }
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sessionAllowed(*s, requests[i]));
    if (++i == requests.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void ValidMediaToken(benchmark::State& state) {
  checkAll(state, {sign(mediaPayload())}, true);
}

void GarbageTokens(benchmark::State& state) {
  const std::string valid = sign(mediaPayload());
  std::string forged = valid;
  char& c = forged[forged.find('.') + 5];
  c = c == 'A' ? 'B' : 'A';  // a well-formed signature that no longer matches
  std::string altered = valid;
  altered[3] = altered[3] == 'A' ? 'B' : 'A';  // the payload no longer matches its signature
  checkAll(state,
           {"", "garbage", "a.b.c", "not base64!.sig*", valid + "=",
            mediaPayload() + "." + std::string(43, 'A'), forged, altered,
            std::string(4096, 'x') + "." + std::string(43, 'A')},
           false);
}

}  // namespace

BENCHMARK(ValidMediaToken);
BENCHMARK(GarbageTokens);
BENCHMARK_MAIN();
