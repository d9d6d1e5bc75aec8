// The audio and artwork routes over real HTTP against the real binary: ranges, conditional
// requests, content types, pictures and the refusals, on a paired home with one music folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <optional>

#include "http/http_date.hpp"
#include "library/file_reference.hpp"
#include "support/audio_fixtures.hpp"
#include "support/audio_tags.hpp"
#include "support/companion_process.hpp"
#include "support/paired_home.hpp"
#include "support/raw_http.hpp"

namespace quillmere::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOrigin = "http://127.0.0.1:8085";
constexpr std::int64_t kModified = 1620097321;  // Tue, 04 May 2021 03:02:01 GMT
// Each byte is the digit of its own offset, so an expected body can be read off the range's
// bounds: bytes 6-9 are "6789".
const std::string kTen = "0123456789";

// The first four bytes mark the data as JPEG and the rest is filler, so the result has exactly
// `size` bytes. A size below four would cut the mark itself.
std::string jpeg(std::size_t size) {
  std::string bytes = "\xFF\xD8\xFF\xE0";
  bytes.resize(size, 'j');
  return bytes;
}

// A track to make and the picture to embed in it. `statedType` is what the tag claims, which may
// disagree with the bytes.
struct Artwork {
  const char* file;
  // Without a value the track is left untagged, as the set-up then skips writeTags().
  std::optional<std::string> picture;
  const char* statedType;
};

// The two large pictures stand on either side of the size limit: 5,000,000 bytes are served and
// 5,000,001 are refused. The PNG stated to be a JPEG shows that the bytes decide the type, not the
// tag.
const Artwork kArtwork[] = {
    {"jpeg.mp3", jpeg(1000), "image/jpeg"},
    {"png-labelled-jpeg.mp3", samplePicture(), "image/jpeg"},
    {"bmp.mp3", "BM" + std::string(200, 'b'), "image/bmp"},
    {"largest.mp3", jpeg(5'000'000), "image/jpeg"},
    {"too-large.mp3", jpeg(5'000'001), "image/jpeg"},
    {"no-picture.mp3", std::nullopt, ""},
};

// One home, one music folder and one companion serve all the tests of the suite, so a test that
// changes a file needs one that no other test reads, as swap.mp3 is for the link test.
class Media : public ::testing::Test {
 protected:
  // The order matters: the files are written, then dated, then the home is seeded, and the
  // companion starts last, so that its first scan finds the folder complete.
  static void SetUpTestSuite() {
    home_ = new TempDir;
    // Canonical, because this path goes as text into the companion's folder list and into each
    // file reference, and is later compared with the link targets under /proc.
    music_ = new fs::path(fs::canonical(home_->path()) / "music");
    fs::create_directories(*music_);
    writeBytes(*music_ / "ten.mp3", kTen);
    writeBytes(*music_ / "swap.mp3", kTen);
    writeBytes(*music_ / "voice.opus", kTen);
    writeBytes(*music_ / "lossless.alac", kTen);
    // Far more than the socket buffers hold, so that a stream of it is still running when
    // its client goes away.
    writeBytes(*music_ / "long.mp3", "");
    // Grows the empty file to 67,108,864 bytes that read as zeros, without writing them out.
    fs::resize_file(*music_ / "long.mp3", 64 << 20);
    for (const auto& a : kArtwork) {
      // Tone and tags are written before the times are set below, since each write moves a file's
      // modification time.
      ASSERT_TRUE(makeTone(*music_ / a.file, toneKind::mp3));
      if (a.picture) {
        tagValues v;
        v.title = a.file;
        v.picture = a.picture;
        v.pictureMime = a.statedType;
        ASSERT_TRUE(writeTags(*music_ / a.file, tagKind::id3v24, v));
      }
    }
    // Half a second past kModified: dates are compared in whole seconds.
    for (const auto& entry : fs::directory_iterator(*music_)) {
      // utimensat takes the access time first, then the modification time. With 1620097321.5 on
      // disk, a condition naming second 1620097321 must still count the file as unmodified;
      // comparing the fraction too would break the 304 cases.
      timespec times[2] = {{kModified, 500'000'000}, {kModified, 500'000'000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), times, 0), 0);
    }
    seedPairedHome(*home_, account(), {music_->string()});
    companion_ = new CompanionProcess(*home_);
    ASSERT_TRUE(companion_->waitListening()) << companion_->stderrText();
    // The start-up scan runs in the background; the references come from its inventory.
    ASSERT_TRUE(eventually(
        [] {
          auto r = exchange(
              request("GET", "/inventory", kOrigin,
                      "X-Quillmere-Session: " + sessionToken(account(), "library") + "\r\n"));
          // Any other answer counts as "not yet" and is asked again until the minute is over.
          if (!r || r->status != 200) return false;
          // Waits for all the files, not just the first, because the tests ask for them by
          // reference. The quotes around the reference make the search match the whole value.
          for (const auto& entry : fs::directory_iterator(*music_))
            if (r->body.find("\"ref\":\"" + ref(entry.path().filename().string()) + "\"") ==
                std::string::npos)
              return false;
          return true;
        },
        std::chrono::seconds(60)))
        << companion_->stderrText();
  }
  // The companion goes first, since it works in the directories the other two stand for. If the
  // set-up stopped early, some pointers are still null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete companion_;
    delete home_;
    delete music_;
  }

  // A single object for the whole process: the seeded home, the references and the session tokens
  // must all come from the same account, or the companion would refuse the requests.
  static const PairedAccount& account() {
    static const PairedAccount a;
    return a;
  }
  // Built from the device ID and the full path, so it matches the companion's reference only if
  // both spell the path alike.
  static std::string ref(const std::string& name) {
    return fileReference(account().DeviceID, (*music_ / name).string());
  }
  // A request for `route` ("audio" or "art") of `ref` with a media token bound to `ref`.
  static std::optional<RawReply> get(const std::string& route, const std::string& ref,
                                     const std::string& headers = "",
                                     const std::string& method = "GET") {
    // `headers` follows the session line directly, so each header in it must bring its own closing
    // line break. The last argument tells the reader that a HEAD reply has no body, whatever
    // length it states.
    return exchange(
        request(method, "/" + route + "/" + ref, kOrigin,
                "X-Quillmere-Session: " + sessionToken(account(), "media", ref) + "\r\n" + headers),
        method == "HEAD");
  }

  static inline TempDir* home_ = nullptr;
  static inline fs::path* music_ = nullptr;
  static inline CompanionProcess* companion_ = nullptr;
};

TEST_F(Media, AudioRanges) {
  // The first range is in the string already, so the loop adds 999. Together they ask for 2000
  // bytes of a file of ten.
  std::string many = "Range: bytes=0-1";
  for (int i = 1; i < 1000; ++i) many += ",0-1";
  // Ranges that add up to more than the file are ignored: 0-5 and 3-9 are 6 + 7 = 13 bytes of 10,
  // so the whole file comes with 200. An unknown unit is ignored too, while a malformed or
  // unsatisfiable byte range gets 416. A suffix of 3 starts at 10 - 3 = 7, and an end past the
  // file is cut to 9.
  const struct {
    const char* name;
    std::string headers;
    int status;
    std::string body;
    std::string contentRange;  // empty: none
  } cases[] = {
      {"whole file", "", 200, kTen, ""},
      {"first two bytes", "Range: bytes=0-1\r\n", 206, "01", "bytes 0-1/10"},
      {"suffix", "Range: bytes=-3\r\n", 206, "789", "bytes 7-9/10"},
      {"open end", "Range: bytes=6-\r\n", 206, "6789", "bytes 6-9/10"},
      {"end past the file", "Range: bytes=8-100\r\n", 206, "89", "bytes 8-9/10"},
      {"ranges exceeding the file", "Range: bytes=0-5,3-9\r\n", 200, kTen, ""},
      {"a thousand overlapping ranges", many + "\r\n", 200, kTen, ""},
      {"unknown unit", "Range: items=0-1\r\n", 200, kTen, ""},
      {"past the end", "Range: bytes=10-20\r\n", 416, "Range Not Satisfiable\n", "bytes */10"},
      {"empty suffix", "Range: bytes=-0\r\n", 416, "Range Not Satisfiable\n", "bytes */10"},
      {"backwards", "Range: bytes=5-2\r\n", 416, "Range Not Satisfiable\n", "bytes */10"},
      {"not a number", "Range: bytes=a-1\r\n", 416, "Range Not Satisfiable\n", "bytes */10"},
  };
  const std::string lastModified = http::formatHttpDate(kModified);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get("audio", ref("ten.mp3"), c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("content-range"), c.contentRange);
    // The length is that of the body sent, not of the file: 2 for bytes 0-1, and 22 for the text
    // of a 416.
    EXPECT_EQ(r->header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(r->header("cache-control"), "private, no-store");
    EXPECT_EQ(r->header("last-modified"), lastModified);
    EXPECT_EQ(r->header("access-control-expose-headers"),
              "Content-Range, Accept-Ranges, Content-Length");
    // A 416 carries a text instead of audio, so its type changes, though the date and cache
    // headers checked above stay the same.
    if (c.status == 416) {
      EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r->header("content-type"), "audio/mpeg");
      EXPECT_EQ(r->header("accept-ranges"), "bytes");
    }
  }
}

// The two ranges ask for 1 + 2 = 3 bytes, less than the file's ten, so they are honoured rather
// than ignored.
TEST_F(Media, SeveralRangesComeAsMultipart) {
  auto r = get("audio", ref("ten.mp3"), "Range: bytes=0-0, 5-6\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string type = r->header("content-type");
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The server chooses the boundary, so the expected body is built with the one its header names.
  std::string b = type.substr(prefix.size());
  ASSERT_FALSE(b.empty());
  // Each part states its own range and type. The line break before a boundary belongs to the
  // boundary, not to the part's data, and the final boundary ends in two more dashes.
  EXPECT_EQ(r->body,
            "--" + b +
                "\r\nContent-Range: bytes 0-0/10\r\nContent-Type: audio/mpeg\r\n\r\n0\r\n--" + b +
                "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: audio/mpeg\r\n\r\n56\r\n--" + b +
                "--\r\n");
  EXPECT_EQ(r->header("content-length"), std::to_string(r->body.size()));
  // The ranges stand in the parts; one in the head would describe a single-range reply.
  EXPECT_FALSE(r->hasHeader("content-range"));
}

TEST_F(Media, AudioConditions) {
  const std::string at = http::formatHttpDate(kModified);
  const std::string before = http::formatHttpDate(kModified - 1);
  const std::string after = http::formatHttpDate(kModified + 1);
  // The combined cases fix the order of the checks. If-None-Match is decided before Range, and its
  // presence switches If-Modified-Since off: the tag "x" does not match, so the file is sent
  // although the date alone would give 304. An If-Range that does not match drops the range and
  // sends the whole file instead of failing.
  const struct {
    const char* name;
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"modified since the same second", "If-Modified-Since: " + at + "\r\n", 304, ""},
      {"modified since, RFC 850 form", "If-Modified-Since: Tuesday, 04-May-21 03:02:01 GMT\r\n",
       304, ""},
      {"modified since, asctime form", "If-Modified-Since: Tue May  4 03:02:01 2021\r\n", 304, ""},
      {"modified since later", "If-Modified-Since: " + after + "\r\n", 304, ""},
      {"modified since earlier", "If-Modified-Since: " + before + "\r\n", 200, kTen},
      {"none match star", "If-None-Match: *\r\n", 304, ""},
      {"none match star beats a range", "If-None-Match: *\r\nRange: bytes=0-1\r\n", 304, ""},
      {"none match a tag, date not read",
       "If-None-Match: \"x\"\r\nIf-Modified-Since: " + at + "\r\n", 200, kTen},
      {"unmodified since earlier", "If-Unmodified-Since: " + before + "\r\n", 412,
       "Precondition Failed\n"},
      {"unmodified since the same second", "If-Unmodified-Since: " + at + "\r\n", 200, kTen},
      {"match star", "If-Match: *\r\n", 200, kTen},
      {"match a tag", "If-Match: \"x\"\r\n", 412, "Precondition Failed\n"},
      {"if-range with the date", "If-Range: " + at + "\r\nRange: bytes=0-1\r\n", 206, "01"},
      {"if-range with another date", "If-Range: " + before + "\r\nRange: bytes=0-1\r\n", 200, kTen},
      {"if-range with a tag", "If-Range: \"x\"\r\nRange: bytes=0-1\r\n", 200, kTen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get("audio", ref("ten.mp3"), c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // Expected with each outcome, 304 and 412 included.
    EXPECT_EQ(r->header("last-modified"), at);
    EXPECT_EQ(r->header("cache-control"), "private, no-store");
    if (c.status == 304) {
      EXPECT_FALSE(r->hasHeader("content-length"));
      EXPECT_FALSE(r->hasHeader("content-type"));
    }
  }
}

TEST_F(Media, HeadSendsTheHeadersOnly) {
  const struct {
    std::string route, file, headers;
    int status;
    std::string length;
  } cases[] = {
      {"audio", "ten.mp3", "", 200, "10"},
      {"audio", "ten.mp3", "Range: bytes=0-1\r\n", 206, "2"},
      {"art", "jpeg.mp3", "", 200, "1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.headers);
    // A connection of its own instead of get(), because the second request has to travel on the
    // same one.
    RawConnection conn;
    conn.send(request("HEAD", "/" + c.route + "/" + ref(c.file), kOrigin,
                      "X-Quillmere-Session: " + sessionToken(account(), "media", ref(c.file)) +
                          "\r\n" + c.headers));
    // `true` stops the reader from waiting for the bytes that Content-Length announces but HEAD
    // leaves out.
    auto r = conn.read(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("content-length"), c.length);
    // Nothing follows the head: the next reply on the connection starts right away.
    conn.send(request("GET", "/health", kOrigin));
    // Stray body bytes would stand in front of this reply's status line and spoil it.
    auto next = conn.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
}

// The three files hold the same ten digits, so the differing types can only come from their names.
TEST_F(Media, ContentTypeFollowsTheFormat) {
  const struct {
    const char* file;
    const char* type;
  } cases[] = {
      {"ten.mp3", "audio/mpeg"}, {"voice.opus", "audio/ogg"}, {"lossless.alac", "audio/mp4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = get("audio", ref(c.file));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), c.type);
    EXPECT_EQ(r->body, kTen);
  }
}

TEST_F(Media, ArtworkIsSniffedAndBounded) {
  const struct {
    const char* file;
    int status;
    const char* type;  // nullptr: refused
  } cases[] = {
      {"jpeg.mp3", 200, "image/jpeg"},    {"png-labelled-jpeg.mp3", 200, "image/png"},
      {"largest.mp3", 200, "image/jpeg"}, {"bmp.mp3", 404, nullptr},
      {"too-large.mp3", 404, nullptr},    {"no-picture.mp3", 404, nullptr},
      {"ten.mp3", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Ranges and conditions are not looked at.
    auto r = get("art", ref(c.file), "Range: bytes=0-1\r\nIf-None-Match: *\r\n");
    ASSERT_TRUE(r);
    // Either header would show here if it were obeyed: the range as a 206, the star as a 304.
    EXPECT_EQ(r->status, c.status);
    if (c.type) {
      EXPECT_EQ(r->header("content-type"), c.type);
      EXPECT_EQ(r->header("cache-control"), "private, max-age=3600");
      // Finds the picture the set-up embedded, to compare it with the bytes served.
      const Artwork* a = nullptr;
      for (const auto& each : kArtwork)
        if (std::string(each.file) == c.file) a = &each;
      ASSERT_TRUE(a && a->picture);
      // A plain comparison, so that a failure does not print up to five million bytes.
      EXPECT_TRUE(r->body == *a->picture) << "picture bytes differ";
    } else {
      // No picture, an unsupported format and an oversized picture all get the same answer.
      EXPECT_EQ(r->body, "404 page not found\n");
      EXPECT_EQ(r->header("cache-control"), "private, no-store");
    }
  }
}

TEST_F(Media, RefusalsLookTheSame) {
  const std::string good = ref("ten.mp3");
  std::string upper = good;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string unknown = std::string(64, 'a');
  // One character short, one too many, the right length with a changed text, the wrong case, and a
  // well-formed reference to no file. get() binds a token to each of them, so it is the reference
  // that is refused and not the session.
  const std::string refs[] = {good.substr(1), good + "0", good.substr(1) + "z", upper, unknown};
  for (const auto& route : {"audio", "art"}) {
    for (const auto& r : refs) {
      SCOPED_TRACE(std::string(route) + " " + r);
      auto reply = get(route, r);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 404);
      EXPECT_EQ(reply->body, "404 page not found\n");
      EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply->header("cache-control"), "private, no-store");
    }
  }
}

TEST_F(Media, TrackReplacedByALinkIsRefused) {
  const std::string r = ref("swap.mp3");
  auto before = get("audio", r);
  ASSERT_TRUE(before);
  // Shows that the reference works, so the later 404 must come from the replacement.
  ASSERT_EQ(before->status, 200);
  // The name has to be free first, since create_symlink fails on an existing one. The link leads
  // to a track that is served under its own reference, so being a link is the sole reason left to
  // refuse it.
  fs::remove(*music_ / "swap.mp3");
  fs::create_symlink(*music_ / "ten.mp3", *music_ / "swap.mp3");
  auto after = get("audio", r);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
  EXPECT_EQ(after->body, "404 page not found\n");
}

// Counts the companion's descriptors open on `path`.
int openDescriptors(pid_t pid, const fs::path& path) {
  int n = 0;
  std::error_code ec;
  // Each entry here is a link to what the descriptor has open. With `ec`, a directory that cannot
  // be opened gives an empty loop, and a descriptor closed in the meantime reads as an empty path,
  // which does not match.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (fs::read_symlink(fd.path(), ec) == path) ++n;
  return n;
}

TEST_F(Media, AbandonedStreamClosesTheFile) {
  const fs::path big = *music_ / "long.mp3";
  {
    RawConnection conn;
    // The reply is never read, so the socket buffers fill up and the companion is stuck in
    // mid-file, which keeps the descriptor open long enough to be seen.
    conn.send(request(
        "GET", "/audio/" + ref("long.mp3"), kOrigin,
        "X-Quillmere-Session: " + sessionToken(account(), "media", ref("long.mp3")) + "\r\n"));
    ASSERT_TRUE(eventually([&] { return openDescriptors(companion_->pid(), big) == 1; }));
  }  // closed after the head, long before the body's end
  EXPECT_TRUE(eventually([&] { return openDescriptors(companion_->pid(), big) == 0; }));
  // The broken connection must cost the companion that one stream and not the whole process.
  auto health = exchange(request("GET", "/health", kOrigin));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace quillmere::test
