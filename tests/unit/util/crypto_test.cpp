#include "util/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/pipelined_sha256.hpp"

namespace quillmere::crypto {
namespace {

using namespace std::string_literals;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crypto, Sha256KnownVectors) {
  struct Case {
    std::string data;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Embedded NUL bytes count as data.
      {"abc\0folder\0/Music"s, "76dacd7107f33e854d91cd4b18440ec6214c30621e9aad5a0befd553f51bf927"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(sha256(c.data)), c.digest) << c.data;
    const auto digits = hexDigest(sha256(c.data));
    EXPECT_EQ(std::string_view(digits.data(), digits.size()), c.digest) << c.data;
  }
}

TEST(Crypto, IncrementalSha256MatchesOneShot) {
  const std::string data = "abc\0folder\0/Music"s;
  for (std::size_t split = 0; split <= data.size(); ++split) {
    Sha256 h;
    h.update(std::string_view(data).substr(0, split));
    h.update(std::string_view(data).substr(split));
    EXPECT_EQ(h.finish(), sha256(data)) << split;
  }
  EXPECT_EQ(Sha256().finish(), sha256(""));

  // One context reused: each digest after reset() knows nothing of the ones before, finished
  // or left half-fed.
  Sha256 reused;
  for (std::size_t split = 0; split <= data.size(); ++split) {
    reused.reset();
    reused.update(std::string_view(data).substr(0, split));
    if (split % 2 == 0) {
      reused.reset();  // a digest dropped before its end
      reused.update(std::string_view(data).substr(0, split));
    }
    reused.update(std::string_view(data).substr(split));
    EXPECT_EQ(reused.finish(), sha256(data)) << split;
  }
  reused.reset();
  EXPECT_EQ(reused.finish(), sha256(""));
}

TEST(Crypto, PipelinedSha256MatchesOneShot) {
  std::string data(10'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 7);
  // Pieces of every size a buffer can take, more of them than there are buffers, so that the
  // buffers are reused while the hashing thread works.
  for (std::size_t piece : {1u, 6u, 7u, 64u, 997u}) {
    PipelinedSha256 h(64, 3);
    std::size_t at = 0;
    while (at < data.size()) {
      auto buffer = h.buffer();
      std::size_t n = std::min({piece, buffer.size(), data.size() - at});
      std::copy_n(data.data() + at, n, buffer.data());
      h.submit(n);
      at += n;
    }
    EXPECT_EQ(h.finish(), sha256(data)) << piece;
  }
  EXPECT_EQ(PipelinedSha256(64, 2).finish(), sha256(""));
  PipelinedSha256 left(64, 2);  // dropped with buffers queued: must not wait for them
  left.buffer()[0] = 'x';
  left.submit(1);
}

TEST(Crypto, HmacSha256KnownVectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string mac;
  };
  const Case cases[] = {
      // RFC 4231 test cases 1 and 2.
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      // RFC 4231 test case 6: a key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hmacSha256(c.key, c.data)), c.mac) << c.data;
  }
}

TEST(Crypto, Hex) {
  const std::uint8_t data[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex(data), "000fa5ff");
  EXPECT_EQ(hex({}), "");
}

TEST(Crypto, ConstantTimeEqual) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},        {"abc", "abc", true}, {"abc", "abd", false},
      {"abc", "xbc", false}, {"abc", "ab", false}, {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constantTimeEqual(bytes(c.a), bytes(c.b)), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(Crypto, RandomBytesFillTheBuffer) {
  // 64 random bytes are all zero, or equal to a second draw, with negligible probability.
  std::vector<std::uint8_t> a(64), b(64);
  ASSERT_TRUE(randomBytes(a).has_value());
  ASSERT_TRUE(randomBytes(b).has_value());
  EXPECT_NE(a, std::vector<std::uint8_t>(64));
  EXPECT_NE(a, b);
  EXPECT_TRUE(randomBytes({}).has_value());
}

TEST(Crypto, Base64UrlKnownEncodings) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // The two characters that differ from standard base64.
      {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64UrlEncode(c.bytes), c.text);
    EXPECT_EQ(base64UrlDecode(c.text), c.bytes) << c.text;
  }
}

TEST(Crypto, Base64UrlRoundTripsEveryLength) {
  std::vector<std::uint8_t> buffer(40);
  ASSERT_TRUE(randomBytes(buffer).has_value());
  const std::string data(buffer.begin(), buffer.end());
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const std::string text = base64UrlEncode(data.substr(0, n));
    EXPECT_EQ(text.size(), (n * 4 + 2) / 3);
    EXPECT_EQ(base64UrlDecode(text), data.substr(0, n)) << n;
  }
}

TEST(Crypto, Base64UrlDecodeIsStrict) {
  const std::string rejected[] = {"ab=", "Zm8=",  "a+b/", "abc\n",  "ab c",
                                  "a",   "abcde", "ab.c", "abc\0"s, "\xc3\xa9"};
  for (const auto& text : rejected) {
    EXPECT_EQ(base64UrlDecode(text), std::nullopt) << text;
  }
  // Bits below the last whole byte are ignored rather than required to be zero.
  EXPECT_EQ(base64UrlDecode("Zh"), "f");
  EXPECT_EQ(base64UrlDecode("Zm9"), "fo");
}

}  // namespace
}  // namespace quillmere::crypto
