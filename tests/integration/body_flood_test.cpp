// Local clients that start request bodies and never finish them, against the real binary:
// more of them than the companion keeps connections for must not lock anyone else out, and
// an upload sent at an ordinary pace beside them still lands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/config.hpp"
#include "support/companion_process.hpp"
#include "support/paired_home.hpp"
#include "support/raw_http.hpp"

namespace quillmere::test {
namespace {

constexpr const char* kOrigin = "http://127.0.0.1:8085";
constexpr const char* kBoundary = "----quillmereFloodBoundary";
// More than the 512 connections the companion keeps open.
constexpr int kFlood = 520;

std::string stalledPairing() {
  // Ten of the hundred bytes promised, then nothing.
  return request("POST", "/pair", kOrigin,
                 "Content-Type: application/json\r\nContent-Length: 100\r\n") +
         "{\"code\":\"a";
}

TEST(BodyFlood, StalledBodiesLeaveRoomAndAnUploadStillLands) {
  TempDir home;
  std::filesystem::create_directories(home / "music");
  const auto music = std::filesystem::canonical(home / "music");
  PairedAccount account;
  seedPairedHome(home, account, {music.string()});
  CompanionProcess companion(home);
  ASSERT_TRUE(companion.waitListening()) << companion.stderrText();

  // An upload under way before the flood, sent in pieces as a browser would.
  const std::string prefix = std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"Paced.flac\"\r\nContent-Type: audio/flac\r\n\r\n";
  const std::string suffix = std::string("\r\n--") + kBoundary + "--\r\n";
  const std::string piece(256 * 1024, 'p');
  constexpr int kPieces = 32;
  RawConnection upload;
  upload.send(
      request("POST", "/files/import?folder=" + folderReference(account.DeviceID, music.string()),
              kOrigin,
              "X-Quillmere-Session: " + sessionToken(account, "library") +
                  "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                  "\r\nContent-Length: " +
                  std::to_string(prefix.size() + kPieces * piece.size() + suffix.size()) + "\r\n") +
      prefix);

  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(flood.back()->connected());
    flood.back()->send(stalledPairing());
    if (i % 32 == 0) upload.send(piece);
  }
  for (int i = kFlood / 32 + 1; i < kPieces; ++i) upload.send(piece);
  upload.send(suffix);

  // Each ready request takes the place of a stalled one; no 503 for everyone else.
  std::optional<RawReply> health;
  EXPECT_TRUE(eventually(
      [&] {
        health = exchange(request("GET", "/health", kOrigin));
        return health && health->status == 200;
      },
      std::chrono::seconds(30)))
      << (health ? health->body : "no reply");

  auto placed = upload.read(false, std::chrono::seconds(60));
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->status, 200) << placed->body;
  EXPECT_NE(placed->body.find("\"filename\":\"Paced.flac\""), std::string::npos) << placed->body;
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(music / "Paced.flac", ec), kPieces * piece.size());

  // Every stalled body ends, within one deadline for them all: answered 408 once it has made
  // no progress for a while, or closed to make room.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  for (auto& c : flood) {
    auto r = c->read(false, left());
    if (r) {
      EXPECT_EQ(r->status, 408);
      EXPECT_EQ(r->body, "Request Timeout\n");
      EXPECT_EQ(r->header("connection"), "close");
    }
    ASSERT_TRUE(c->closedByPeer(left())) << "a stalled body still holds its connection";
  }
  auto after = exchange(request("GET", "/health", kOrigin));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

}  // namespace
}  // namespace quillmere::test
