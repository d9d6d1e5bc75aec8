// Importing uploaded music files over real HTTP: every reply of the route, hostile forms and
// names, the size limits with bodies streamed from the test, and what lands in the folder.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/config.hpp"
#include "library/file_reference.hpp"
#include "support/audio_fixtures.hpp"
#include "support/companion_process.hpp"
#include "support/paired_home.hpp"
#include "support/raw_http.hpp"
#include "util/crypto.hpp"

namespace quillmere::test {
namespace {

// Runs one paired companion process for the whole suite and uploads hand-built multipart forms to
// it over raw connections. The small string builders make a body, `headers` wraps it in an
// authenticated POST, and each test compares the exact reply text with what `entries` finds in the
// Inbox folder. The home directory, the account and the process are static and shared, while Inbox
// is emptied before each test. The test that stops Inbox being watched comes last, because the
// uploads before it depend on that folder.
constexpr const char* kOrigin = "http://127.0.0.1:8085";
// In a body each delimiter is this value with two more dashes in front, so its own four leading
// dashes appear there as six.
constexpr const char* kBoundary = "----quillmereTestBoundary7MA4YWxk";

// Takes the whole filename parameter, not just a name, so that a case can send `filename=`, the
// encoded `filename*=` or a malformed tail through the same builder.
std::string disposition(const std::string& filenameParam, const std::string& name = "file") {
  return "Content-Disposition: form-data; name=\"" + name + "\"; " + filenameParam + "\r\n";
}

// A form with one file part, its data between `head` and `tail`.
std::string head(const std::string& dispositionLine) {
  // `dispositionLine` must end with its own CRLF. Further header lines may be appended to it, as
  // the megabyte header case does. The empty line here closes the part's header, so the file data
  // starts at the very next byte.
  return std::string("--") + kBoundary + "\r\n" + dispositionLine +
         "Content-Type: audio/mpeg\r\n\r\n";
}
std::string tail() {
  // The leading CRLF belongs to the delimiter and not to the file: data "d" followed by this tail
  // is a file of one byte.
  return std::string("\r\n--") + kBoundary + "--\r\n";
}
std::string form(const std::string& filename, const std::string& data) {
  // The name goes between the quotes unescaped, so backslashes and bytes that are not UTF-8 reach
  // the companion just as the case wrote them.
  return head(disposition("filename=\"" + filename + "\"")) + data + tail();
}

// Lists the names directly inside `dir`, hidden files and links included, so a leftover temporary
// file counts as an entry too.
std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

// The members are public because `streamUpload`, a free function, calls `Import::headers`.
class Import : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    home_ = std::make_unique<TempDir>();
    std::filesystem::create_directories(*home_ / "music" / "Inbox");
    std::filesystem::create_directories(*home_ / "music" / "Gone");
    std::filesystem::create_directories(*home_ / "music" / "Swapped");
    // `canonical` needs an existing path, so the folders are created first. The seeded folders and
    // the references made later all start from this one resolved path, so that their strings
    // agree.
    music_ = std::filesystem::canonical(*home_ / "music");
    // All three folders are seeded while they are still real directories. Two of them are changed
    // only afterwards, and the process starts last, so it meets folders that no longer match what
    // was chosen.
    seedPairedHome(
        *home_, account_,
        {(music_ / "Inbox").string(), (music_ / "Gone").string(), (music_ / "Swapped").string()});
    std::filesystem::remove(music_ / "Gone");
    // A watched folder replaced by a link after it was chosen: here, into another one.
    std::filesystem::remove(music_ / "Swapped");
    // The link leads to Inbox on purpose: an upload that followed it would leave a file there, and
    // the empty-folder check in `RefusedRequests` would fail.
    std::filesystem::create_directory_symlink(music_ / "Inbox", music_ / "Swapped");
    companion_ = std::make_unique<CompanionProcess>(*home_);
    ASSERT_TRUE(companion_->waitListening()) << companion_->stderrText();
  }
  static void TearDownTestSuite() {
    // The process goes before the directory it was started on.
    companion_.reset();
    home_.reset();
  }
  void SetUp() override {
    // `entries` returns a finished set, so removing files does not disturb a running directory
    // iteration. `remove_all` deletes a link itself and not its target.
    for (const auto& name : entries(inbox())) std::filesystem::remove_all(inbox() / name);
  }

  static std::filesystem::path inbox() { return music_ / "Inbox"; }
  // Joins the path as text without looking at the disk, so it also works for the folder that has
  // been removed.
  static std::string folderRef(const std::string& folder = "Inbox") {
    return folderReference(account_.DeviceID, (music_ / folder).string());
  }
  // `length` is only declared, never compared with what is sent, which lets tests announce a huge
  // body or stop halfway. `query` carries its own "?" or is empty. The result ends with the empty
  // line, so a body can be appended directly.
  static std::string headers(
      const std::string& query, std::uint64_t length,
      const std::string& contentType = std::string("multipart/form-data; boundary=") + kBoundary) {
    return request("POST", "/files/import" + query, kOrigin,
                   "X-Quillmere-Session: " + sessionToken(account_, "library") +
                       "\r\nContent-Type: " + contentType +
                       "\r\nContent-Length: " + std::to_string(length) + "\r\n");
  }
  static std::optional<RawReply> post(
      const std::string& body, const std::string& query = "?folder=" + folderRef(),
      const std::string& contentType = std::string("multipart/form-data; boundary=") + kBoundary) {
    return exchange(headers(query, body.size(), contentType) + body);
  }
  // Builds the whole expected reply, field order and final newline included. `filename` is
  // inserted without JSON escaping, so it must not contain a quote, a backslash or a control
  // character.
  static std::string success(const std::string& filename, bool alreadyPresent) {
    return "{\"fileRef\":\"" + fileReference(account_.DeviceID, (inbox() / filename).string()) +
           "\",\"filename\":\"" + filename + "\",\"folderRef\":\"" + folderRef() +
           "\",\"deviceId\":\"" + account_.DeviceID +
           "\",\"alreadyPresent\":" + (alreadyPresent ? "true" : "false") + ",\"queued\":true}\n";
  }

  static inline std::unique_ptr<TempDir> home_;
  static inline std::filesystem::path music_;
  static inline PairedAccount account_;
  static inline std::unique_ptr<CompanionProcess> companion_;
};

TEST_F(Import, RefusedRequests) {
  const std::string fileName = "Song.mp3";
  // 237 + 4 = 241 bytes, one more than the longest name that `AcceptedNamesAndContent` stores.
  const std::string name241 = std::string(237, 'n') + ".mp3";
  const std::string delimiter = std::string("--") + kBoundary + "\r\n";
  // One file part and 9999 small ones make 10,000. Each part ends with the CRLF that the next
  // delimiter needs, so the closing line below is written out instead of calling `tail`, which
  // would add a second CRLF.
  std::string tenThousand = head(disposition("filename=\"Song.mp3\"")) + "data\r\n";
  for (int i = 0; i < 9999; ++i)
    tenThousand += delimiter + "Content-Disposition: form-data; name=\"p\"\r\n\r\nx\r\n";
  tenThousand += std::string("--") + kBoundary + "--\r\n";
  // The second part has no Content-Type, so the "\r\n" before "b" is the empty line that ends its
  // header.
  const std::string twoParts = head(disposition("filename=\"a.mp3\"")) + "a\r\n" + delimiter +
                               disposition("filename=\"b.mp3\"") + "\r\nb" + tail();
  struct Case {
    const char* name;
    std::string body;
    std::string query;
    std::string contentType;
    int status;
    std::string message;
  };
  const std::string mp = std::string("multipart/form-data; boundary=") + kBoundary;
  const std::string ok = "?folder=" + folderRef();
  // Two endings look alike but differ. "data cut off" stops inside the file data and gets 413,
  // whereas "delimiter without closing" has ended the data but lacks the final two dashes, and
  // gets 400 as if another part were coming. An empty file gets the same 413 as an unfinished one.
  const Case cases[] = {
      {"no folder", form(fileName, "d"), "", mp, 400, "Choose one of your watched music folders."},
      {"unknown folder", form(fileName, "d"), "?folder=abc", mp, 400,
       "Choose one of your watched music folders."},
      {"not multipart", "d", ok, "audio/mpeg", 400, "Choose a music file."},
      {"no boundary", form(fileName, "d"), ok, "multipart/form-data", 400, "Choose a music file."},
      {"no boundary in the body", "just bytes\r\n", ok, mp, 400, "Choose one music file."},
      {"closing boundary only", std::string("--") + kBoundary + "--\r\n", ok, mp, 400,
       "Choose one music file."},
      {"first part not named file",
       head(disposition("filename=\"a.mp3\"", "upload")) + "d" + tail(), ok, mp, 400,
       "Choose one music file."},
      {"megabyte header line",
       head(disposition("filename=\"a.mp3\"") + "X-Pad: " + std::string(1 << 20, 'p') + "\r\n") +
           "d" + tail(),
       ok, mp, 400, "Choose one music file."},
      {"path in name", form("../x.mp3", "d"), ok, mp, 400,
       "Choose a supported audio file with a simple filename."},
      {"hidden name", form(".hidden.mp3", "d"), ok, mp, 400,
       "Choose a supported audio file with a simple filename."},
      {"not audio", form("notes.txt", "d"), ok, mp, 400,
       "Choose a supported audio file with a simple filename."},
      {"backslash", form("a\\b.mp3", "d"), ok, mp, 400,
       "Choose a supported audio file with a simple filename."},
      {"no extension", form("Song", "d"), ok, mp, 400,
       "Choose a supported audio file with a simple filename."},
      {"241 bytes", form(name241, "d"), ok, mp, 400,
       "Choose a supported audio file with a simple filename."},
      {"NUL through RFC 2231", head(disposition("filename*=UTF-8''a%00b.mp3")) + "d" + tail(), ok,
       mp, 400, "Choose a supported audio file with a simple filename."},
      {"no file name", head("Content-Disposition: form-data; name=\"file\"\r\n") + "d" + tail(), ok,
       mp, 400, "Choose a supported audio file with a simple filename."},
      {"unparsable disposition", head(disposition("filename=\"a.mp3\"; =x")) + "d" + tail(), ok, mp,
       400, "Choose one music file."},
      {"empty file", form(fileName, ""), ok, mp, 413,
       "The upload did not finish. Choose a file smaller than 256 MB."},
      {"data cut off", head(disposition("filename=\"Song.mp3\"")) + "partial data", ok, mp, 413,
       "The upload did not finish. Choose a file smaller than 256 MB."},
      {"two parts", twoParts, ok, mp, 400, "Choose one music file at a time."},
      {"delimiter without closing",
       head(disposition("filename=\"Song.mp3\"")) + "d\r\n--" + kBoundary, ok, mp, 400,
       "Choose one music file at a time."},
      {"ten thousand parts", tenThousand, ok, mp, 400, "Choose one music file at a time."},
      {"folder not reachable", form(fileName, "d"), "?folder=" + folderRef("Gone"), mp, 409,
       "That music folder is not reachable."},
      {"folder swapped for a link", form(fileName, "d"), "?folder=" + folderRef("Swapped"), mp, 409,
       "That music folder is not reachable."},
      // Names that are not UTF-8 could not be reported as they are stored.
      {"name not UTF-8", form("\xFF\xFE.mp3", "d"), ok, mp, 400,
       "Choose a supported audio file with a simple filename."},
      {"RFC 2231 name not UTF-8", head(disposition("filename*=UTF-8''%E9t%E9.mp3")) + "d" + tail(),
       ok, mp, 400, "Choose a supported audio file with a simple filename."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.body, c.query, c.contentType);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.message + "\n");
    EXPECT_TRUE(entries(inbox()).empty());  // nothing written, no temporary file left
    // "../x.mp3" joined to Inbox would land here, one level above the folder that the previous
    // check looks at.
    EXPECT_FALSE(std::filesystem::exists(music_ / "x.mp3"));
  }
}

// A request that declares a body larger than the route takes is answered by the first check
// that fails, the head's before the size: only a head that passes them all gets 413. The body
// itself is never sent.
TEST_F(Import, TheHeadIsCheckedBeforeTheDeclaredSize) {
  // More than the 268,435,456 bytes of file data that `SizeLimits` shows to be accepted.
  const std::uint64_t declared = 300'000'000;
  const std::string mp = std::string("multipart/form-data; boundary=") + kBoundary;
  // Apart from the declared size, each refused head has a single fault, so the status tells which
  // check answered first.
  const struct {
    const char* name;
    std::string head;
    int status;
    std::string message;
  } cases[] = {
      {"no session",
       request("POST", "/files/import?folder=" + folderRef(), kOrigin,
               "Content-Type: " + mp + "\r\nContent-Length: " + std::to_string(declared) + "\r\n"),
       401, "Connect this computer to your account again."},
      {"unknown folder", headers("?folder=abc", declared), 400,
       "Choose one of your watched music folders."},
      {"not a form", headers("?folder=" + folderRef(), declared, "audio/mpeg"), 400,
       "Choose a music file."},
      {"the head passes", headers("?folder=" + folderRef(), declared), 413,
       "The upload did not finish. Choose a file smaller than 256 MB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the head goes out, so a companion that waited for the body before answering would give
    // no reply here.
    auto r = exchange(c.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.message + "\n");
    EXPECT_TRUE(entries(inbox()).empty());
  }
}

TEST_F(Import, AcceptedNamesAndContent) {
  // 235 + 5 = 240 bytes, the longest name accepted; the limit counts the extension.
  const std::string name240 = std::string(235, 'n') + ".flac";
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the "3"
  // would be read as part of `\xAE`.
  const std::string rtl =
      "\xE2\x80\xAE"
      "3pm.exe.mp3";
  struct Case {
    const char* name;
    std::string disposition;
    std::string data;
    std::string stored;
  };
  // In "boundary inside the data" the delimiter text is followed by "X" and then by "-y", neither
  // a line end nor two dashes, so both must be kept as file content. The RFC 2231 name is expected
  // with its percent escapes decoded, so "%3A%20" is stored as a colon and a space.
  const Case cases[] = {
      {"plain", disposition("filename=\"Song.mp3\""), "tone", "Song.mp3"},
      {"extension case kept", disposition("filename=\"Loud.MP3\""), "tone", "Loud.MP3"},
      {"240 bytes", disposition("filename=\"" + name240 + "\""), "tone", name240},
      {"RFC 2231 UTF-8", disposition("filename*=UTF-8''%C3%89t%C3%A9%3A%20live.ogg"), "tone",
       "\xC3\x89t\xC3\xA9: live.ogg"},
      {"right-to-left mark", disposition("filename=\"" + rtl + "\""), "tone", rtl},
      {"boundary inside the data", disposition("filename=\"b.wav\""),
       std::string("x\r\n--") + kBoundary + "X\r\n--" + kBoundary + "-y", "b.wav"},
      {"every byte value", disposition("filename=\"bytes.aac\""), samplePicture(), "bytes.aac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(head(c.disposition) + c.data + tail());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, success(c.stored, false));
    EXPECT_EQ(readBytes(inbox() / c.stored), c.data);
    // An exact comparison: a single group or other permission bit makes it fail.
    EXPECT_EQ(std::filesystem::status(inbox() / c.stored).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // The stored names are all different, so equal counts mean that no file replaced another and no
  // temporary file stayed behind.
  EXPECT_EQ(entries(inbox()).size(), std::size(cases));
}

// The steps build on each other: each upload meets the files that the earlier ones left in Inbox.
TEST_F(Import, NamesTakenAndDuplicates) {
  auto r = post(form("Song.mp3", "first"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, success("Song.mp3", false));

  r = post(form("Song.mp3", "first"));  // the same bytes again
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, success("Song.mp3", true));

  // "first" and "other" are both five bytes long, so a comparison by size alone would wrongly
  // report a duplicate.
  r = post(form("Song.mp3", "other"));  // same size, other bytes
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, success("Song (2).mp3", false));

  // The duplicate search goes on through the numbered names: `Song.mp3` differs, but "Song
  // (2).mp3" holds these bytes and is the name reported.
  r = post(form("Song.mp3", "other"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, success("Song (2).mp3", true));

  // The link's target holds exactly the bytes uploaded next, so following it would show as
  // `alreadyPresent` true.
  std::filesystem::create_symlink(inbox() / "Song.mp3", inbox() / "Link.mp3");
  r = post(form("Link.mp3", "first"));  // a link is neither followed nor replaced
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, success("Link (2).mp3", false));
  EXPECT_TRUE(std::filesystem::is_symlink(inbox() / "Link.mp3"));

  // The plain name and the numbers 2 to 100 occupy 100 names. Their content "x" differs from the
  // upload, so none of them can be answered as a duplicate.
  writeBytes(inbox() / "Full.mp3", "x");
  for (int k = 2; k <= 100; ++k)
    writeBytes(inbox() / ("Full (" + std::to_string(k) + ").mp3"), "x");
  r = post(form("Full.mp3", "new content"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "Could not save the music file. Try another watched folder.\n");
  // Four entries from the steps above (two Song, two Link) and the hundred Full files: the refused
  // upload added nothing.
  EXPECT_EQ(entries(inbox()).size(), 4u + 100u);
}

// Sends a form whose file holds `size` bytes made on the fly, never held whole; returns the
// reply and the digest of what was sent.
std::optional<RawReply> streamUpload(RawConnection& c, const std::string& query, std::uint64_t size,
                                     crypto::Digest* digest = nullptr) {
  const std::string prefix = head(disposition("filename=\"Big.flac\""));
  const std::string suffix = tail();
  // The declared length covers the form's framing as well as the file, so it is larger than
  // `size`.
  c.send(Import::headers(query, prefix.size() + size + suffix.size()) + prefix);
  std::string chunk(1 << 20, '\0');
  // The first term repeats every 256 bytes, and the second adds one for each 4096-byte block: byte
  // 0 is 0 and byte 4096 is 1. Neighbouring blocks therefore differ.
  for (std::size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  crypto::Sha256 hash;
  for (std::uint64_t sent = 0; sent < size;) {
    // The last piece may be short: 268,435,457 bytes go out as 256 full chunks and a single byte.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - sent));
    std::string_view piece(chunk.data(), n);
    c.send(std::string(piece));
    if (digest) hash.update(piece);
    sent += n;
  }
  c.send(suffix);
  if (digest) *digest = hash.finish();
  return c.read(false, std::chrono::seconds(120));
}

TEST_F(Import, SizeLimits) {
  {
    RawConnection c;
    crypto::Digest sent{};
    // Exactly 256 * 1024 * 1024 bytes of file data. The request body is longer than that because
    // of the framing and is still accepted, so the limit applies to the file itself.
    auto r = streamUpload(c, "?folder=" + folderRef(), 268'435'456, &sent);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, success("Big.flac", false));
    EXPECT_EQ(std::filesystem::file_size(inbox() / "Big.flac"), 268'435'456u);
  }
  // Cleared so that the final check sees only what the refused upload may have left.
  std::filesystem::remove(inbox() / "Big.flac");
  {
    RawConnection c;
    // One byte over the limit.
    auto r = streamUpload(c, "?folder=" + folderRef(), 268'435'457);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "The upload did not finish. Choose a file smaller than 256 MB.\n");
  }
  EXPECT_TRUE(entries(inbox()).empty());
}

TEST_F(Import, ClientGoneMidUpload) {
  {
    RawConnection c;
    const std::string prefix = head(disposition("filename=\"Song.mp3\""));
    c.send(headers("?folder=" + folderRef(), 10 << 20) + prefix + std::string(1 << 20, 'a'));
    // Waits until the unfinished upload is visible in the folder. Closing earlier could end the
    // request before anything was written, and the cleanup check below would then prove nothing.
    ASSERT_TRUE(eventually([] { return !entries(inbox()).empty(); }, std::chrono::seconds(20)));
  }  // closed with 9 MiB still to come
  // Polled, because the companion notices the closed connection in its own time.
  EXPECT_TRUE(eventually([] { return entries(inbox()).empty(); }, std::chrono::seconds(20)));
  auto r = post(form("Song.mp3", "after"));
  ASSERT_TRUE(r);
  // The plain name and `alreadyPresent` false show that the broken upload kept no claim on the
  // name.
  EXPECT_EQ(r->body, success("Song.mp3", false));
}

TEST_F(Import, FolderRemovedDuringUpload) {
  RawConnection c;
  const std::string prefix = head(disposition("filename=\"Song.mp3\""));
  const std::string data(1 << 20, 'a');
  // Declares both halves of the data but sends only the first, which keeps the upload open while
  // the folder is removed.
  c.send(headers("?folder=" + folderRef(), prefix.size() + 2 * data.size() + tail().size()) +
         prefix + data);
  ASSERT_TRUE(eventually([] { return !entries(inbox()).empty(); }, std::chrono::seconds(20)));
  // Goes over a separate connection, since the first is still in the middle of its body. Inbox was
  // seeded first, hence index 0.
  auto removed = exchange(request(
      "DELETE", "/folders/0", kOrigin,
      "X-Quillmere-Session: " + sessionToken(account_, "library") + "\r\nContent-Length: 0\r\n"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200);
  // Completes the form correctly, so the refusal comes from the removed folder and not from an
  // unfinished upload.
  c.send(data + tail());
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "That folder is no longer watched. Choose another folder.\n");
  EXPECT_TRUE(entries(inbox()).empty());
}

}  // namespace
}  // namespace quillmere::test
