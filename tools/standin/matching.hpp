// The stand-in's song identification: each new song of an uploaded scan gets a final state
// from its own tags, and the songs resolve in upload order over a fixed number of polls of
// "/companion/matching", so a client sees the pending count fall before it reaches 0.
// Pure functions; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace quillmere::standin {

enum class SongState : std::uint8_t { Matched, Partial, NeedsReview };

// "matched", "partial" or "needs_review".
std::string_view stateName(SongState state);

// Matched with title, artist and album; partial with title and artist only; needs review
// otherwise.
SongState identify(std::string_view title, std::string_view artist, std::string_view album);

// What matching keeps of an uploaded record: where the record lies in its scan's records, and
// its final state (decided from the tags as the record arrives). What a reply shows of the
// song is read back from the record when a reply is written, so that 100,000 songs cost
// little beside the records themselves.
struct Song {
  std::uint64_t Begin = 0;  // offset of the record's JSON in the scan's records
  std::uint32_t Size = 0;   // its length
  SongState State = SongState::NeedsReview;
};

// The fields of a song's record that replies show.
struct ShownFields {
  std::string Ref;
  std::string Title;
  std::string Artist;
};

// Reads back the shown fields of `song` from the scan's `records`, which hold the record as the
// store accepted it. `parser` is reused from one song to the next.
ShownFields readShown(simdjson::dom::parser& parser, std::string_view records, const Song& song);

// How many of `total` songs the `poll`-th poll (counting from 1) reports resolved. With
// `pollsUntilDone` = N the first N polls report songs still pending (the first one all of
// them) and poll N + 1 reports none; with N = 0 the first poll already reports none. Before
// the first poll (`poll` = 0) every song is pending.
std::int64_t resolvedAt(std::int64_t total, std::int64_t poll, std::int64_t pollsUntilDone);

// The state a song at `index` shows while the first `resolved` songs are resolved.
std::string_view shownState(const Song& song, std::size_t index, std::int64_t resolved);

// {"total", "pending", "counts", "items": [{"ref", "title", "artist_name", "state"}]} for
// `songs`, whose records lie in `records`, with the first `resolved` of them resolved;
// "counts" holds every state, "pending" included.
void writeReport(json::Writer& w, std::string_view records, const std::vector<Song>& songs,
                 std::int64_t resolved);

}  // namespace quillmere::standin
