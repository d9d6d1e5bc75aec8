// The stand-in's song identification: each new song of an uploaded scan gets a final state
// from its own tags, and the songs resolve in upload order over a fixed number of polls of
// "/companion/matching", so a client sees the pending count fall before it reaches 0.
// Pure functions; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_writer.hpp"

namespace quillmere::standin {

enum class SongState : std::uint8_t { Matched, Partial, NeedsReview };

// "matched", "partial" or "needs_review".
std::string_view stateName(SongState state);

// Matched with title, artist and album; partial with title and artist only; needs review
// otherwise.
SongState identify(std::string_view title, std::string_view artist, std::string_view album);

// What matching keeps of an uploaded record: its reference, what the report shows of it, and
// its final state (decided from the tags as the record arrives).
struct Song {
  std::string Ref;
  std::string Title;
  std::string Artist;
  SongState State = SongState::NeedsReview;
};

// How many of `total` songs the `poll`-th poll (counting from 1) reports resolved. With
// `pollsUntilDone` = N the first N polls report songs still pending (the first one all of
// them) and poll N + 1 reports none; with N = 0 the first poll already reports none. Before
// the first poll (`poll` = 0) every song is pending.
std::int64_t resolvedAt(std::int64_t total, std::int64_t poll, std::int64_t pollsUntilDone);

// The state a song at `index` shows while the first `resolved` songs are resolved.
std::string_view shownState(const Song& song, std::size_t index, std::int64_t resolved);

// {"total", "pending", "counts", "items": [{"ref", "title", "artist_name", "state"}]} for
// `songs` with the first `resolved` of them resolved; "counts" holds every state, "pending"
// included.
void writeReport(json::Writer& w, const std::vector<Song>& songs, std::int64_t resolved);

}  // namespace quillmere::standin
