// The service layer: the request client of the music service and what its answers decide for
// both layers above it (a refused token clears the credential). It uses core, platform and
// util; account and sync, side by side above it, both use it.
//
// The one way the companion talks to the music service: a JSON POST to a companion endpoint,
// answered within a time limit, its reply either decoded or turned into an error value whose
// text callers show to the user unchanged.
//
// Each call builds its own client and keeps nothing afterwards, so calls from different
// threads may run at the same time. `api` holds `mu` only while it reads the workers' stop
// signal; the exchange itself runs without any lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/server.hpp"
#include "util/error.hpp"
#include "util/json_reader.hpp"

namespace quillmere {

inline constexpr std::string_view kServiceUnreachable =
    "Quillmere is unreachable; your scan is saved and will retry";
inline constexpr std::string_view kServiceRefused = "Quillmere could not save this scan; retrying";

// A failed exchange. `Status` is the reply's HTTP status when the service answered with
// anything but 200 (401: the device token is no longer accepted; 404: no such scan), and
// `Message` its "error" text or kServiceRefused. `Status` is 0 when no such reply came: the
// service was unreachable (kServiceUnreachable), the request could not be built, or the reply
// could not be read or decoded (that failure's own text).
struct apiError {
  int Status = 0;
  std::string Message;
};

using apiStatus = std::expected<void, apiError>;

// Binds the JSON reply of a 200 answer into the caller's record.
using replyDecoder = std::function<Status(json::Element)>;

// How long one exchange may take and how much of a reply is read; tests shorten them.
struct apiLimits {
  std::chrono::milliseconds Total = std::chrono::seconds(15);
  std::size_t MaxBody = 1'000'000;
};

struct apiRequest {
  std::string_view URL;    // the origin followed directly by the endpoint path
  std::string_view Body;   // compact JSON, map keys already in ascending order
  std::string_view Token;  // device token; empty sends no "Authorization" header
};

// Posts `r` and waits for the reply, at most `limits.Total`. No redirect is followed and only
// http and https are spoken. Ends at once, as unreachable, when `stop` is raised. Without a
// `decode`, the body of a 200 reply is ignored.
apiStatus apiExchange(const apiRequest& r, const replyDecoder& decode, std::stop_token stop,
                      const apiLimits& limits = {});

// Posts `body` to the endpoint `path` under the server's origin, bound to the workers' stop
// signal (`backgroundContext`). `reply` may be empty; `token` may be empty for the claim.
apiStatus api(server& s, std::string_view path, std::string_view body, const replyDecoder& reply,
              std::string_view token) EXCLUDES(s.mu);

}  // namespace quillmere
