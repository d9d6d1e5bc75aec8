// The stand-in's song identification: each new song of an uploaded scan gets a final state
// from its own tags, and the songs resolve in upload order over a fixed number of polls of
// "/companion/matching", so a client sees the pending count fall before it reaches 0.
// Pure functions; no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_writer.hpp"

namespace quillmere::standin {

struct Song {
  std::string Ref;
  std::string Title;
  std::string Artist;
  std::string State;  // the final state, once resolved
};

// "matched" with title, artist and album; "partial" with title and artist only;
// "needs_review" otherwise.
std::string identify(std::string_view title, std::string_view artist, std::string_view album);

struct MatchingReport {
  std::int64_t Total = 0;
  std::int64_t Pending = 0;
  std::map<std::string, std::int64_t> Counts;  // every state, "pending" included
  std::vector<Song> Items;                     // unresolved songs carry the state "pending"
};

// The report for the `poll`-th poll (counting from 1). With `pollsUntilDone` = N the first
// N polls report songs still pending (the first one all of them) and poll N + 1 reports none;
// with N = 0 the first poll already reports none.
MatchingReport progress(const std::vector<Song>& songs, std::int64_t poll,
                        std::int64_t pollsUntilDone);

// {"total", "pending", "counts", "items": [{"ref", "title", "artist_name", "state"}]}
void write(json::Writer& w, const MatchingReport& report);

}  // namespace quillmere::standin
