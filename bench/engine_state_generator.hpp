// Synthetic engine states for benchmarks: a library of N tracks under /home/user/Music laid
// out as <Artist>/<Album>/<NN> <Title>.<ext>, some names non-ASCII or carrying characters the
// writer escapes, with the cache, snapshot, pending scan, task, activity log and matching list
// a companion holds after scanning such a library. Deterministic for a given device and size.
// Header-only because each *_bench.cpp is its own executable.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/config.hpp"
#include "core/engine_state.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace quillmere::bench {

inline constexpr std::string_view kMusicRoot = "/home/user/Music";

namespace detail {

// A small linear congruential generator: enough variety for names and sizes, same output on
// every run.
class Sequence {
 public:
  explicit Sequence(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  std::int64_t between(std::int64_t low, std::int64_t high) {  // inclusive
    return low + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(high - low + 1));
  }
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[next() % N];
  }

 private:
  std::uint64_t state_;
};

inline constexpr std::array<std::string_view, 24> kArtistFirst = {
    "The Velvet", "Northern", "Café",  "Little",   "Zoë &", "Orquesta", "Mötley", "Electric",
    "Łódź",       "Silver",   "東京",  "Midnight", "Åse",   "Blue",     "Señor",  "Hollow",
    "Crimson",    "Paper",    "Δέλτα", "Wild",     "Ivory", "Москва",   "Golden", "Quiet"};
inline constexpr std::array<std::string_view, 20> kArtistSecond = {
    "Lanterns",  "Pines",        "Müller Trio", "Brass Band", "Strings", "Añil",   "Collective",
    "Orchestra", "Quartet",      "Harbour",     "Echoes",     "Foxes",   "Rivers", "Signals",
    "Ensemble",  "Sound System", "Choir",       "Machines",   "Gardens", "Kids"};
inline constexpr std::array<std::string_view, 32> kWords = {
    "Night",  "Summer", "Letters", "Glass",   "River",   "Hearts", "Ghost",  "Morning",
    "Fire",   "Ocean",  "Song",    "Shadow",  "Dancing", "Paper",  "Echo",   "Winter",
    "Light",  "Garden", "Road",    "Stars",   "Rain",    "Golden", "Dream",  "Silence",
    "Mirror", "Wolves", "Été",     "Corazón", "Nacht",   "Sommar", "夜明け", "Любовь"};
inline constexpr std::array<std::string_view, 8> kSuffixes = {
    "", "", "", " (Live)", " (Remastered 2011)", " - Radio Edit", " [Demo]", " <Acoustic>"};

struct AudioKind {
  std::string_view format;  // the extension and the format string
  std::string_view codec;
  std::int64_t bitrateKbps;
  std::int64_t sampleRateHz;
};
inline constexpr std::array<AudioKind, 10> kKinds = {{
    {"mp3", "mp3", 320, 44100},
    {"mp3", "mp3", 256, 44100},
    {"mp3", "mp3", 192, 44100},
    {"flac", "flac", 1011, 44100},
    {"flac", "flac", 2304, 96000},
    {"m4a", "aac", 256, 44100},
    {"m4a", "alac", 1411, 48000},
    {"mp3", "mp3", 320, 48000},
    {"ogg", "vorbis", 192, 44100},
    {"opus", "opus", 128, 48000},
}};

inline std::string titleFor(Sequence& seq) {
  std::string title(seq.pick(kWords));
  const auto words = seq.between(1, 3);
  for (std::int64_t i = 0; i < words; ++i) {
    title += ' ';
    title += seq.pick(kWords);
  }
  title += seq.pick(kSuffixes);
  return title;
}

inline std::string hexRef(std::string_view deviceId, std::string_view path) {
  std::string material(deviceId);
  material += '\0';
  material += path;
  return crypto::hex(crypto::sha256(material));
}

}  // namespace detail

// The engine state of a companion with device identifier `deviceId` that scanned a library of
// `tracks` files, whose last scan waits for upload (the pending scan shares the snapshot).
inline engineState makeEngineState(std::string_view deviceId, int tracks) {
  using detail::Sequence;
  Sequence seq(0x5eed0000ULL + static_cast<std::uint64_t>(tracks));
  const SharedText folderRef = folderReference(deviceId, kMusicRoot);
  const Time scannedAt = *parseRfc3339("2026-12-15T10:41:07.318204Z");

  std::vector<cacheMap::value_type> entries;
  // The references seen so far, kept in one arena: freed node by node they would leave 200,000
  // scattered holes that malloc sorts on a later allocation, inside the measured persist.
  std::pmr::monotonic_buffer_resource arena;
  std::pmr::unordered_set<std::pmr::string> refs(&arena);
  int made = 0;
  for (int artist = 0; made < tracks; ++artist) {
    const auto& first = detail::kArtistFirst;
    const auto& second = detail::kArtistSecond;
    const auto combos = static_cast<int>(first.size() * second.size());
    const std::string artistName = fmt::format(
        "{} {}{}", first[artist % first.size()], second[(artist / first.size()) % second.size()],
        artist >= combos ? fmt::format(" {}", artist / combos + 1) : std::string());
    const auto albums = seq.between(4, 12);
    for (std::int64_t album = 0; album < albums && made < tracks; ++album) {
      const std::string albumName = detail::titleFor(seq);
      const std::int64_t year = seq.between(1962, 2026);
      const auto& kind = seq.pick(detail::kKinds);
      const auto discs = seq.between(1, 10) == 1 ? 2 : 1;
      const auto perDisc = seq.between(8, 14);
      for (std::int64_t disc = 1; disc <= discs && made < tracks; ++disc) {
        for (std::int64_t number = 1; number <= perDisc && made < tracks; ++number) {
          const std::string title = detail::titleFor(seq);
          const std::string path = fmt::format(
              "{}/{}/{}/{}{:02} {}.{}", kMusicRoot, artistName, albumName,
              discs > 1 ? fmt::format("{}-", disc) : std::string(), number, title, kind.format);
          inventoryFile f;
          f.Ref = detail::hexRef(deviceId, path);
          f.FolderRef = folderRef;
          f.Format = std::string(kind.format);
          f.Available = made % 97 != 0;  // a few kept from a folder that was unreachable
          const std::int64_t durationMs = seq.between(95'000, 420'000);
          f.SizeBytes = durationMs * kind.bitrateKbps / 8 + seq.between(4'000, 900'000);
          if (made % 11 == 0) {
            // No tags: names come from the file name and the probe found nothing either.
            f.Title = fmt::format("{:02} {}", number, title);
            f.MetadataSource = "filename";
          } else {
            f.Title = title;
            f.Artist = artistName;
            f.Album = albumName;
            f.Year = year;
            f.TrackNumber = number;
            f.DiscNumber = discs > 1 ? disc : (made % 3 == 0 ? 0 : 1);
            f.MetadataSource = "embedded";
            f.HasArtwork = made % 5 != 0;
            f.DurationMs = durationMs;
            f.BitrateKbps = kind.bitrateKbps;
            f.SampleRateHz = kind.sampleRateHz;
            f.AudioChannels = made % 50 == 0 ? 1 : 2;
            f.AudioCodec = std::string(kind.codec);
          }
          const std::int64_t mtimeNanos = 1'500'000'000'000'000'000LL +
                                          seq.between(0, 250'000'000) * 1'000'000'000LL +
                                          seq.between(0, 999'999'999);
          // A repeated album title with a repeated track title is the same file: keep the first.
          if (!refs.emplace(f.Ref.view()).second) continue;
          SharedText ref = f.Ref;
          entries.push_back({std::move(ref),
                             {path, std::string(kMusicRoot),
                              fmt::format("{}:{}:audio-v2", f.SizeBytes, mtimeNanos),
                              std::make_shared<const inventoryFile>(std::move(f))}});
          ++made;
        }
      }
    }
  }

  auto cache = std::make_shared<const cacheMap>(std::move(entries));
  // The snapshot lists every track in reference order, as the cache does.
  inventory inv;
  inv.DeviceID = std::string(deviceId);
  inv.DeviceName = "studio-laptop";
  inv.FolderCount = 1;
  inv.ScannedAt = scannedAt;
  inv.Files.emplace().reserve(cache->size());
  for (const auto& [ref, entry] : *cache) inv.Files->push_back(entry.Metadata);
  inv.Issues = std::vector<std::string>{"An item in a selected folder could not be read.",
                                        "An item in a selected folder could not be read."};

  engineState s;
  s.Cache = std::move(cache);
  s.Snapshot = std::make_shared<const inventory>(std::move(inv));
  s.Pending = pendingScan{"7F3C2A9E-41B6-4D0A-9C57-2E8B1F6D0A34", s.Snapshot};
  s.Task.Phase = quillmere::TaskPhase::Syncing;
  s.Task.Message = fmt::format("Uploading {} tracks to Quillmere…", tracks);
  s.Task.Total = tracks;
  s.Task.Processed = tracks;
  s.Task.NewFiles = tracks / 50;
  s.Task.Issues = 2;
  s.Task.ScanID = s.Pending->ID;
  s.Task.LastScan = scannedAt;
  s.Task.LastSynced = *parseRfc3339("2026-12-14T22:03:55.07Z");
  Time at = scannedAt;
  for (std::size_t i = 0; i < kActivityLines; ++i) {
    static constexpr std::array<std::string_view, 5> kLines = {
        "Scan finished: {} new tracks · 2 issues", "Uploaded {} tracks to Quillmere",
        "Matching finished — {} songs added", "Folder changed; rescanning <Music>",
        "Quillmere is unreachable; your scan is saved and will retry ({})"};
    s.Activity.push_back({at, fmt::format(fmt::runtime(kLines[i % kLines.size()]), i + 1)});
    at.unixSeconds -= 3'600 + static_cast<std::int64_t>(i) * 17;
    at.nanos = static_cast<std::int32_t>((at.nanos + 123'456'789) % 1'000'000'000);
  }
  s.Matching = {"1D0E3B7C-8A45-4F21-B6C9-03E7D2A1F58B", "A93F0C16-5E72-4B8D-9D04-7C1E6B2F3A85",
                "C25B8E41-0F3D-4A67-8E19-5B7C2D9A0E63"};
  return s;
}

}  // namespace quillmere::bench
