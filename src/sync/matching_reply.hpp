// The service's report on the matching of one uploaded scan, and the user texts made from it:
// the progress line of the task and the title and text told once a scan is fully matched.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/json_reader.hpp"

namespace quillmere {

struct matchingItem {
  std::string Title;   // "title"
  std::string Artist;  // "artist_name"
  std::string State;   // "matched", "partial"; anything else needs the user's help
};

struct matchingReply {
  std::int64_t Total = 0;
  std::int64_t Pending = 0;
  std::int64_t Matched = 0;  // "counts"."matched"; the other counts are not read
  std::vector<matchingItem> Items;
};

// Binds a reply the lenient way: absent keys and nulls count as 0 or empty.
Status decodeMatchingReply(json::Element e, matchingReply& out);

// "Matching %d new song%s: artist, album and artwork"
std::string matchingProgress(std::int64_t pending);

struct matchingNews {
  std::string Title;
  std::string Text;
};

// What the user is told once nothing of the scan is pending any more.
matchingNews matchingFinished(const matchingReply& reply);

}  // namespace quillmere
