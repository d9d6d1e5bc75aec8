// readBodyPrefix: the bytes of a body up to a limit, and whether more followed, whatever the
// sizes of the reads the body gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "http/request.hpp"

namespace quillmere::http {
namespace {

// A body that hands over at most `step` bytes per read.
class Pieces : public BodySource {
 public:
  Pieces(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  Result<std::size_t> read(std::span<char> into) override {
    const std::size_t n = std::min({into.size(), step_, text_.size() - at_});
    std::copy_n(text_.data() + at_, n, into.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t at_ = 0;
};

std::string bodyOf(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(BodyPrefix, KeepsUpToTheLimitAndTellsWhetherMoreFollowed) {
  struct Case {
    std::size_t size, limit;
  };
  const Case cases[] = {{0, 1000},
                        {5, 1000},
                        {1000, 1000},
                        {1001, 1000},
                        {16 * 1024, 1 << 20},
                        {16 * 1024 + 1, 1 << 20},
                        {100'000, 1 << 20},
                        {100'000, 65'536},
                        {(1 << 20) + 7, 1 << 20},
                        {3, 0}};
  for (const Case& c : cases) {
    for (std::size_t step : {std::size_t{1} << 30, std::size_t{4096}, std::size_t{7}}) {
      if (step == 7 && c.size > 20'000) continue;  // byte-sized reads of a large body add nothing
      SCOPED_TRACE(testing::Message()
                   << c.size << " bytes, limit " << c.limit << ", reads of " << step);
      const std::string text = bodyOf(c.size);
      Pieces body(text, step);
      Request req;
      req.body = &body;
      auto got = readBodyPrefix(req, c.limit);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->bytes, text.substr(0, c.limit));
      EXPECT_EQ(got->truncated, c.size > c.limit);
    }
  }
}

TEST(BodyPrefix, NoBodyIsEmpty) {
  Request req;
  auto got = readBodyPrefix(req, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, "");
  EXPECT_FALSE(got->truncated);
}

}  // namespace
}  // namespace quillmere::http
