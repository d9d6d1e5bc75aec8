// Matching progress and the heartbeat against the stand-in service: each row of the matching
// table, the end of a pass at a failure, the token check before an ID is forgotten, and the
// heartbeat's body and the preference taken from its reply.
#include "sync/matching.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/state_codec.hpp"
#include "platform/system_info.hpp"
#include "support/companion_process.hpp"
#include "support/paired_server.hpp"
#include "sync/upload.hpp"
#include "util/file_write.hpp"
#include "util/json_writer.hpp"

namespace quillmere {
namespace {

using test::PairedServer;

const std::string kMatching = "/companion/matching";
const std::string kHeartbeat = "/companion/heartbeat";

struct Posted {
  std::string title, body;
};

// A paired server whose desktop notifications land in posted instead of on a screen. The hook
// keeps a pointer to this object, so a fixture has to stay where it was built; the tests hold it
// as a local variable.
struct Matching : PairedServer {
  std::vector<Posted> posted;
  Matching() {
    s().desktop.postNotification = [this](const std::string& title, const std::string& body) {
      posted.push_back({title, body});
    };
  }
  // Sets up what a pass starts from, in memory alone: the IDs in the order they will be asked
  // about, and the task's phase.
  void follow(std::vector<std::string> ids, TaskPhase phase = TaskPhase::Ready) {
    std::lock_guard lock(s().mu);
    s().library.state.Matching = std::move(ids);
    s().library.state.Task.Phase = phase;
    // A marker text: a test that still finds "before" afterwards knows that the pass left the
    // message alone.
    s().library.state.Task.Message = "before";
  }
  // Queues one answer for the matching path. Queued answers are used in order, one for each
  // request, so a test lists them in the order of the scans they are meant for.
  void reply(int status, std::string body) {
    script({.path = kMatching, .status = status, .body = std::move(body)});
  }
};

TEST(CheckMatching, Table) {
  // Two songs with one matched, so 2 - 1 = 1 needs attention and the news names just the matched
  // one. The second item has no artist_name, which must not fail the decoding.
  const std::string done2 =
      R"({"total":2,"pending":0,"counts":{"matched":1},"items":[{"title":"Song","artist_name":"Band","state":"matched"},{"title":"Other","state":"needs_review"}]})";
  // Three rules meet in these rows. A pending answer shows progress from ready or matching but
  // leaves syncing and retrying alone. A finished or dropped scan moves the task to ready with a
  // new message if it was matching. Of the refusals, 401, 408, 409, 425, 429 and 500 keep the ID
  // for a later pass, while 400, 403, 404, 410 and 422 drop it.
  const struct {
    const char* name;
    std::string phase;
    int status;
    std::string body;
    // Whether the ID is still followed after the pass. An answer that cannot be decoded keeps it,
    // since nothing is known about the scan; pending at zero or below ends it.
    bool stays;
    std::string phaseAfter;
    std::string messageAfter;
    std::string news;  // activity line and notification, "title: text"; empty for none
  } cases[] = {
      {"pending from ready", "ready", 200, R"({"total":3,"pending":3})", true, "matching",
       "Matching 3 new songs: artist, album and artwork", ""},
      {"pending one from matching", "matching", 200, R"({"total":3,"pending":1})", true, "matching",
       "Matching 1 new song: artist, album and artwork", ""},
      {"pending while syncing", "syncing", 200, R"({"total":3,"pending":3})", true, "syncing",
       "before", ""},
      {"pending while retrying", "retrying", 200, R"({"total":3,"pending":3})", true, "retrying",
       "before", ""},
      {"finished while matching", "matching", 200, done2, false, "ready",
       "Your music is up to date",
       "2 new songs added: 1 fully matched \u00b7 1 need attention. Your music is ready to play. "
       "Band \u2014 Song"},
      {"finished while syncing", "syncing", 200, done2, false, "syncing", "before",
       "2 new songs added: 1 fully matched \u00b7 1 need attention. Your music is ready to play. "
       "Band \u2014 Song"},
      {"negative pending is finished", "ready", 200,
       R"({"total":1,"pending":-1,"items":[{"title":"T","artist_name":"A","state":"matched"}]})",
       false, "ready", "before", "New song matched: A \u2014 T. Album and artwork found."},
      {"total 0", "matching", 200, R"({"total":0,"pending":0})", false, "ready",
       "Your music is up to date", ""},
      {"no keys at all", "ready", 200, "{}", false, "ready", "before", ""},
      {"unknown scan", "matching", 404, R"({"error":"No such scan."})", false, "ready",
       "Your music is up to date", ""},
      {"refused for good (400)", "matching", 400, R"({"error":"Bad scan ID."})", false, "ready",
       "Your music is up to date", ""},
      {"refused for good (403)", "ready", 403, "{}", false, "ready", "before", ""},
      {"refused for good (410)", "ready", 410, "{}", false, "ready", "before", ""},
      {"request time-out may pass", "matching", 408, R"({"error":"Request Timeout"})", true,
       "matching", "before", ""},
      {"conflict may pass", "matching", 409, "{}", true, "matching", "before", ""},
      {"too early may pass", "matching", 425, "{}", true, "matching", "before", ""},
      {"refused for good (422)", "matching", 422, "{}", false, "ready", "Your music is up to date",
       ""},
      {"too many requests", "matching", 429, "{}", true, "matching", "before", ""},
      {"service error", "matching", 500, R"({"error":"Busy."})", true, "matching", "before", ""},
      {"refused token", "ready", 401, R"({"error":"Not connected."})", true, "ready", "before", ""},
      {"undecodable reply", "ready", 200, R"({"pending":"3"})", true, "ready", "before", ""},
      {"HTML page", "ready", 200, "<html></html>", true, "ready", "before", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Matching m;
    // A phase name the program does not know makes value() throw, so a misspelt row cannot run
    // with some other phase.
    m.follow({"scan-1"}, phaseNamed(c.phase).value());
    m.reply(c.status, c.body);

    checkMatching(m.s());

    auto st = m.state();
    EXPECT_EQ(st.Matching,
              c.stays ? std::vector<std::string>{"scan-1"} : std::vector<std::string>{});
    EXPECT_EQ(phaseName(st.Task.Phase), c.phaseAfter);
    EXPECT_EQ(st.Task.Message, c.messageAfter);
    // This holds for the 401 row too, whereas a heartbeat refused with 401 clears the account.
    EXPECT_EQ(m.paired().AccountID, m.s().account.credentials.AccountID);  // matching never unpairs
    if (c.news.empty()) {
      EXPECT_TRUE(st.Activity.empty());
      EXPECT_TRUE(m.posted.empty());
    } else {
      // Fatal if the count is wrong, because front() on an empty list is undefined.
      ASSERT_EQ(st.Activity.size(), 1u);
      EXPECT_EQ(st.Activity.front().Message, c.news);
      ASSERT_EQ(m.posted.size(), 1u);
      // The activity line is the notification's title and body joined by ": ", so one expected
      // string checks both.
      EXPECT_EQ(m.posted.front().title + ": " + m.posted.front().body, c.news);
    }
    // A dropped ID must also be gone from the state file, or a restart would bring it back. The
    // setup saves nothing, so the file read here comes from the pass itself.
    if (!c.stays) {
      auto saved = readFile(m.statePath());
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->find("scan-1"), std::string::npos);
    }
  }
}

TEST(CheckMatching, AsksWithTheScanIdAndTheToken) {
  Matching m;
  m.follow({"scan-1"});
  // One song still pending, so the answer is valid and the pass makes just this one request.
  m.reply(200, R"({"total":1,"pending":1})");
  checkMatching(m.s());
  auto calls = m.calls(kMatching);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"scanId":"scan-1"})");
  EXPECT_EQ(calls[0].authorization, "Bearer " + m.paired().Token);
}

TEST(CheckMatching, AFailureEndsThePass) {
  Matching m;
  m.follow({"first", "second"});
  m.reply(500, "{}");
  // The first pass stops at the 500 and leaves these two replies queued. In the second pass
  // "first" takes this one and is finished, and "second" takes the next and stays pending.
  m.reply(200, R"({"total":0,"pending":0})");
  m.reply(200, R"({"total":1,"pending":1})");
  EXPECT_EQ(checkMatching(m.s()), exchangeOutcome::failed);
  EXPECT_EQ(m.calls(kMatching).size(), 1u);
  EXPECT_EQ(m.state().Matching, (std::vector<std::string>{"first", "second"}));

  checkMatching(m.s());  // the next pass starts again with the oldest
  EXPECT_EQ(m.state().Matching, std::vector<std::string>{"second"});
}

// A scan the service refuses for good is logged once and forgotten; the scans after it are
// asked about in the same pass, and the pass counts as answered.
TEST(CheckMatching, AScanRefusedForGoodDoesNotHoldUpTheOthers) {
  Matching m;
  m.follow({"refused", "second"}, TaskPhase::Matching);
  // Starting from the matching phase lets the test see the task return to ready once both scans
  // are gone.
  m.reply(422, R"({"error":"This scan cannot be matched."})");
  m.reply(200, R"({"total":0,"pending":0})");
  // The capture covers a single pass, so the text holds what that pass logged. The end alone is
  // compared, since the line has other text in front.
  testing::internal::CaptureStderr();
  EXPECT_EQ(checkMatching(m.s()), exchangeOutcome::accepted);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.calls(kMatching).size(), 2u);
  EXPECT_TRUE(m.state().Matching.empty());
  EXPECT_TRUE(log.ends_with(
      " Matching of scan refused refused (422: This scan cannot be matched.); no longer "
      "followed\n"))
      << log;
  EXPECT_EQ(m.state().Task.Phase, TaskPhase::Ready);

  // With no ID left there is nothing to ask, and the outcome says so instead of reporting a
  // success.
  EXPECT_EQ(checkMatching(m.s()), exchangeOutcome::nothing);
  EXPECT_EQ(m.calls(kMatching).size(), 2u) << "never asked again";
}

TEST(CheckMatching, PendingScanStaysAndTheNextIsAsked) {
  Matching m;
  m.follow({"first", "second"});
  m.reply(200, R"({"total":2,"pending":2})");
  // The 404 drops "second" while "first" stays ahead of it, so removal has to go by the scan and
  // not take the front of the list.
  m.reply(404, "{}");
  checkMatching(m.s());
  EXPECT_EQ(m.calls(kMatching).size(), 2u);
  EXPECT_EQ(m.state().Matching, std::vector<std::string>{"first"});
}

TEST(CheckMatching, NothingIsAskedWhenNotPaired) {
  Matching m;
  // An ID is followed here so that the missing request can be put down to the empty credential and
  // not to an empty list.
  m.follow({"first"});
  {
    std::lock_guard lock(m.s().mu);
    m.s().account.credentials = credential{};
  }
  checkMatching(m.s());
  EXPECT_TRUE(m.calls().empty());
}

// An answer given to the old token must not shorten the list once the computer is paired
// again: the stand-in holds the second reply while the credential changes.
TEST(CheckMatching, ChangedTokenEndsThePassWithoutForgetting) {
  Matching m;
  m.follow({"first", "second"}, TaskPhase::Matching);
  // Keeps "first" in the list and moves the pass on to "second", whose answer is the one held
  // back.
  m.reply(200, R"({"total":1,"pending":1})");
  // With a total of 0 this answer would normally drop "second", so finding it still listed shows
  // that the answer was ignored.
  m.script({.path = kMatching, .status = 200, .body = R"({"total":0,"pending":0})", .hold = true});
  // The pass blocks on the held reply, so it needs a thread of its own while the test changes the
  // credential.
  std::jthread pass([&] { checkMatching(m.s()); });
  ASSERT_TRUE(m.held());
  auto renewed = m.claimAgain();
  {
    std::lock_guard lock(m.s().mu);
    m.s().account.credentials = renewed;
  }
  // The release has to follow the change of credential; the other way round, the answer could be
  // applied while the old token was still in place.
  m.release();
  pass.join();
  EXPECT_EQ(m.calls(kMatching).size(), 2u);
  EXPECT_EQ(m.state().Matching, (std::vector<std::string>{"first", "second"}));
}

TEST(CheckMatching, FollowsARealUploadToTheEnd) {
  PairedServer p({"-scripted", "-matching-polls", "1"});
  std::vector<Posted> posted;
  p.s().desktop.postNotification = [&](const std::string& title, const std::string& body) {
    posted.push_back({title, body});
  };
  auto inv = std::make_shared<inventory>(*test::smallInventory(2, p.s().config.DeviceID));
  // The records are held by pointer, so each is copied, given its tags and put back in its slot.
  // The titles and the artist set here return in the final news.
  for (auto& [record, title] :
       {std::pair{&(*inv->Files)[0], "First"}, std::pair{&(*inv->Files)[1], "Second"}}) {
    auto track = std::make_shared<inventoryFile>(**record);
    track->Title = title;
    track->Artist = "Band";
    track->Album = "LP";
    *record = std::move(track);
  }
  {
    std::lock_guard lock(p.s().mu);
    p.s().library.state.Pending = pendingScan{"real-scan", inv};
  }
  // The upload has to come first: once accepted, it moves the scan's ID from the pending slot to
  // the list that checkMatching works through.
  syncPending(p.s());
  ASSERT_EQ(p.state().Matching, std::vector<std::string>{"real-scan"});

  checkMatching(p.s());
  EXPECT_EQ(p.state().Task.Phase, TaskPhase::Matching);
  EXPECT_EQ(p.state().Task.Message, "Matching 2 new songs: artist, album and artwork");

  checkMatching(p.s());
  auto st = p.state();
  EXPECT_TRUE(st.Matching.empty());
  EXPECT_EQ(st.Task.Phase, TaskPhase::Ready);
  EXPECT_EQ(st.Task.Message, "Your music is up to date");
  const std::string news =
      "2 new songs added: 2 fully matched \u00b7 0 need attention. Your music is ready to play. "
      "Band \u2014 First; Band \u2014 Second";
  // The upload wrote an activity line as well, so the newest is compared and not the number of
  // lines. Notifications are counted, because finishing the match is the one step here that posts
  // any.
  EXPECT_EQ(st.Activity.front().Message, news);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].title + ": " + posted[0].body, news);
}

TEST(Heartbeat, SendsVersionPlatformArchitectureAndTask) {
  PairedServer p;
  scanTask task;
  {
    std::lock_guard lock(p.s().mu);
    p.s().library.state.Task.Phase = TaskPhase::Ready;
    p.s().library.state.Task.Message = "Watching 1 music folder";
    p.s().library.state.Task.Total = 7;
    // Copied under the lock after the changes, so the expected JSON is built from the same task
    // that the heartbeat reads.
    task = p.s().library.state.Task;
  }
  EXPECT_EQ(heartbeat(p.s()), exchangeOutcome::accepted);
  auto calls = p.calls(kHeartbeat);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, 200);
  EXPECT_EQ(calls[0].authorization, "Bearer " + p.paired().Token);
  std::string taskJson;
  json::Writer w(taskJson);
  // The program's own encoder builds the expected task, so this test checks that the task is sent
  // whole, not how its fields are written.
  encode(w, task);
  // The whole body is compared, which fixes the order of the keys as well. The platform and
  // version are literals, so a change of version has to be made here too.
  EXPECT_EQ(calls[0].body, std::string("{\"architecture\":\"") + std::string(architectureName()) +
                               "\",\"platform\":\"linux\",\"task\":" + taskJson +
                               ",\"version\":\"0.3.5\"}");
}

TEST(Heartbeat, TakesThePreferenceFromTheReply) {
  const struct {
    const char* name;
    bool before;
    std::optional<std::string> replyBody;  // scripted; nullopt uses the stand-in's preference
    std::optional<bool> standin;
    bool after;
    // The settings are written when the value changes and not otherwise: true answered with true
    // saves nothing, and neither does an absent, null or non-boolean value.
    bool saved;
  } cases[] = {
      {"off while on", true, std::nullopt, false, false, true},
      {"on while off", false, std::nullopt, true, true, true},
      {"same value", true, std::nullopt, true, true, false},
      {"absent", true, std::nullopt, std::nullopt, true, false},
      {"absent while off", false, std::nullopt, std::nullopt, false, false},
      {"null", true, R"({"notifications":null})", std::nullopt, true, false},
      {"not a boolean", true, R"({"notifications":"off"})", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairedServer p;
    {
      std::lock_guard lock(p.s().mu);
      p.s().config.Notifications = c.before;
    }
    const std::filesystem::path config = p.s().configPath;
    // Removed before the heartbeat, so that finding the file afterwards proves a save.
    std::filesystem::remove(config);
    p.preference(c.standin);
    if (c.replyBody) p.script({.path = kHeartbeat, .status = 200, .body = *c.replyBody});

    heartbeat(p.s());

    EXPECT_EQ(p.s().config.Notifications, c.after);
    EXPECT_EQ(std::filesystem::exists(config), c.saved);
    if (c.saved) {
      auto text = readFile(config);
      ASSERT_TRUE(text);
      // Memory and file have to agree, or the next start would bring the old preference back.
      EXPECT_NE(text->find(c.after ? "\"notifications\": true" : "\"notifications\": false"),
                std::string::npos);
    }
  }
}

// Each block has a server of its own, so the credential cleared in the first cannot affect the
// others.
TEST(Heartbeat, RefusedTokenClearsTheCredentialOtherFailuresChangeNothing) {
  {
    PairedServer p;
    p.script({.path = kHeartbeat, .status = 401, .error = "Not connected."});
    EXPECT_EQ(heartbeat(p.s()), exchangeOutcome::failed);
    EXPECT_EQ(p.s().account.credentials.AccountID, 0);
    EXPECT_EQ(p.state().Task.Phase, TaskPhase::Unpaired);
  }
  {
    PairedServer p;
    p.script({.path = kHeartbeat, .status = 500, .error = "Down."});
    // Taken from the fixture instead of being named, so the check holds whatever phase a paired
    // server starts in.
    const auto before = p.state().Task.Phase;
    EXPECT_EQ(heartbeat(p.s()), exchangeOutcome::failed);
    EXPECT_EQ(p.s().account.credentials.Token, p.paired().Token);
    EXPECT_EQ(p.state().Task.Phase, before);
    EXPECT_TRUE(p.state().Activity.empty());
  }
  {
    PairedServer p;
    {
      std::lock_guard lock(p.s().mu);
      p.s().account.credentials = credential{};
    }
    // Without a credential the heartbeat reports nothing, not failed, so being unpaired does not
    // look like a service that is down.
    EXPECT_EQ(heartbeat(p.s()), exchangeOutcome::nothing);
    EXPECT_TRUE(p.calls().empty());
  }
}

}  // namespace
}  // namespace quillmere
