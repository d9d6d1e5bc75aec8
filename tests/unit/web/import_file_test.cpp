#include "web/import_file.hpp"

#include <gtest/gtest.h>

#include "http/router.hpp"
#include "library/file_reference.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace quillmere::web {
namespace {

// Without an account the reply is 401 before anything else is looked at, the folder and
// the body included (the route is reached this way only when the session check passes).
TEST(ImportFile, NoAccountComesFirst) {
  test::TempDir dir;
  auto s = test::testServer(dir / "companion.json");
  http::Request req;
  req.rawQuery = "folder=nonsense";
  http::Response res;
  importMusicFile(*s, req, res);
  EXPECT_EQ(res.status, 401u);
  EXPECT_EQ(res.body, "Start your music server before importing a file.\n");
}

// A body that declares its length ahead, as a Content-Length does, and has none of it yet.
class DeclaredBody final : public http::BodySource {
 public:
  explicit DeclaredBody(std::uint64_t size) : size_(size) {}
  Result<std::size_t> read(std::span<char>) override { return 0; }
  Status limit(const http::BodyLimits& limits) override {
    if (size_ > limits.maxBytes) return fail(limits.tooLarge);
    return {};
  }

 private:
  std::uint64_t size_;
};

// A body declared larger than the route takes is refused only once the request's head has
// passed its checks: the first check that fails decides, as for a body of any size.
TEST(ImportFile, TheHeadIsCheckedBeforeTheDeclaredSize) {
  test::TempDir dir;
  auto s = test::testServer(dir / "companion.json");
  const std::string folder = (dir / "music").string();
  std::string folderRef;
  {
    std::lock_guard lock(s->mu);
    s->config.Folders = {folder};
    folderRef = folderReference(s->config.DeviceID, folder);
  }
  http::Router router;
  router.add(
      "POST /files/import",
      [&s](http::Request& q, http::Response& r) { importMusicFile(*s, q, r); }, importBodyLimits());
  const std::string multipart = "multipart/form-data; boundary=x";
  const struct {
    const char* name;
    bool paired;
    std::string query;
    std::string contentType;
    unsigned status;
    std::string body;
  } cases[] = {
      {"no account", false, "folder=" + folderRef, multipart, 401,
       "Start your music server before importing a file.\n"},
      {"unknown folder", true, "folder=nonsense", multipart, 400,
       "Choose one of your watched music folders.\n"},
      {"not a form", true, "folder=" + folderRef, "audio/mpeg", 400, "Choose a music file.\n"},
      {"the head passes", true, "folder=" + folderRef, multipart, 413,
       "The upload did not finish. Choose a file smaller than 256 MB.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(s->mu);
      s->account.credentials.AccountID = c.paired ? 1 : 0;
    }
    DeclaredBody body(kMaxImportBody + 1);
    http::Request req;
    req.method = "POST";
    req.target = "/files/import?" + c.query;
    req.escapedPath = req.path = "/files/import";
    req.rawQuery = c.query;
    req.headers.set("Content-Type", c.contentType);
    req.body = &body;
    http::Response res;
    router.serve(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  EXPECT_FALSE(std::filesystem::exists(folder)) << "nothing written";
}

TEST(ImportFile, FileReferenceOfAnImportedName) {
  EXPECT_EQ(fileReference("abc", "/Music/song.mp3"),
            "e1f6704d0af2b096af0bd25f9d41a4d0244c238b09085358283ba4043a481ae6");
}

}  // namespace
}  // namespace quillmere::web
