/*
 * Calls the status, rescan and inventory routes directly, without a router or a connection, and
 * checks their replies along with the server state they leave behind. Routes gives each test a
 * fresh server in its own temporary directory and turns a string into a request body. A reply
 * comes back either whole in body or as a stream, and bodyOf makes one string of both. Inventory
 * tests set background.started to choose between serving the stored snapshot and scanning during
 * the request.
 */
#include "web/status_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/state_codec.hpp"
#include "http/reply.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace quillmere::web {
namespace {

class StringBody : public http::BodySource {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> read(std::span<char> into) override {
    // Once all text is handed out, n is 0, which marks the end of the body.
    std::size_t n = std::min(into.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, into.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// The bytes the connection would send as the body.
std::string bodyOf(const http::Response& res) {
  if (!res.stream) return res.body;
  std::string out;
  EXPECT_TRUE(res.stream->Produce([&](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  }));
  // The stream declares its length apart from its pieces, so the two have to agree.
  EXPECT_EQ(out.size(), res.stream->Length);
  return out;
}

struct Routes {
  // Declared before the server, so that it is destroyed after it and the files outlive their user.
  test::TempDir dir;
  std::unique_ptr<server> s;
  Routes() { s = test::testServer(dir / "Quillmere" / "companion.json"); }
  http::Response call(void (*route)(server&, http::Request&, http::Response&),
                      std::string body = "") {
    // The body and request end with this call, while bodyOf runs a returned stream afterwards; a
    // stream must not refer to them.
    StringBody source(std::move(body));
    http::Request req;
    req.body = &source;
    http::Response res;
    route(*s, req, res);
    return res;
  }
};

TEST(NotificationSettings, Table) {
  const struct {
    const char* name;
    std::string body;
    unsigned status;
    std::string reply;
    // The preference expected afterwards. It starts out true, so a refused body leaves true, and
    // an accepted one without "enabled" turns it off.
    bool stored;
  } cases[] = {
      {"empty object turns off", "{}", 200, "{\"enabled\":false}\n", false},
      {"on", R"({"enabled":true})", 200, "{\"enabled\":true}\n", true},
      {"key case", R"({"Enabled":true})", 200, "{\"enabled\":true}\n", true},
      {"trailing text ignored", R"({"enabled":true} and more)", 200, "{\"enabled\":true}\n", true},
      {"null body value", "null", 200, "{\"enabled\":false}\n", false},
      {"string", R"({"enabled":"yes"})", 400, "Invalid preferences\n", true},
      {"empty body", "", 400, "Invalid preferences\n", true},
      {"not json", "enabled=true", 400, "Invalid preferences\n", true},
      {"array", "[true]", 400, "Invalid preferences\n", true},
      {"complete only past 1000 bytes", std::string(990, ' ') + R"({"enabled":false})", 400,
       "Invalid preferences\n", true},
      {"complete within 1000 bytes", std::string(980, ' ') + R"({"enabled":false})", 200,
       "{\"enabled\":false}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case, so that one row's saved preference cannot reach the next.
    Routes r;
    auto res = r.call(notificationSettings, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
    EXPECT_EQ(r.s->config.Notifications, c.stored);
  }
}

TEST(NotificationSettings, UnsavableConfigurationIs500AndKeepsThePreference) {
  Routes r;
  std::ofstream(r.dir / "blocker") << "x";
  // The parent of this path is a regular file, so the configuration can be neither created nor
  // written there.
  r.s->configPath = r.dir / "blocker" / "companion.json";
  auto res = r.call(notificationSettings, R"({"enabled":false})");
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "Preferences could not be saved\n");
  EXPECT_TRUE(r.s->config.Notifications);
}

TEST(Rescan, AlwaysQueuedButOneRequestWaits) {
  Routes r;
  for (int i = 0; i < 2; ++i) {
    auto res = r.call(rescan);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "{\"queued\":true}\n");
  }
  // Two requests were both answered as queued, yet only one reason is waiting: the second joined
  // the first.
  EXPECT_EQ(r.s->wake.tryTake(), ScanReason::ManualRefresh);
  EXPECT_FALSE(r.s->wake.tryTake());
}

TEST(Inventory, EmptySnapshotBeforeAnyScan) {
  Routes r;
  // Without this the route would scan by itself and fill in the snapshot. Unscanned lists are null
  // rather than empty, and scannedAt is the zero Time.
  r.s->background.started = true;  // the workers own scanning
  auto res = r.call(inventory);
  EXPECT_EQ(bodyOf(res),
            "{\"deviceId\":\"\",\"deviceName\":\"\",\"folderCount\":0,\"scannedAt\":\"0001-01-"
            "01T00:00:00Z\","
            "\"files\":null,\"issues\":null}\n");
  EXPECT_EQ(res.headers["Content-Type"], "application/json; charset=utf-8");
}

TEST(Inventory, ScansWhileTheWorkersAreNotRunning) {
  Routes r;
  std::filesystem::create_directories(r.dir / "music");
  std::ofstream(r.dir / "music" / "a.mp3") << "x";
  r.s->config.Folders = {(r.dir / "music").string()};
  const std::string body = bodyOf(r.call(inventory));
  EXPECT_NE(body.find("\"folderCount\":1"), std::string::npos) << body;
  EXPECT_NE(body.find("\"format\":\"mp3\""), std::string::npos)
      << "manual: a fresh file is indexed at once";
  EXPECT_NE(body.find(r.s->config.DeviceID), std::string::npos);
}

// A snapshot of several MiB goes out in pieces, byte for byte the text of writeJSON.
TEST(Inventory, LargeSnapshotStreamsTheSameBytes) {
  Routes r;
  r.s->background.started = true;
  // Qualified because plain "inventory" means the route function in this namespace.
  quillmere::inventory inv;
  inv.DeviceID = r.s->config.DeviceID;
  inv.Files.emplace();
  for (int i = 0; i < 20000; ++i) {
    inventoryFile f;
    f.Ref = std::string(64, 'a' + i % 26) + std::to_string(i);
    // Mixes characters that JSON text may have to escape, so a length computed from the raw title
    // would not match the bytes sent.
    f.Title = "Track <" + std::to_string(i) + "> & \u00e9t\u00e9 \xe2\x80\xa8";
    f.Format = "flac";
    f.SizeBytes = i;
    inv.Files->push_back(std::make_shared<const inventoryFile>(std::move(f)));
  }
  inv.Issues = std::vector<std::string>{"An item in a selected folder could not be read."};
  http::Response whole;
  // Encoded before inv is moved into the server below; afterwards there would be nothing left to
  // compare with.
  http::writeJSON(whole, [&](json::Writer& w) { encode(w, inv); });
  ASSERT_GT(whole.body.size(), std::size_t{3} << 20);
  r.s->library.state.Snapshot = std::make_shared<const quillmere::inventory>(std::move(inv));

  auto res = r.call(inventory);
  // The following lines go through stream, so the test must end here if the reply came whole.
  ASSERT_TRUE(res.stream);
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(res.stream->Length, whole.body.size());
  EXPECT_EQ(bodyOf(res), whole.body);
  EXPECT_EQ(res.headers["Content-Type"], "application/json; charset=utf-8");
}

}  // namespace
}  // namespace quillmere::web
