// SHA-256, HMAC-SHA256, comparison and random bytes over libcrypto (see crypto.hpp).
// Base64url lives in base64.cpp.
#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>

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

struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// SHA-256, fetched once. libcrypto's EVP_sha256() is looked up by name under a lock on every
// use, which made that lookup most of the cost of hashing a short text. Kept for the life of
// the process and never changed: freeing it at exit could race libcrypto's own clean-up.
const EVP_MD* sha256Method() {
  static const EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (kSha256 == nullptr) std::abort();
  return kSha256;
}

}  // namespace

Digest sha256(std::string_view data) {
  Digest out;
  unsigned int len = 0;
  require(EVP_Digest(bytesOf(data), data.size(), out.data(), &len, sha256Method(), nullptr));
  return out;
}

namespace {

// Writes the two digits of every byte to `out`, which holds twice as many characters.
void writeHex(std::span<const std::uint8_t> bytes, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
}

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  writeHex(bytes, out.data());
  return out;
}

std::array<char, 64> hexDigest(const Digest& digest) {
  static_assert(std::tuple_size_v<Digest> * 2 == 64);
  std::array<char, 64> out;
  writeHex(digest, out.data());
  return out;
}

namespace {

// Each byte's value as a lower-case hex digit, or -1: a table, as the digits of a digest are
// too random for a branch on each to be predicted.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<std::int8_t>(c - 'a' + 10);
  return values;
}();

}  // namespace

std::optional<Digest> digestFromHex(std::string_view text) {
  Digest digest{};
  if (text.size() != digest.size() * 2) return std::nullopt;
  int invalid = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = kHexValue[static_cast<unsigned char>(text[2 * i])];
    const int low = kHexValue[static_cast<unsigned char>(text[2 * i + 1])];
    invalid |= high | low;  // negative once any digit is not one
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (invalid < 0) return std::nullopt;
  return digest;
}

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) std::abort();
  require(EVP_DigestInit_ex2(ctx_.get(), sha256Method(), nullptr));
}

void Sha256::reset() {
  require(EVP_DigestInit_ex2(ctx_.get(), sha256Method(), nullptr));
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

// HMAC (RFC 2104) over the SHA-256 fetched once: libcrypto's one-shot HMAC looks its
// algorithms up by name on every call, which made that lookup most of the cost of checking a
// browser session token.
Digest hmacSha256(std::string_view key, std::string_view data) {
  const EVP_MD* const kSha256 = sha256Method();
  constexpr std::size_t kBlock = 64;
  std::array<unsigned char, kBlock> pad{};
  if (key.size() > kBlock) {
    const Digest hashed = sha256(key);
    std::copy(hashed.begin(), hashed.end(), pad.begin());
  } else {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  Digest inner;
  Digest out;
  unsigned int len = 0;
  for (auto& b : pad) b ^= 0x36;
  require(EVP_DigestInit_ex2(ctx.get(), kSha256, nullptr));
  require(EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()));
  require(EVP_DigestUpdate(ctx.get(), bytesOf(data), data.size()));
  require(EVP_DigestFinal_ex(ctx.get(), inner.data(), &len));
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  require(EVP_DigestInit_ex2(ctx.get(), kSha256, nullptr));
  require(EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()));
  require(EVP_DigestUpdate(ctx.get(), inner.data(), inner.size()));
  require(EVP_DigestFinal_ex(ctx.get(), out.data(), &len));
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(inner.data(), inner.size());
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
