/*
 * Runs header values through parseMediaType and looks up one parameter of each result. Accepted
 * texts check the lower-cased type and the decoded value, whichever way it was written: bare,
 * quoted, percent-encoded or split into numbered pieces. Refused texts check that a broken value
 * fails as a whole instead of giving a partial result.
 */
#include "http/media_type.hpp"

#include <gtest/gtest.h>

namespace quillmere::http {
namespace {

TEST(MediaType, ParsesTypesAndParameters) {
  struct Case {
    const char* text;
    const char* type;
    const char* name;  // parameter looked up
    std::string want;  // its value
  };
  // An encoded filename* beats a plain filename, but one in a charset that is not understood is
  // passed over and the plain one kept. A bad percent escape leaves the parse valid and the value
  // empty.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "multipart/form-data", "boundary", "abc"},
      {"Multipart/Mixed;Boundary=\"a b\"", "multipart/mixed", "boundary", "a b"},
      {"form-data; name=\"file\"; filename=\"Song.mp3\"", "form-data", "filename", "Song.mp3"},
      {"form-data; filename=\"a\\\"b.mp3\"", "form-data", "filename", "a\"b.mp3"},
      // A backslash before an ordinary character stays, as in unescaped Windows paths.
      {"form-data; filename=\"C:\\dir\\x.mp3\"", "form-data", "filename", "C:\\dir\\x.mp3"},
      {"form-data; filename=\"../x.mp3\"", "form-data", "filename", "../x.mp3"},
      {"form-data; filename*=UTF-8''%E2%82%AC%20rates.mp3", "form-data", "filename",
       "\xE2\x82\xAC rates.mp3"},
      {"form-data; filename=plain.mp3; filename*=utf-8'en'better.mp3", "form-data", "filename",
       "better.mp3"},
      {"form-data; filename*=iso-8859-1''%E9.mp3; filename=kept.mp3", "form-data", "filename",
       "kept.mp3"},
      {"form-data; filename*0=\"So\"; filename*1=\"ng.mp3\"", "form-data", "filename", "Song.mp3"},
      {"form-data; filename*0*=UTF-8''%C3%A9; filename*1*=t%C3%A9.flac", "form-data", "filename",
       "\xC3\xA9t\xC3\xA9.flac"},
      {"form-data; filename*=UTF-8''%00.mp3", "form-data", "filename", std::string("\0.mp3", 5)},
      {"form-data; name=file;", "form-data", "name", "file"},
      {"form-data; name=file; name=file", "form-data", "name", "file"},
      {"form-data; filename*=UTF-8''%zz.mp3", "form-data", "filename", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parseMediaType(c.text);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->param(c.name), c.want);
  }
}

TEST(MediaType, RefusesMalformedText) {
  // Repeating a parameter with a different value is refused, while the table above accepts an
  // exact repeat.
  for (const char* text : {"", "  ", "/x", "multipart/", "a/b/c", "form-data; name",
                           "form-data; =x", "form-data; name=\"open", "form-data; name=a b",
                           "form-data; name=a; name=b", "form-data; filename=\"a\r\nb\""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseMediaType(text));
  }
}

}  // namespace
}  // namespace quillmere::http
