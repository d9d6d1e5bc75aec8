// The service request client over libcurl. The transfer runs in a multi handle so that the
// stop signal can wake the wait for the network at once instead of at libcurl's next progress
// tick.
#include "service/api_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <optional>

#include "platform/curl_handles.hpp"
#include "util/ascii_case.hpp"

namespace quillmere {
namespace {

// A header block beyond this is no reply of the service; refusing it bounds what a hostile
// peer can make the companion hold, as the body limit does for the body.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Upper bound of one wait for network activity; libcurl shortens it for its own timers.
constexpr int kPollMs = 1000;

std::unexpected<apiError> unreachable() {
  return std::unexpected(apiError{0, std::string(kServiceUnreachable)});
}

std::unexpected<apiError> failed(std::string message) {
  return std::unexpected(apiError{0, std::move(message)});
}

struct replyState {
  CURL* easy = nullptr;
  std::size_t maxBody = 0;
  std::string body;
  bool cut = false;         // the body went past maxBody; the rest was left unread
  bool headerDone = false;  // the final header block has arrived: the service did answer
  std::size_t headerBytes = 0;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<replyState*>(user);
  const size_t n = size * count;
  st.headerBytes += n;
  if (st.headerBytes > kMaxHeaderBytes) return 0;
  const std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(st.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) st.headerDone = true;  // a 1xx block is followed by the real one
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<replyState*>(user);
  const size_t n = size * count;
  try {
    const size_t room = st.maxBody - st.body.size();
    if (n > room) {
      st.body.append(data, room);
      st.cut = true;
      return 0;  // ends the transfer: nothing past the limit is read
    }
    st.body.append(data, n);
    return n;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Header values may not carry control characters (other than tab): a token with a line break
// would otherwise smuggle extra header lines into the request.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The service's own stand-in runs on loopback; a proxy from the environment must not catch
// those requests, while every other host keeps the user's proxy settings.
bool isLoopbackHost(std::string host) {
  if (equalsIgnoringAsciiCase(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

bool urlHostIsLoopback(CURLU* url) {
  char* host = nullptr;
  if (curl_url_get(url, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
  const bool loopback = isLoopbackHost(host);
  curl_free(host);
  return loopback;
}

// The "error" text of a refusal, or the fixed text when the body has none.
std::string refusalText(std::string_view body) {
  std::string text;
  simdjson::dom::parser parser;
  if (auto doc = json::parse(parser, body)) {
    if (auto obj = json::asObject(*doc); obj && *obj) {
      static_cast<void>(json::Fields(**obj).field("error", text).status());
    }
  }
  if (text.empty()) return std::string(kServiceRefused);
  return text;
}

// The request's target, parsed; unknown schemes parse here and are refused when sending,
// like any other unusable target.
std::expected<CurlUrl, apiError> parsedTarget(std::string_view target) {
  CurlUrl url(curl_url());
  if (!url) return unreachable();
  const std::string text(target);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return failed(fmt::format("parse \"{}\": {}", target, curl_url_strerror(rc)));
  }
  return url;
}

// The request's header lines; false when one could not be added. libcurl copies each line.
bool buildHeaders(CurlSlist& headers, std::string_view token) {
  // "Expect:" keeps libcurl from holding larger bodies back for a 100-continue.
  bool built =
      appendHeader(headers, "Content-Type: application/json") && appendHeader(headers, "Expect:");
  if (!token.empty()) {
    const std::string authorization = fmt::format("Authorization: Bearer {}", token);
    built = built && appendHeader(headers, authorization.c_str());
  }
  return built;
}

// Sets up the transfer of `body` to `url`: no redirects, http and https only, verified TLS,
// the time limit, and the reply collected into `st` (libcurl's error text into `errorText`).
void configureTransfer(CURL* c, CURLU* url, const CurlSlist& headers, std::string_view body,
                       const apiLimits& limits, replyState& st, char* errorText) {
  st.easy = c;
  st.maxBody = limits.MaxBody;
  curl_easy_setopt(c, CURLOPT_CURLU, url);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.Total.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (urlHostIsLoopback(url)) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
}

// Drives the multi handle's one transfer to its end: libcurl's result for it, or unreachable
// when the stop signal is raised or the multi handle itself fails.
std::expected<CURLcode, apiError> runTransfer(CURLM* multi, std::stop_token stop) {
  std::stop_callback wakeOnStop(stop, [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    if (stop.stop_requested()) return unreachable();
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return unreachable();
    int queued = 0;
    std::optional<CURLcode> result;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (result) return *result;
    if (running == 0) return unreachable();
    if (curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr) != CURLM_OK) return unreachable();
  }
}

// What a finished transfer came to: a failure of its own, a refusal by the service, or a 200
// reply decoded by `decode`.
apiStatus replyOutcome(CURL* c, CURLcode result, const replyState& st, const char* errorText,
                       const replyDecoder& decode) {
  const bool cutAtLimit = result == CURLE_WRITE_ERROR && st.cut;
  if (result != CURLE_OK && !cutAtLimit) {
    // Once the service has answered, only a broken body is a read failure of its own; the
    // time limit stays "unreachable" wherever it strikes.
    if (!st.headerDone || result == CURLE_OPERATION_TIMEDOUT) return unreachable();
    return failed(errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)
    return std::unexpected(apiError{static_cast<int>(status), refusalText(st.body)});
  if (!decode) return {};
  simdjson::dom::parser parser;
  auto doc = json::parse(parser, std::string_view(st.body));
  if (!doc) return failed(doc.error().message);
  if (auto decoded = decode(*doc); !decoded) return failed(decoded.error().message);
  return {};
}

}  // namespace

apiStatus apiExchange(const apiRequest& r, const replyDecoder& decode, std::stop_token stop,
                      const apiLimits& limits) {
  auto url = parsedTarget(r.URL);
  if (!url) return std::unexpected(url.error());
  if (!validHeaderValue(r.Token)) return unreachable();
  CurlSlist headers;
  const bool built = buildHeaders(headers, r.Token);
  CurlMulti multi(curl_multi_init());
  CurlEasy easy(curl_easy_init());
  if (!built || !multi || !easy) return unreachable();

  replyState st;
  char errorText[CURL_ERROR_SIZE] = "";
  configureTransfer(easy.get(), url->get(), headers, r.Body, limits, st, errorText);
  CurlAttachment attached(multi.get(), easy.get());
  if (!attached) return unreachable();
  auto result = runTransfer(multi.get(), stop);
  if (!result) return std::unexpected(result.error());
  return replyOutcome(easy.get(), *result, st, errorText, decode);
}

apiStatus api(server& s, std::string_view path, std::string_view body, const replyDecoder& reply,
              std::string_view token) {
  std::stop_token stop;
  {
    MutexLock lock(s.mu);
    stop = s.background.context.get_token();
  }
  const std::string url = s.origin + std::string(path);
  return apiExchange({url, body, token}, reply, stop);
}

}  // namespace quillmere
