// SHA-256, HMAC-SHA256, comparison and random bytes over libcrypto (see crypto.hpp).
// Base64url lives in base64.cpp.
#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace quillmere::crypto {
namespace {

// libcrypto only fails these calls when it cannot allocate a few hundred bytes or the
// default provider is missing; neither leaves anything sensible to do, and a digest that
// silently came out wrong would be worse than stopping.
void require(int ok) {
  if (ok != 1) std::abort();
}

// A non-null pointer for possibly empty input: libcrypto rejects null even with length 0.
const unsigned char* bytesOf(std::string_view s) {
  static constexpr unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Digest sha256(std::string_view data) {
  Digest out;
  unsigned int len = 0;
  require(EVP_Digest(bytesOf(data), data.size(), out.data(), &len, EVP_sha256(), nullptr));
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) std::abort();
  require(EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr));
}

void Sha256::update(std::string_view data) {
  require(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()));
}

Digest Sha256::finish() {
  Digest out;
  unsigned int len = 0;
  require(EVP_DigestFinal_ex(ctx_.get(), out.data(), &len));
  return out;
}

Digest hmacSha256(std::string_view key, std::string_view data) {
  Digest out;
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), bytesOf(key), static_cast<int>(key.size()), bytesOf(data), data.size(),
           out.data(), &len) == nullptr) {
    std::abort();
  }
  return out;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Status randomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      ERR_clear_error();
      return fail(std::string("generate random bytes: ") + reason);
    }
    out = out.subspan(chunk);
  }
  return {};
}

}  // namespace quillmere::crypto
