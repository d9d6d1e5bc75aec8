/*
 * Checks how a pairing request's body is read and how the code is taken from it. pairingCode is
 * tested on complete strings, and readPairingBody on a body that arrives in pieces, where the
 * point is when reading stops. A sender may keep the connection open after its last byte, so
 * reading on without need would wait for bytes that never come.
 */
#include "web/pairing_request.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillmere {
namespace {

const std::string kCode(64, 'c');

// A body that arrives in `pieces` and then stalls: reading past them fails the test instead
// of blocking, as a sender that never sends the rest would.
class StallingBody : public http::BodySource {
 public:
  explicit StallingBody(std::vector<std::string> pieces, bool endsAfter = false)
      : pieces_(std::move(pieces)), endsAfter_(endsAfter) {}
  // Hands out at most one piece per call and keeps what does not fit for the next. Pieces must not
  // be empty: one would return 0, which a reader takes as the end of the body.
  Result<std::size_t> read(std::span<char> into) override {
    if (next_ == pieces_.size()) {
      if (endsAfter_) return 0;
      ADD_FAILURE() << "read past what the sender has sent";
      return fail("stalled");
    }
    std::string& piece = pieces_[next_];
    const std::size_t n = std::min(into.size(), piece.size());
    std::copy_n(piece.data(), n, into.data());
    piece.erase(0, n);
    if (piece.empty()) ++next_;
    return n;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  bool endsAfter_;
};

TEST(PairingCode, Table) {
  const struct {
    const char* name;
    std::string body;
    // The object around a 64-byte code is 75 bytes long, so 2000 - 75 spaces before it end exactly
    // at the limit and one more space goes past it. The code's length is counted in bytes after
    // decoding: 62 "!" and an escaped é make 64, while 63 "c" and an é make 65 and are refused.
    bool accepted;
  } cases[] = {
      {"64 bytes", R"({"code":")" + kCode + R"("})", true},
      {"any characters", R"({"code":")" + std::string(62, '!') + "\\u00e9\"}", true},
      {"key case", R"({"CODE":")" + kCode + R"("})", true},
      {"text after the value", R"({"code":")" + kCode + R"("} {"code":1})", true},
      {"complete within 2000 bytes", std::string(2000 - 75, ' ') + R"({"code":")" + kCode + R"("})",
       true},
      {"complete only past 2000 bytes",
       std::string(2001 - 75, ' ') + R"({"code":")" + kCode + R"("})", false},
      {"63 bytes", R"({"code":")" + std::string(63, 'c') + R"("})", false},
      {"65 bytes", R"({"code":")" + std::string(65, 'c') + R"("})", false},
      {"64 characters of 65 bytes", R"({"code":")" + std::string(63, 'c') + "\xc3\xa9\"}", false},
      {"empty body", "", false},
      {"empty object", "{}", false},
      {"null", "null", false},
      {"code not text", R"({"code":1234})", false},
      {"array", R"([")" + kCode + R"("])", false},
      {"string", R"(")" + kCode + R"(")", false},
      {"cut short", R"({"code":")" + kCode, false},
      {"broken inside", R"({"code":")" + kCode + R"(",})", false},
      {"form encoded", "code=" + kCode, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pairingCode(c.body).has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(pairingCode(c.body)->size(), 64u);
    }
  }
}

TEST(PairingBody, StopsAtTheFirstCompleteValue) {
  const std::string value = R"({"code":")" + kCode + R"("})";
  http::Request req;
  // Splits the value inside the code. The second piece completes the object, and a third read
  // would fail the test.
  StallingBody body({value.substr(0, 30), value.substr(30)});
  req.body = &body;
  auto read = readPairingBody(req);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, value);
  EXPECT_EQ(pairingCode(read->bytes), kCode);
}

TEST(PairingBody, ReadsAtMostOneByteBeyondTheLimit) {
  http::Request req;
  StallingBody body({std::string(3000, ' ')});
  req.body = &body;
  auto read = readPairingBody(req);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->truncated);
  // What is kept is cut to the limit; only the flag tells that there was more.
  EXPECT_EQ(read->bytes.size(), kPairingBodyLimit);
}

TEST(PairingBody, ANumberAtTheEndWaitsForTheEndOfTheBody) {
  http::Request req;
  // "12" is already a valid number, but more digits may follow. Unlike an object, which its
  // closing brace completes, it is settled only by the end of the body, so this body does end.
  StallingBody body({"12", "34"}, true);
  req.body = &body;
  auto read = readPairingBody(req);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, "1234");
  EXPECT_FALSE(read->truncated);
}

}  // namespace
}  // namespace quillmere
