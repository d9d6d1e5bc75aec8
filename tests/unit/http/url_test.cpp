/*
 * Pins down three pieces of URL handling through tables of input and expected output: cleaning a
 * path, splitting a request target, and looking up a query value.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

namespace quillmere::http {
namespace {

TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/health", "/health"},
      {"//health", "/health"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/", "/a/"},
      {"/a//", "/a/"},
      {"/", "/"},
      {"", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/.", "/"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(ParseTarget, SplitsAndDecodes) {
  // The escaped path keeps %2F, which tells a slash inside a segment from a separator; in the
  // decoded path the two look alike.
  auto t = parseTarget("/audio/a%2Fb%20c?session=x&y=1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->escapedPath, "/audio/a%2Fb%20c");
  EXPECT_EQ(t->path, "/audio/a/b c");
  EXPECT_EQ(t->rawQuery, "session=x&y=1");
  auto absolute = parseTarget("http://127.0.0.1:41485/health?x");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->path, "/health");
  EXPECT_EQ(absolute->rawQuery, "x");
  EXPECT_EQ(absolute->authority, "127.0.0.1:41485");
  EXPECT_EQ(t->authority, "");
  for (const char* bad : {"health", "*", "/a%zz", "/a%2", "/a%", "http:///health"})
    EXPECT_FALSE(parseTarget(bad)) << bad;
}

TEST(QueryValue, FirstDecodedValue) {
  // A key without "=" is present with an empty value, unlike a missing key, which gives no value.
  // A pair holding ";" or a bad escape is passed over whole, so the search goes on to the next
  // "session".
  EXPECT_EQ(queryValue("session=a&session=b", "session"), "a");
  EXPECT_EQ(queryValue("x=1&session=a%2Eb+c", "session"), "a.b c");
  EXPECT_EQ(queryValue("session", "session"), "");
  EXPECT_EQ(queryValue("session=a;b=c&session=d", "session"), "d");
  EXPECT_EQ(queryValue("session=%zz&session=ok", "session"), "ok");
  EXPECT_FALSE(queryValue("", "session"));
  EXPECT_FALSE(queryValue("sessions=a", "session"));
}

}  // namespace
}  // namespace quillmere::http
