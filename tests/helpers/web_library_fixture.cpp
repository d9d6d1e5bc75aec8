// A companion home whose library is large without a first scan: the configuration with one
// music folder, and the saved engine state of a synthetic library of TRACKS tracks (the
// benchmarks' generator) whose every file exists in that folder as a hard link of one short
// audio file. Every record's stamp is that file's size and modification time, so the
// companion's start-up scan finds nothing changed and reads no tags; every track plays.
//
//   web_library_fixture HOME MUSIC SEED TRACKS
//
// Writes HOME/config/Quillmere/{companion.json, the state file}, fills MUSIC (sharing copies of
// SEED in HOME/seeds), and prints one
// line of JSON: {"tracks", "title", "ref", "position"}: a track whose title no other track
// has, near the end of the inventory's order.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/config.hpp"
#include "core/server.hpp"
#include "core/state_file.hpp"
#include "engine_state_generator.hpp"
#include "util/json_writer.hpp"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

// ext4 allows 65,000 links to one file: a fresh copy of the seed, with its size and
// modification time, takes over before that.
constexpr int kLinksPerCopy = 50'000;
constexpr std::string_view kUniqueTitle = "Zephyrine Lullaby";

int fail(const std::string& what) {
  std::fprintf(stderr, "web_library_fixture: %s\n", what.c_str());
  return 1;
}

struct Seed {
  fs::path path;
  struct stat info = {};
};

// A copy of the seed file with the same modification time, so that its stamp is the same.
std::error_code copySeed(const Seed& seed, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(seed.path, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return ec;
  const struct timespec times[2] = {seed.info.st_atim, seed.info.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    return std::error_code(errno, std::generic_category());
  return {};
}

int run(const fs::path& home, const fs::path& music, const fs::path& seedPath, int tracks) {
  Seed seed{seedPath};
  if (::stat(seedPath.c_str(), &seed.info) != 0) return fail("cannot read " + seedPath.string());
  const std::string root = fs::absolute(music).lexically_normal().string();
  const std::string stamp =
      fmt::format("{}:{}:audio-v2", static_cast<std::int64_t>(seed.info.st_size),
                  static_cast<std::int64_t>(seed.info.st_mtim.tv_sec) * 1'000'000'000 +
                      seed.info.st_mtim.tv_nsec);

  auto made =
      newServer(home / "config" / "Quillmere" / "companion.json", std::string(kDefaultOrigin));
  if (!made) return fail(made.error().message);
  server& s = **made;
  const std::string deviceId = s.config.DeviceID;
  {
    MutexLock lock(s.mu);
    s.config.Folders = {root};
    if (auto saved = save(s); !saved) return fail(saved.error().message);
  }

  // The generator's library, moved into MUSIC as MP3 files (all of them play the seed).
  engineState generated = bench::makeEngineState(deviceId, tracks);
  const std::string folderRef = folderReference(deviceId, root);
  std::vector<cacheMap::value_type> entries;
  entries.reserve(generated.Cache->size());
  // The copies the links share sit outside the folder, where no scan counts them.
  const fs::path seeds = home / "seeds";
  fs::create_directories(seeds);
  fs::path base;
  int links = 0;
  for (const auto& [oldRef, old] : *generated.Cache) {
    fs::path relative = fs::path(old.Path.view()).lexically_relative(bench::kMusicRoot);
    relative.replace_extension(".mp3");
    const fs::path path = fs::path(root) / relative;
    if (links % kLinksPerCopy == 0) {
      base = seeds / fmt::format("seed-{}.mp3", links / kLinksPerCopy);
      if (auto ec = copySeed(seed, base)) return fail(base.string() + ": " + ec.message());
    }
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (!ec) fs::create_hard_link(base, path, ec);
    if (ec) return fail(path.string() + ": " + ec.message());
    ++links;

    inventoryFile f = *old.Metadata;
    f.Ref = bench::detail::hexRef(deviceId, path.string());
    f.FolderRef = folderRef;
    f.Format = "mp3";
    if (!f.AudioCodec.empty()) f.AudioCodec = "mp3";
    f.SizeBytes = seed.info.st_size;
    f.Available = true;
    std::string ref = f.Ref.str();
    entries.push_back(
        {std::move(ref),
         {path.string(), root, stamp, std::make_shared<const inventoryFile>(std::move(f))}});
  }
  auto cache = std::make_shared<cacheMap>(std::move(entries));

  // The inventory lists the tracks in reference order; one near its end gets a title of its
  // own, for a search to find.
  inventory inv = *generated.Snapshot;
  inv.Files.emplace().reserve(cache->size());
  inv.Issues = std::vector<std::string>{};
  std::vector<cacheMap::value_type> renamed(cache->begin(), cache->end());
  const std::size_t chosen = renamed.size() >= 3 ? renamed.size() - 3 : 0;
  if (!renamed.empty()) {
    inventoryFile f = *renamed[chosen].second.Metadata;
    f.Title = kUniqueTitle;
    renamed[chosen].second.Metadata = std::make_shared<const inventoryFile>(std::move(f));
  }
  for (const auto& [ref, entry] : renamed) inv.Files->push_back(entry.Metadata);
  const std::string chosenRef = renamed.empty() ? "" : renamed[chosen].first.str();

  engineState state;
  state.Cache = std::make_shared<const cacheMap>(std::move(renamed));
  state.Snapshot = std::make_shared<const inventory>(std::move(inv));
  state.Pending = pendingScan{generated.Pending->ID, state.Snapshot};
  state.Task = generated.Task;
  state.Activity = generated.Activity;
  s.library.state = std::move(state);
  if (auto written = persistState(s); !written) return fail(written.error().message);

  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("tracks");
  w.value(static_cast<std::int64_t>(s.library.state.Snapshot->Files->size()));
  w.key("title");
  w.value(kUniqueTitle);
  w.key("ref");
  w.value(chosenRef);
  w.key("position");
  w.value(static_cast<std::int64_t>(chosen));
  w.endObject();
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::atoi(argv[4]) <= 0) {
    std::fprintf(stderr, "usage: web_library_fixture HOME MUSIC SEED TRACKS\n");
    return 2;
  }
  return run(argv[1], argv[2], argv[3], std::atoi(argv[4]));
}
