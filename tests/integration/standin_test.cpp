// The stand-in service over real HTTP: the contracts of the five companion endpoints, the
// helper endpoints that play the web app, and scripted replies.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "account/session.hpp"
#include "core/server.hpp"
#include "platform/child_process.hpp"
#include "support/standin_process.hpp"
#include "util/crypto.hpp"
#include "util/file_write.hpp"

namespace quillmere::test {
namespace {

using simdjson::dom::element;

constexpr const char* kHeartbeat =
    R"({"architecture":"amd64","platform":"linux","task":{"phase":"ready","message":"Your music is up to date"},"version":"0.3.5"})";

// A parsed JSON reply; throws (failing the test) when the body is not JSON.
struct Json {
  explicit Json(const std::string& text) : root(parser.parse(text)) {}
  // The parser owns the document that root and the string views read from it point into. It is
  // declared first so that it is constructed before root is filled. Text taken from a temporary
  // Json must be copied into a std::string within the same expression, as issueCode does.
  simdjson::dom::parser parser;
  element root;
  element operator[](std::string_view key) const { return root[key]; }
};

// Returns a copy because the view into the parsed reply dies with j. A body without a text "error"
// throws, which fails the test.
std::string errorOf(const RawReply& r) {
  Json j(r.body);
  return std::string(std::string_view(j["error"]));
}

// What pair learns from a claim. After a failed claim only deviceId is set; the account stays 0
// and the two secrets stay empty.
struct Device {
  std::int64_t accountId = 0;
  std::string deviceId;
  std::string token;
  std::string browserSecret;
};

class Standin : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The tests depend on both options: without
  // -scripted the /standin/script endpoint answers 404, and the poll tables below are written for
  // -matching-polls 2.
  static void SetUpTestSuite() {
    standin_ = new StandinProcess({"-scripted", "-matching-polls", "2"});
    ASSERT_TRUE(standin_->running());
  }
  static void TearDownTestSuite() { delete standin_; }

  const StandinProcess& s() const { return *standin_; }

  std::string issueCode(std::int64_t accountId = 0) const {
    auto r = s().post("/standin/codes",
                      accountId ? R"({"accountId":)" + std::to_string(accountId) + "}" : "");
    EXPECT_TRUE(r && r->status == 200);
    return r ? std::string(std::string_view(Json(r->body)["code"])) : "";
  }

  // A freshly paired computer with a device ID of its own.
  Device pair(std::int64_t accountId = 0) {
    Device d;
    // The ID is unique only within one test. googletest builds a new fixture object for each test,
    // so the counter restarts and "device-1" comes back under another account; a lookup across the
    // whole process therefore has to go by token.
    d.deviceId = "device-" + std::to_string(++devices_);
    auto r = s().post("/companion/claim", R"({"code":")" + issueCode(accountId) +
                                              R"(","deviceId":")" + d.deviceId + R"("})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
    // The expectation above only records a failure, so this return keeps an error body from being
    // parsed as a successful claim.
    if (!r || r->status != 200) return d;
    Json j(r->body);
    d.accountId = std::int64_t(j["accountId"]);
    d.token = std::string(std::string_view(j["token"]));
    d.browserSecret = std::string(std::string_view(j["browserSecret"]));
    return d;
  }

  // For calls where only the status matters. No reply gives 0, which equals no HTTP status, so a
  // dropped connection fails the comparison instead of crashing on an empty result.
  int status(const std::string& path, const std::string& body, const std::string& token) const {
    auto r = s().post(path, body, token);
    return r ? r->status : 0;
  }

  // Uploads `files` (JSON records) as one scan in batches of at most 500.
  void upload(const Device& d, const std::string& scanId, const std::vector<std::string>& files) {
    // The ID goes into all three kinds of request, which must come in the order begin, batches,
    // complete. A failed ASSERT leaves only this helper, so the calling test goes on with an
    // incomplete upload.
    const std::string id = R"("scanId":")" + scanId + R"(")";
    ASSERT_EQ(status("/companion/scan",
                     R"({"action":"begin",)" + id + R"(,"total":)" + std::to_string(files.size()) +
                         R"(,"folderCount":1,"issues":0})",
                     d.token),
              200);
    // With 1201 files the batches cover 0 to 499, 500 to 999 and 1000 to 1200; the inner bound
    // cuts the last one short. An empty list sends no batch at all, just begin and complete.
    for (std::size_t i = 0; i < files.size(); i += 500) {
      std::string batch;
      for (std::size_t k = i; k < std::min(files.size(), i + 500); ++k)
        batch += (batch.empty() ? "" : ",") + files[k];
      ASSERT_EQ(status("/companion/scan",
                       R"({"action":"batch",)" + id + R"(,"files":[)" + batch + "]}", d.token),
                200);
    }
    ASSERT_EQ(status("/companion/scan", R"({"action":"complete",)" + id + "}", d.token), 200);
  }

  // Static because the suite's set-up and tear-down are static and every test's fixture object has
  // to reach the same process.
  static inline StandinProcess* standin_ = nullptr;
  int devices_ = 0;
};

// Builds one file record of a batch. The arguments go in unescaped, so they must hold no quotes or
// backslashes. Which of them are empty steers the matching: in the tests below a song with artist
// and album ends as matched, one without an album as partial, and one without an artist or album
// as needs_review.
std::string track(const std::string& ref, const std::string& title, const std::string& artist,
                  const std::string& album) {
  return R"({"ref":")" + ref + R"(","title":")" + title + R"(","artist":")" + artist +
         R"(","album":")" + album +
         R"(","year":0,"metadataSource":"tags","hasArtwork":false,"format":"mp3","sizeBytes":1,"available":true})";
}

TEST(StandinProgram, AnnouncesItsPortAndKeepsScriptingOff) {
  StandinProcess plain;
  ASSERT_TRUE(plain.running());
  EXPECT_NE(plain.port(), 0);
  // The request is well formed and is accepted by the suite's process, so the 404 comes from the
  // missing -scripted option alone.
  auto r = plain.post("/standin/script", R"({"path":"/companion/heartbeat","status":500})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST(StandinProgram, RefusesAnUnknownOption) {
  auto child = ChildProcess::spawnCapturingOutput({StandinProcess::binary(), "-bogus"});
  ASSERT_TRUE(child);
  auto status = child->waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(status);
  // The exit code is defined only for a process that exited by itself, so death by a signal has to
  // be ruled out before it is read.
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
}

TEST_F(Standin, ClaimPairsOnceWithAnIssuedCode) {
  auto issued = s().post("/standin/codes", R"({"accountId":4242})");
  ASSERT_TRUE(issued && issued->status == 200);
  std::string code(std::string_view(Json(issued->body)["code"]));
  EXPECT_EQ(code.size(), 64u);

  const std::string body = R"({"code":")" + code + R"(","deviceId":"mac-1"})";
  auto first = s().post("/companion/claim", body);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(first->header("content-type"), "application/json; charset=utf-8");
  Json j(first->body);
  EXPECT_EQ(std::int64_t(j["accountId"]), 4242);
  EXPECT_EQ(std::string_view(j["token"]).size(), 64u);
  EXPECT_EQ(std::string_view(j["browserSecret"]).size(), 64u);
  // Both secrets have 64 characters, so the length checks alone would also pass if one value were
  // handed out twice.
  EXPECT_NE(std::string_view(j["token"]), std::string_view(j["browserSecret"]));

  // The identical request is sent again, so only the state of the code has changed. A used code is
  // told apart from an unknown one: 410 here, 404 in ClaimRefusals.
  auto again = s().post("/companion/claim", body);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 410);
  EXPECT_EQ(errorOf(*again),
            "This pairing code has already been used. Get a new one from Quillmere.");
}

TEST_F(Standin, ClaimRefusals) {
  // One live code is shared by the rows that are refused for another reason, such as a missing
  // device ID or a body that is not JSON. The claim after the loop needs it still unused.
  const std::string code = issueCode();
  // An absent code is answered like an unknown one, with 404, while a code of the wrong type makes
  // the whole request invalid, with 400.
  const struct {
    const char* name;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"unknown code", R"({"code":")" + std::string(64, 'a') + R"(","deviceId":"d"})", 404,
       "This pairing code is not valid. Get a new one from Quillmere."},
      {"no code", R"({"deviceId":"d"})", 404,
       "This pairing code is not valid. Get a new one from Quillmere."},
      {"no device ID", R"({"code":")" + code + R"("})", 400, "Invalid pairing request."},
      {"code not text", R"({"code":5,"deviceId":"d"})", 400, "Invalid pairing request."},
      {"not JSON", "code=" + code, 400, "Invalid pairing request."},
      {"not an object", "[]", 400, "Invalid pairing request."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s().post("/companion/claim", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(errorOf(*r), c.error);
  }
  // None of the refusals used the code up.
  auto r = s().post("/companion/claim", R"({"code":")" + code + R"(","deviceId":"d"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(Standin, EndpointsBehindTheTokenRefuseOtherTokens) {
  Device d = pair();
  const std::string paths[] = {"/companion/disconnect", "/companion/scan", "/companion/matching",
                               "/companion/heartbeat"};
  // The last two rows carry a token that is valid, so only the form of the header can be what gets
  // them refused.
  const struct {
    const char* name;
    std::string headers;
  } callers[] = {
      {"no authorization", ""},
      {"unknown token", "Authorization: Bearer " + std::string(64, 'f') + "\r\n"},
      {"token without scheme", "Authorization: " + d.token + "\r\n"},
      {"other scheme", "Authorization: Basic " + d.token + "\r\n"},
  };
  for (const auto& path : paths) {
    for (const auto& c : callers) {
      SCOPED_TRACE(path + " / " + c.name);
      // Uses send rather than post because the Authorization line has to be written out by hand;
      // each header line must bring its own line end. The heartbeat body also goes to the scan and
      // matching paths, where it lacks a scan ID, so the 401 shows that the token is checked
      // before the body.
      auto r = s().send("POST", path, "Content-Type: application/json\r\n" + c.headers, kHeartbeat);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401);
      EXPECT_EQ(errorOf(*r), "This computer is no longer connected to your account.");
    }
  }
  // Shows that the token used in the malformed headers was good all along.
  EXPECT_EQ(status("/companion/heartbeat", kHeartbeat, d.token), 200);
}

TEST_F(Standin, ScanUploadChecksItsPhases) {
  Device d = pair();
  auto scanBody = [](const std::string& rest) { return R"({"scanId":"s1",)" + rest + "}"; };
  const std::string one = track("r1", "T", "A", "B"), two = track("r2", "T2", "A", "B");
  // The steps act on one scan and build on each other, so their order matters. The begin announces
  // 2 files. The batch of 3 is refused as a whole: after the next batch of one file the early
  // complete counts "1 of 2", so nothing of the refused batch was kept. A refused complete leaves
  // the upload open for the second batch.
  const struct {
    const char* name;
    std::string body;
    int status;
    const char* error;  // nullptr: not checked
  } steps[] = {
      {"batch before begin", scanBody(R"("action":"batch","files":[)" + one + "]"), 409,
       "This scan's upload has not begun."},
      {"complete before begin", scanBody(R"("action":"complete")"), 409,
       "This scan's upload has not begun."},
      {"unknown action", scanBody(R"("action":"start")"), 400, "Unknown scan action."},
      {"no scan ID", R"({"action":"begin","total":1,"folderCount":1,"issues":0})", 400,
       "A scan needs an ID."},
      {"begin without total", scanBody(R"("action":"begin","folderCount":1,"issues":0)"), 400,
       "Invalid scan summary."},
      {"begin with a negative count",
       scanBody(R"("action":"begin","total":-1,"folderCount":1,"issues":0)"), 400,
       "Invalid scan summary."},
      {"begin", scanBody(R"("action":"begin","total":2,"folderCount":1,"issues":3)"), 200, nullptr},
      {"batch without files", scanBody(R"("action":"batch")"), 400,
       "A batch needs a list of files."},
      {"record without reference", scanBody(R"("action":"batch","files":[{"title":"x"}])"), 400,
       "Every file of a batch needs a reference."},
      {"more files than announced",
       scanBody(R"("action":"batch","files":[)" + one + "," + two + "," + one + "]"), 400,
       "This scan sent more files than it announced."},
      {"first batch", scanBody(R"("action":"batch","files":[)" + one + "]"), 200, nullptr},
      {"complete too early", scanBody(R"("action":"complete")"), 400,
       "This scan is incomplete: 1 of 2 files arrived."},
      {"second batch", scanBody(R"("action":"batch","files":[)" + two + "]"), 200, nullptr},
      {"complete", scanBody(R"("action":"complete")"), 200, nullptr},
      {"batch after complete", scanBody(R"("action":"batch","files":[)" + one + "]"), 409,
       "This scan's upload has not begun."},
      {"complete twice", scanBody(R"("action":"complete")"), 409,
       "This scan's upload has not begun."},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto r = s().post("/companion/scan", step.body, d.token);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, step.status) << r->body;
    if (step.error) {
      EXPECT_EQ(errorOf(*r), step.error);
    }
  }

  // The listing holds the accepted files in the order they arrived, r1 and then r2. The size is
  // asserted first because the lines below index into it.
  auto files = s().get("/standin/scans/s1/files");
  ASSERT_TRUE(files && files->status == 200);
  Json list(files->body);
  ASSERT_EQ(simdjson::dom::array(list.root).size(), 2u);
  EXPECT_EQ(std::string_view(list.root.at(0)["ref"]), "r1");
  EXPECT_EQ(std::string_view(list.root.at(1)["format"]), "mp3");
}

TEST_F(Standin, BeginAgainStartsTheUploadOver) {
  Device d = pair();
  const std::string begin =
      R"({"action":"begin","scanId":"again","total":1,"folderCount":1,"issues":0})";
  ASSERT_EQ(status("/companion/scan", begin, d.token), 200);
  ASSERT_EQ(
      status("/companion/scan",
             R"({"action":"batch","scanId":"again","files":[)" + track("x", "", "", "") + "]}",
             d.token),
      200);
  // The same begin a second time forgets the file already received, so complete finds 0 of 1
  // rather than a finished scan.
  ASSERT_EQ(status("/companion/scan", begin, d.token), 200);
  auto r = s().post("/companion/scan", R"({"action":"complete","scanId":"again"})", d.token);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(errorOf(*r), "This scan is incomplete: 0 of 1 files arrived.");
}

TEST_F(Standin, MatchingResolvesSongsOverPolls) {
  Device d = pair();
  // The three songs differ in how many tags they carry, which gives one song for each final state
  // in the table below.
  upload(d, "m1",
         {track("m-a", "Song A", "Artist", "Album"), track("m-b", "Song B", "Artist", ""),
          track("m-c", "Song C", "", "")});
  const std::string ask = R"({"scanId":"m1"})";

  struct Poll {
    std::int64_t pending;
    std::vector<std::string> states;
  };
  // One row for each request. The first poll still finds all three songs pending, the second
  // resolves one and the third the remaining two. The fourth repeats the third, since a finished
  // matching no longer changes.
  const Poll polls[] = {
      {3, {"pending", "pending", "pending"}},
      {2, {"matched", "pending", "pending"}},
      {0, {"matched", "partial", "needs_review"}},
      {0, {"matched", "partial", "needs_review"}},
  };
  for (std::size_t i = 0; i < std::size(polls); ++i) {
    SCOPED_TRACE("poll " + std::to_string(i + 1));
    auto r = s().post("/companion/matching", ask, d.token);
    ASSERT_TRUE(r && r->status == 200);
    Json j(r->body);
    EXPECT_EQ(std::int64_t(j["total"]), 3);
    EXPECT_EQ(std::int64_t(j["pending"]), polls[i].pending);
    simdjson::dom::array items = j["items"];
    // The size has to hold before the loop indexes the items. Comparing by index also checks that
    // they come in upload order.
    ASSERT_EQ(items.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_EQ(std::string_view(items.at(k)["state"]), polls[i].states[k]);
  }
  auto last = s().post("/companion/matching", ask, d.token);
  Json j(last->body);
  EXPECT_EQ(std::int64_t(j["counts"]["matched"]), 1);
  EXPECT_EQ(std::int64_t(j["counts"]["partial"]), 1);
  EXPECT_EQ(std::int64_t(j["counts"]["needs_review"]), 1);
  EXPECT_EQ(std::string_view(j["items"].at(0)["title"]), "Song A");
  EXPECT_EQ(std::string_view(j["items"].at(0)["artist_name"]), "Artist");

  // A later scan of the same account counts only the songs it brings.
  upload(d, "m2",
         {track("m-a", "Song A", "Artist", "Album"), track("m-d", "Song D", "Artist", "Album")});
  auto r = s().post("/companion/matching", R"({"scanId":"m2"})", d.token);
  ASSERT_TRUE(r && r->status == 200);
  // Two files were uploaded, but m-a is already known to the account from m1, so only m-d counts.
  EXPECT_EQ(std::int64_t(Json(r->body)["total"]), 1);
}

TEST_F(Standin, SongStatesFollowTheMatchingPolls) {
  Device d = pair();
  Device other = pair();
  // Joins status and body into one string, so a single comparison covers both, down to the order
  // of the keys and the final line break.
  auto songs = [&](const Device& who) {
    auto r = s().get("/standin/songs?accountId=" + std::to_string(who.accountId));
    return r ? std::to_string(r->status) + " " + r->body : std::string("no reply");
  };
  EXPECT_EQ(songs(d), "200 {\"songs\":{}}\n");
  // Cursors count the changes of every account since the stand-in started.
  auto base = [&] {
    // Read before this test uploads anything. Earlier tests have moved the shared counter by an
    // unknown amount, so expected cursors are written as distances from this value. With a base of
    // 7, at(4) is "11".
    auto r = s().get("/standin/songs?accountId=" + std::to_string(d.accountId) + "&after=0");
    return r ? std::int64_t(Json(r->body)["cursor"]) : -1;
  }();
  auto at = [&](std::int64_t change) { return std::to_string(base + change); };
  upload(d, "s1",
         {track("s-a", "Song A", "Artist", "Album"), track("s-b", "Song B", "Artist", ""),
          track("s-c", "Song C", "", "")});
  // The index is the number of polls made so far. Entries 0 and 1 are equal because the first poll
  // resolves nothing, which is also why that poll does not move the cursor further down.
  const char* const after[] = {
      R"(200 {"songs":{"s-a":"pending","s-b":"pending","s-c":"pending"}})"
      "\n",  // no poll yet
      R"(200 {"songs":{"s-a":"pending","s-b":"pending","s-c":"pending"}})"
      "\n",
      R"(200 {"songs":{"s-a":"matched","s-b":"pending","s-c":"pending"}})"
      "\n",
      R"(200 {"songs":{"s-a":"matched","s-b":"partial","s-c":"needs_review"}})"
      "\n",
  };
  for (std::size_t poll = 0; poll < std::size(after); ++poll) {
    SCOPED_TRACE("after poll " + std::to_string(poll));
    // Entry 0 describes the list right after the upload, so no poll may be sent before it is
    // compared.
    if (poll > 0) {
      EXPECT_EQ(status("/companion/matching", R"({"scanId":"s1"})", d.token), 200);
    }
    EXPECT_EQ(songs(d), after[poll]);
  }
  // A later scan adds only the songs it brings; an open upload adds nothing.
  upload(d, "s2",
         {track("s-a", "Song A", "Artist", "Album"), track("s-d", "D", "Artist", "Album")});
  ASSERT_EQ(
      status("/companion/scan",
             R"({"action":"begin","scanId":"s3","total":1,"folderCount":1,"issues":0})", d.token),
      200);
  EXPECT_EQ(
      songs(d),
      R"(200 {"songs":{"s-a":"matched","s-b":"partial","s-c":"needs_review","s-d":"pending"}})"
      "\n");
  // The other account sees none of these songs, although both live in the same process.
  EXPECT_EQ(songs(other), "200 {\"songs\":{}}\n");

  // With a cursor: the songs whose state changed since the reply that gave it. The changes
  // since `base`: s1 completed (1), its second and third polls (2, 3), s2 completed (4).
  auto since = [&](const std::string& after) {
    auto r = s().get("/standin/songs?accountId=" + std::to_string(d.accountId) + "&after=" + after);
    return r ? std::to_string(r->status) + " " + r->body : std::string("no reply");
  };
  const std::string all = R"("s-a":"matched","s-b":"partial","s-c":"needs_review","s-d":"pending")";
  // Builds the exact expected text. The cursor argument is a distance from base and is turned into
  // the absolute number here; full tells a complete list from a list of changes.
  auto reply = [&](const std::string& songs, std::int64_t cursor, bool full) {
    return "200 {\"songs\":{" + songs + "},\"cursor\":" + at(cursor) +
           ",\"full\":" + (full ? "true" : "false") + "}\n";
  };
  // The songs changed at s-a 2, s-b and s-c 3, s-d 4. After cursor 1 all four have changed, so the
  // list equals the complete one but is still marked as changes; after 2 s-a drops out, after 3
  // only s-d is left, and after 4 nothing is.
  const struct {
    std::string after;
    std::string reply;
  } cursors[] = {
      {"0", reply(all, 4, true)},
      {at(1), reply(all, 4, false)},
      {at(2), reply(R"("s-b":"partial","s-c":"needs_review","s-d":"pending")", 4, false)},
      {at(3), reply(R"("s-d":"pending")", 4, false)},
      {at(4), reply("", 4, false)},
      {at(5), reply(all, 4, true)},  // a cursor this stand-in never gave
  };
  for (const auto& c : cursors) {
    SCOPED_TRACE("after " + c.after);
    EXPECT_EQ(since(c.after), c.reply);
  }
  // Starting s2 over drops its song: a cursor from before says nothing of drops, so the whole
  // list comes.
  ASSERT_EQ(
      status("/companion/scan",
             R"({"action":"begin","scanId":"s2","total":2,"folderCount":1,"issues":0})", d.token),
      200);
  // Dropping s-d is change 5. s-a was in s2 as well but stays, because the completed s1 still
  // holds it.
  EXPECT_EQ(since(at(4)),
            reply(R"("s-a":"matched","s-b":"partial","s-c":"needs_review")", 5, true));
  // Once the caller has the new cursor, replies go back to listing changes only.
  EXPECT_EQ(since(at(5)), reply("", 5, false));
  // Numbers must be whole: "1x" is refused rather than read as 1. An after that is present but
  // empty is refused too, while leaving it out is allowed, as the songs calls above do.
  for (const char* query : {"", "?accountId=", "?accountId=x", "?accountId=1x",
                            "?accountId=1&after=", "?accountId=1&after=x"}) {
    SCOPED_TRACE(query);
    auto r = s().get(std::string("/standin/songs") + query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(errorOf(*r), "Invalid request.");
  }
}

TEST(StandinWebApp, ServesThePagesAndFilesOfItsFolder) {
  StandinProcess standin;
  ASSERT_TRUE(standin.running());
  // The expected bytes are read from the source tree while the test runs, so editing a page does
  // not call for a change here.
  const std::filesystem::path web =
      std::filesystem::path(QUILLMERE_SOURCE_DIR) / "tools/standin/web";
  // The page paths all get the same index.html. The row with encoded slashes would lead back to
  // that existing file if it were followed, so its 404 means the path was refused, not that the
  // file was missing.
  const struct {
    const char* path;
    int status;
    const char* file;  // nullptr: refused
    const char* type;
  } cases[] = {
      {"/", 200, "index.html", "text/html; charset=utf-8"},
      {"/local", 200, "index.html", "text/html; charset=utf-8"},
      {"/home", 200, "index.html", "text/html; charset=utf-8"},
      {"/help", 200, "index.html", "text/html; charset=utf-8"},
      {"/web/app.js", 200, "app.js", "text/javascript; charset=utf-8"},
      {"/web/style.css", 200, "style.css", "text/css; charset=utf-8"},
      {"/web/missing.js", 404, nullptr, nullptr},
      {"/web/README.md", 404, nullptr, nullptr},
      {"/web/..%2fweb%2findex.html", 404, nullptr, nullptr},
      {"/web/.hidden.js", 404, nullptr, nullptr},
      {"/elsewhere", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = standin.get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.file) {
      auto bytes = readFile(web / c.file);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(r->body, *bytes);
      EXPECT_EQ(r->header("content-type"), c.type);
      EXPECT_EQ(r->header("cache-control"), "no-cache");
    } else {
      EXPECT_EQ(r->body, "404 page not found\n");
    }
  }
}

TEST_F(Standin, MatchingKnowsOnlyCompletedScansOfTheAccount) {
  Device d = pair();
  Device other = pair();
  upload(d, "mine", {track("k1", "T", "A", "B")});
  ASSERT_EQ(
      status("/companion/scan",
             R"({"action":"begin","scanId":"open","total":1,"folderCount":1,"issues":0})", d.token),
      200);
  // All three rows get the same reply, so a caller cannot tell another account's scan from one
  // that does not exist. The call after the loop shows that "mine" is there for its owner.
  const struct {
    const char* name;
    std::string scanId;
    const Device* caller;
  } cases[] = {
      {"never uploaded", "nothing", &d},
      {"upload not complete", "open", &d},
      {"another account's scan", "mine", &other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        s().post("/companion/matching", R"({"scanId":")" + c.scanId + R"("})", c.caller->token);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(errorOf(*r), "This scan is not known.");
  }
  EXPECT_EQ(status("/companion/matching", R"({"scanId":"mine"})", d.token), 200);
}

TEST_F(Standin, HeartbeatIsRecordedAndCarriesThePreference) {
  Device d = pair();
  const std::string account = std::to_string(d.accountId);
  // The rows run in order against one account, whose preference stays until it is changed. That is
  // why the last row has to send null to get back to the empty reply of the first.
  const struct {
    const char* name;
    std::string preference;  // body for /standin/preference, empty: none set
    const char* reply;
  } cases[] = {
      {"no preference", "", "{}\n"},
      {"off", R"({"accountId":)" + account + R"(,"notifications":false})",
       "{\"notifications\":false}\n"},
      {"on", R"({"accountId":)" + account + R"(,"notifications":true})",
       "{\"notifications\":true}\n"},
      {"no opinion again", R"({"accountId":)" + account + R"(,"notifications":null})", "{}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.preference.empty()) {
      ASSERT_EQ(s().post("/standin/preference", c.preference)->status, 200);
    }
    auto r = s().post("/companion/heartbeat", kHeartbeat, d.token);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.reply);
  }

  auto st = s().get("/standin/state");
  ASSERT_TRUE(st && st->status == 200);
  Json state(st->body);
  // Without this flag the test would pass if the device were absent, since the loop would then
  // check nothing.
  bool found = false;
  for (element dev : simdjson::dom::array(state["devices"])) {
    // The list also holds devices that other tests paired, so the entry is picked by its token.
    if (std::string_view(dev["token"]) != d.token) continue;
    found = true;
    // One heartbeat for each row above; pairing itself adds none. The invalid heartbeat is sent
    // only after this count was read.
    EXPECT_EQ(std::int64_t(dev["heartbeats"]), 4);
    EXPECT_EQ(std::string_view(dev["lastHeartbeat"]), kHeartbeat);
  }
  EXPECT_TRUE(found);

  // The same fields as the valid heartbeat but without the task, which is therefore required.
  auto bad = s().post("/companion/heartbeat",
                      R"({"version":"0.3.5","platform":"linux","architecture":"amd64"})", d.token);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(errorOf(*bad), "Invalid heartbeat.");
}

TEST_F(Standin, DisconnectRevokesTheToken) {
  Device d = pair();
  // A second computer on the same account, to show that a disconnect ends one token and not the
  // whole account.
  Device kept = pair(d.accountId);
  ASSERT_EQ(status("/companion/disconnect", "{}", d.token), 200);
  EXPECT_EQ(status("/companion/heartbeat", kHeartbeat, d.token), 401);
  // The first disconnect has already ended the token, so repeating it is refused like any other
  // call with a dead token.
  EXPECT_EQ(status("/companion/disconnect", "{}", d.token), 401);
  EXPECT_EQ(status("/companion/heartbeat", kHeartbeat, kept.token), 200);

  auto st = s().get("/standin/state");
  ASSERT_TRUE(st);
  std::vector<std::string> revoked;
  Json state(st->body);
  for (element t : simdjson::dom::array(state["revokedTokens"]))
    revoked.emplace_back(std::string_view(t));
  // The list covers the whole process and may hold tokens from other tests, so it is searched
  // rather than compared as a whole.
  EXPECT_NE(std::find(revoked.begin(), revoked.end(), d.token), revoked.end());
  EXPECT_EQ(std::find(revoked.begin(), revoked.end(), kept.token), revoked.end());

  // The web app's side: removing the computer from the account.
  auto r = s().post("/standin/revoke", R"({"accountId":)" + std::to_string(kept.accountId) +
                                           R"(,"deviceId":")" + kept.deviceId + R"("})");
  ASSERT_TRUE(r);
  // The count is 1 because the device ID narrows the request to this one computer of the account.
  EXPECT_EQ(r->body, "{\"revoked\":1}\n");
  EXPECT_EQ(status("/companion/heartbeat", kHeartbeat, kept.token), 401);
}

TEST_F(Standin, MintedSessionsPassTheCompanionsCheck) {
  Device d = pair();
  server companion;
  companion.account.credentials = {d.accountId, d.token, d.browserSecret};
  companion.config.DeviceID = d.deviceId;
  companion.config.RequirePairing = true;
  auto allowed = [&](const std::string& token, const std::string& path) {
    http::Request req;
    req.path = path;
    req.headers.set("X-Quillmere-Session", token);
    return sessionAllowed(companion, req);
  };
  auto mint = [&](const std::string& extra) {
    auto r =
        s().post("/standin/sessions", R"({"accountId":)" + std::to_string(d.accountId) +
                                          R"(,"deviceId":")" + d.deviceId + R"(")" + extra + "}");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "");
    return r ? std::string(std::string_view(Json(r->body)["token"])) : "";
  };

  const std::string library = mint("");
  EXPECT_TRUE(allowed(library, "/inventory"));
  EXPECT_FALSE(allowed(library, "/audio/f1"));
  // A media session is bound to one file: the token for f1 opens /audio/f1 and not /audio/f2. The
  // library session above opens the inventory but no audio.
  const std::string media = mint(R"(,"scope":"media","fileRef":"f1")");
  EXPECT_TRUE(allowed(media, "/audio/f1"));
  EXPECT_FALSE(allowed(media, "/audio/f2"));
  EXPECT_FALSE(allowed(mint(R"(,"expires":1)"), "/inventory"));

  // The payload part carries the keys in the order the web app writes them.
  auto payload = crypto::base64UrlDecode(std::string_view(library).substr(0, library.find('.')));
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->starts_with(R"({"accountId":)" + std::to_string(d.accountId) +
                                   R"(,"deviceId":")" + d.deviceId + R"(","expires":)"));
  EXPECT_TRUE(payload->ends_with(R"(,"scope":"library","fileRef":""})"));

  auto unknown = s().post("/standin/sessions", R"({"accountId":1,"deviceId":"nobody"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(Standin, ScriptedRepliesReplaceTheNextCalls) {
  Device d = pair();
  // Replies left in the queue by another test would be used up first and shift the sequence
  // expected below.
  ASSERT_EQ(s().del("/standin/script")->status, 200);
  auto before = s().get("/standin/requests");
  ASSERT_TRUE(before);
  Json beforeJson(before->body);
  simdjson::dom::array logged = beforeJson.root;
  // Remembers the last sequence number already logged, or 0 for an empty log, so that only this
  // test's requests are read back later.
  std::int64_t after = logged.size() ? std::int64_t(logged.at(logged.size() - 1)["seq"]) : 0;

  auto queue = [&](const std::string& body) { return s().post("/standin/script", body)->status; };
  // Replies are taken in the order they were queued, one for each call. This one gives an error
  // text that arrives as JSON; the next gives a raw body with its own content type.
  ASSERT_EQ(queue(R"({"path":"/companion/heartbeat","status":500,"error":"Service down"})"), 200);
  ASSERT_EQ(
      queue(
          R"({"path":"/companion/heartbeat","status":502,"body":"<html>Bad gateway</html>","contentType":"text/html"})"),
      200);

  auto first = s().post("/companion/heartbeat", kHeartbeat, d.token);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(errorOf(*first), "Service down");
  auto second = s().post("/companion/heartbeat", kHeartbeat, d.token);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 502);
  EXPECT_EQ(second->header("content-type"), "text/html");
  EXPECT_EQ(second->body, "<html>Bad gateway</html>");
  // The queue is empty by now, so the third call reaches the real endpoint.
  EXPECT_EQ(status("/companion/heartbeat", kHeartbeat, d.token), 200);

  // The log shows what the companion would have seen.
  auto log = s().get("/standin/requests?after=" + std::to_string(after));
  ASSERT_TRUE(log && log->status == 200);
  Json logJson(log->body);
  simdjson::dom::array entries = logJson.root;
  std::vector<std::int64_t> statuses;
  // The calls that queued the replies also came after the remembered number, yet each entry must
  // be a heartbeat, so requests to the helper endpoints stay out of the log.
  for (element e : entries) {
    EXPECT_EQ(std::string_view(e["path"]), "/companion/heartbeat");
    EXPECT_EQ(std::string_view(e["authorization"]), "Bearer " + d.token);
    statuses.push_back(std::int64_t(e["status"]));
  }
  EXPECT_EQ(statuses, (std::vector<std::int64_t>{500, 502, 200}));

  // Clearing drops what is queued.
  ASSERT_EQ(queue(R"({"path":"/companion/heartbeat","status":500})"), 200);
  ASSERT_EQ(s().del("/standin/script")->status, 200);
  EXPECT_EQ(status("/companion/heartbeat", kHeartbeat, d.token), 200);

  // A path of the helper endpoints cannot be scripted. An entry that gives just an error text is
  // refused as well, whereas one with only a delay is accepted, as the next test shows.
  EXPECT_EQ(queue(R"({"path":"/standin/state","status":500})"), 400);
  EXPECT_EQ(queue(R"({"path":"/companion/scan","error":"no status"})"), 400);
}

TEST_F(Standin, ScriptedDelayHoldsTheRealReply) {
  Device d = pair();
  // No status is given, so the entry delays the call and the endpoint still produces the reply
  // itself.
  ASSERT_EQ(
      s().post("/standin/script", R"({"path":"/companion/heartbeat","delayMs":1500})")->status,
      200);
  // A raw connection lets the test send once and then wait twice with different limits for the
  // same reply.
  RawConnection c(s().port());
  ASSERT_TRUE(c.connected());
  // The request is written out by hand, so Content-Length has to match the body exactly; the
  // server has no other way to know where it ends.
  c.send("POST /companion/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         d.token + "\r\nContent-Length: " + std::to_string(std::string_view(kHeartbeat).size()) +
         "\r\n\r\n" + kHeartbeat);
  // The stand-in waits at least the delay, so nothing can have arrived this early.
  EXPECT_FALSE(c.read(false, std::chrono::milliseconds(200)));
  auto r = c.read(false, std::chrono::seconds(30));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The ordinary reply for an account without a notification preference, which shows that the
  // delay replaced nothing.
  EXPECT_EQ(r->body, "{}\n");
}

}  // namespace
}  // namespace quillmere::test
