#include "app/origin.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(ValidOrigin, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8085", true},
      {"http://127.0.0.1:8085/", true},
      {"HTTP://127.0.0.1:8085", true},
      {"https://app.example", true},
      {"https://app.example:8443", true},
      {"HTTPS://app.example/", true},
      {"https://[::1]:443", true},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:", false},
      {"http://localhost:8085", false},
      {"http://127.0.0.2:8085", false},
      {"http://app.example", false},
      {"https://app.example/path", false},
      {"https://app.example//", false},
      {"https://app.example?x=1", false},
      {"https://app.example?", false},
      {"https://app.example#top", false},
      {"https://user@app.example", false},
      {"https://user:pw@app.example", false},
      {"https://", false},
      {"https:app.example", false},
      {"ftp://app.example", false},
      {"app.example", false},
      {"", false},
      {"https://app.example:port", false},
      {"https://app .example", false},
      {"https://app.example\n", false},
  };
  // Streaming the origin names the failing row, since every row shares this one expectation.
  for (auto [origin, ok] : cases) EXPECT_EQ(validOrigin(origin), ok) << origin;
}

TEST(TrimTrailingSlashes, RemovesEverySlash) {
  EXPECT_EQ(trimTrailingSlashes("http://127.0.0.1:8085/"), "http://127.0.0.1:8085");
  EXPECT_EQ(trimTrailingSlashes("https://a///"), "https://a");
  EXPECT_EQ(trimTrailingSlashes("https://a"), "https://a");
}

}  // namespace
}  // namespace quillmere
