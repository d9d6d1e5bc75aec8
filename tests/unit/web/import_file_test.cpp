#include "web/import_file.hpp"

#include <gtest/gtest.h>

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

TEST(ImportFile, FileReferenceOfAnImportedName) {
  EXPECT_EQ(fileReference("abc", "/Music/song.mp3"),
            "e1f6704d0af2b096af0bd25f9d41a4d0244c238b09085358283ba4043a481ae6");
}

}  // namespace
}  // namespace quillmere::web
