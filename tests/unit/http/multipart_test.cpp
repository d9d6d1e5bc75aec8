/*
 * Drives MultipartReader over bodies held in memory and checks what it makes of them. PieceSource
 * controls how the bytes arrive and how they end. trace() runs the reader's loop, nextPart and
 * then read until it gives 0, and writes the outcome as one string that a table row can state. The
 * same body is replayed with several piece sizes, because a delimiter may be split between reads
 * at any point.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillmere::http {
namespace {

// Hands the body out in pieces of at most `chunk` bytes, then reports its end (or fails).
class PieceSource final : public BodySource {
 public:
  PieceSource(std::string body, std::size_t chunk, bool failAtEnd = false)
      : body_(std::move(body)), chunk_(chunk), failAtEnd_(failAtEnd) {}
  Result<std::size_t> read(std::span<char> into) override {
    // The bytes left are part of the minimum, so at_ never passes the end and the subtraction
    // cannot wrap.
    std::size_t n = std::min({chunk_, into.size(), body_.size() - at_});
    // Tested after the count, so the whole body is handed out before the failure shows.
    if (n == 0 && failAtEnd_) return fail("connection reset");
    std::copy_n(body_.data() + at_, n, into.data());
    at_ += n;
    return n;
  }

 private:
  std::string body_;
  std::size_t chunk_;
  bool failAtEnd_;
  std::size_t at_ = 0;
};

// What a reader makes of `body`: "[name:data]" per part, then "." at the end of the form;
// "!h" when a part cannot be started, "!d" when a part's data cannot be read.
std::string trace(const std::string& body, std::size_t chunk, MultipartLimits limits = {}) {
  PieceSource source(body, chunk);
  MultipartReader reader(source, "BOUNDARY", limits);
  std::string out;
  while (true) {
    auto part = reader.nextPart();
    // A failed Result is an error; a good one with no part in it is the regular end of the form.
    if (!part) return out + "!h";
    if (!*part) return out + ".";
    out += "[" + (*part)->formName() + ":";
    char buf[5];  // small reads, to cross every boundary of the window
    while (true) {
      auto n = reader.read(buf);
      if (!n) return out + "!d";
      if (*n == 0) break;
      out.append(buf, *n);
    }
    out += "]";
  }
}

// The line ending after the data belongs to the delimiter that follows, so part("file", "a") +
// kEnd yields the data "a" without it.
std::string part(const std::string& name, const std::string& data, const std::string& nl = "\r\n") {
  return "--BOUNDARY" + nl + "Content-Disposition: form-data; name=\"" + name + "\"" + nl + nl +
         data + nl;
}
const std::string kEnd = "--BOUNDARY--\r\n";

TEST(Multipart, Forms) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // In "boundary-like data" the lines resemble a delimiter but stop short, lack a dash or go on
  // with other characters, so they must come back as data.
  const Case cases[] = {
      {"one part", part("file", "hello") + kEnd, "[file:hello]."},
      {"two parts", part("file", "a") + part("x", "b") + kEnd, "[file:a][x:b]."},
      {"empty data", part("file", "") + kEnd, "[file:]."},
      {"preamble and epilogue", "ignored\r\nlines\r\n" + part("file", "a") + kEnd + "epilogue",
       "[file:a]."},
      {"padding after boundaries",
       "--BOUNDARY \t\r\nContent-Disposition: form-data; name=file\r\n\r\nd\r\n--BOUNDARY-- \r\n",
       "[file:d]."},
      {"closing line without line ending", part("file", "a") + "--BOUNDARY--", "[file:a]."},
      {"bare LF lines", part("file", "a\nb", "\n") + "--BOUNDARY--\n", "[file:a\nb]."},
      {"boundary-like data",
       part("file", "x\r\n--BOUNDARYX\r\n--BOUNDAR\r\n-BOUNDARY\r\n--BOUNDARY-x") + kEnd,
       "[file:x\r\n--BOUNDARYX\r\n--BOUNDAR\r\n-BOUNDARY\r\n--BOUNDARY-x]."},
      {"CR and dashes in data", part("file", std::string(100, '\r') + std::string(100, '-')) + kEnd,
       "[file:" + std::string(100, '\r') + std::string(100, '-') + "]."},
      {"form-data name only",
       "--BOUNDARY\r\nContent-Disposition: attachment; name=file\r\n\r\nd\r\n" + kEnd, "[:d]."},
      {"folded header",
       "--BOUNDARY\r\nContent-Disposition: form-data;\r\n name=file\r\n\r\nd\r\n" + kEnd,
       "[file:d]."},
      {"no boundary at all", "just some bytes\r\n", "!h"},
      {"empty body", "", "!h"},
      {"closing boundary only", kEnd, "."},
      {"data cut off", "--BOUNDARY\r\nContent-Disposition: form-data; name=file\r\n\r\npartial",
       "[file:partial!d"},
      {"delimiter without closing", part("file", "a") + "--BOUNDARY", "[file:a]!h"},
      {"cut in second header", part("file", "a") + "--BOUNDARY\r\nContent-Disp", "[file:a]!h"},
      {"garbage after delimiter", part("file", "a") + "--BOUNDARY junk\r\n" + kEnd, "[file:a]!h"},
      {"header without colon", "--BOUNDARY\r\nnot a header\r\n\r\nd\r\n" + kEnd, "!h"},
      {"header cut off", "--BOUNDARY\r\nContent-Disposition: form-data", "!h"},
  };
  for (const auto& c : cases) {
    // Pieces of 1 byte split a delimiter at each position; the last size offers the body whole,
    // and its + 1 keeps it above 0 for the empty body, as a piece of 0 bytes would mean the end.
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, c.body.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(chunk));
      EXPECT_EQ(trace(c.body, chunk), c.want);
    }
  }
}

TEST(Multipart, SmallWindowCarriesLargeData) {
  MultipartLimits small{.window = 128, .lineBytes = 64, .headerBytes = 200, .headerFields = 4};
  std::string data;
  // 2000 bytes against a window of 128 make the reader refill many times. The values 0 to 250
  // include CR, LF and the dash, and as 251 is no multiple of the window, the pattern shifts
  // against it.
  for (int i = 0; i < 2000; ++i) data += static_cast<char>(i % 251);
  EXPECT_EQ(trace(part("file", data) + kEnd, 13, small), "[file:" + data + "].");
}

TEST(Multipart, BoundsHeadersAndLines) {
  const std::string huge(1 << 20, 'a');
  // A megabyte-long header line, preamble line or header block is refused, never held.
  EXPECT_EQ(trace("--BOUNDARY\r\nX-Long: " + huge + "\r\n\r\nd\r\n" + kEnd, 65536), "!h");
  EXPECT_EQ(trace(huge + "\r\n" + part("file", "a") + kEnd, 65536), "!h");
  std::string many = "--BOUNDARY\r\n";
  // These 101 short fields come to just 900 bytes, so it is their number that is put to the test.
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(trace(many + "\r\nd\r\n" + kEnd, 4096), "!h");
}

TEST(Multipart, TenThousandParts) {
  std::string body;
  for (int i = 0; i < 10000; ++i) body += part("p", "x");
  body += kEnd;
  PieceSource source(body, 65536);
  MultipartReader reader(source, "BOUNDARY");
  int parts = 0;
  while (true) {
    // The data is never read here, so nextPart has to skip what is left of the previous part.
    auto p = reader.nextPart();
    ASSERT_TRUE(p);
    if (!*p) break;
    ++parts;
  }
  EXPECT_EQ(parts, 10000);
}

TEST(Multipart, SourceFailureIsStickyError) {
  PieceSource source("--BOUNDARY\r\nContent-Disposition: form-data; name=file\r\n\r\nabc", 4096,
                     true);
  MultipartReader reader(source, "BOUNDARY");
  auto p = reader.nextPart();
  ASSERT_TRUE(p && *p);
  char buf[16];
  std::string got;
  Result<std::size_t> n;
  while ((n = reader.read(buf)) && *n > 0) got.append(buf, *n);
  EXPECT_FALSE(n);
  // The reader may hold back bytes while a delimiter could still follow, so fewer than three may
  // arrive before the error, but no wrong ones.
  EXPECT_TRUE(std::string_view("abc").starts_with(got));
  // Asking again, for data or for another part, must fail too and not look like an ordinary end.
  EXPECT_FALSE(reader.read(buf));
  EXPECT_FALSE(reader.nextPart());
}

TEST(Multipart, PartHeaders) {
  PartHeaders h;
  h.fields = {{"content-disposition", "form-data; name=\"file\"; filename=\"a.mp3\""}, {"X", "1"}};
  // Names match without regard to case, whichever side has the capitals.
  EXPECT_EQ(h.get("Content-Disposition"), "form-data; name=\"file\"; filename=\"a.mp3\"");
  EXPECT_EQ(h.get("x"), "1");
  EXPECT_EQ(h.get("missing"), "");
  EXPECT_EQ(h.formName(), "file");
  h.fields = {{"Content-Disposition", "form-data; name=\"unterminated"}};
  EXPECT_EQ(h.formName(), "");
}

TEST(Multipart, Boundary) {
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=----abc").value_or(""), "----abc");
  EXPECT_EQ(multipartBoundary("multipart/mixed; boundary=\"x y\"").value_or(""), "x y");
  // Form-data and mixed are taken, multipart/related is not, and an empty boundary is refused like
  // a missing one.
  for (const char* bad : {"", "multipart/form-data", "multipart/form-data; boundary=\"\"",
                          "application/octet-stream; boundary=x", "multipart/related; boundary=x",
                          "text/plain", "multipart/form-data; boundary"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(multipartBoundary(bad));
  }
  EXPECT_FALSE(multipartBoundary("multipart/form-data; boundary=" + std::string(4001, 'b')));
}

}  // namespace
}  // namespace quillmere::http
