// SHA-256, HMAC-SHA256, constant-time comparison, secure random bytes and base64url
// (RFC 4648 URL-safe alphabet, no padding) over OpenSSL's libcrypto. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace quillmere::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);
std::string hex(std::span<const std::uint8_t> bytes);  // lower-case, high nibble first
// hex(digest), without an allocation.
std::array<char, 64> hexDigest(const Digest& digest);
// The digest whose hexDigest is `text`; none unless it is 64 lower-case hex digits.
std::optional<Digest> digestFromHex(std::string_view text);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  Digest finish();  // the object may not be updated afterwards, until reset()
  // Starts a new digest in the same context: many small digests in a row (a file reference
  // for every file of a large library) then cost no context of their own.
  void reset();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

Digest hmacSha256(std::string_view key, std::string_view data);

// Compares every byte whatever the first difference; different lengths are unequal.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Fills `out` from the system's cryptographically secure source.
Status randomBytes(std::span<std::uint8_t> out);

std::string base64UrlEncode(std::string_view bytes);
// Strict: only A-Z a-z 0-9 '-' '_', no padding, no whitespace, no length of 1 mod 4.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace quillmere::crypto
