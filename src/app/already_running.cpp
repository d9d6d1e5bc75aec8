/*
 * Asks whatever answers on the companion's listen address for its health and judges from the reply
 * whether it is a companion serving the given origin. The reply is gathered in memory up to a cap,
 * then parsed as JSON. Every failure, from curl's setup to a missing device id, counts as no.
 */
#include "app/already_running.hpp"

#include <curl/curl.h>

#include <memory>

#include "app/origin.hpp"
#include "core/addresses.hpp"
#include "util/json_reader.hpp"

namespace quillmere {
namespace {

constexpr std::size_t kMaxReply = 1 << 20;

// curl calls this for each chunk, and a return other than the chunk's size makes curl_easy_perform
// fail, so an oversized reply ends as false.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t n = size * count;
  if (out->size() + n > kMaxReply) return 0;  // aborts the transfer
  out->append(data, n);
  return n;
}

}  // namespace

bool companionAlreadyRunning(const std::string& origin) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  std::string originHeader = "Origin: " + trimTrailingSlashes(origin);
  // curl keeps only a pointer to this list, so it must outlive the transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, originHeader.c_str()), curl_slist_free_all);
  std::string body;
  CURL* c = curl.get();
  const std::string url = "http://" + std::string(kListenAddress) + "/health";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  // Keeps curl from using signals for its timeouts, which would be unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The "*" bypasses proxies for every host, so a proxy set in the environment cannot answer in
  // place of the local port.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return false;

  simdjson::dom::parser parser;
  auto doc = json::parse(parser, std::string_view(body));
  if (!doc) return false;
  auto obj = json::asObject(*doc);
  if (!obj || !*obj) return false;
  std::string deviceId;
  if (!json::Fields(**obj).field("deviceId", deviceId).status()) return false;
  return !deviceId.empty();
}

}  // namespace quillmere
