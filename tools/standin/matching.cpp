/*
 * Decides each song's final state from its tags and works out how much of that a given poll may
 * show. resolvedAt turns the poll number into a count of resolved songs, and shownState and
 * writeReport treat that many songs from the front of the list as done. The report reads the shown
 * fields back from the stored records, so offsets and records must belong to the same scan.
 */
#include "matching.hpp"

#include <array>

namespace quillmere::standin {

std::string_view stateName(SongState state) {
  switch (state) {
    case SongState::Matched:
      return "matched";
    case SongState::Partial:
      return "partial";
    case SongState::NeedsReview:
      break;
  }
  // Reached by NeedsReview through its break, and by any value outside the enum.
  return "needs_review";
}

SongState identify(std::string_view title, std::string_view artist, std::string_view album) {
  if (title.empty() || artist.empty()) return SongState::NeedsReview;
  return album.empty() ? SongState::Partial : SongState::Matched;
}

std::int64_t resolvedAt(std::int64_t total, std::int64_t poll, std::int64_t pollsUntilDone) {
  if (poll <= 0) return 0;
  // Multiplies before dividing, since (poll - 1) / pollsUntilDone alone would round down to 0.
  // With 10 songs and 2 polls, poll 1 gives 0, poll 2 gives 5 and poll 3 falls through to all 10.
  if (pollsUntilDone > 0 && poll <= pollsUntilDone) return total * (poll - 1) / pollsUntilDone;
  return total;
}

std::string_view shownState(const Song& song, std::size_t index, std::int64_t resolved) {
  return static_cast<std::int64_t>(index) < resolved ? stateName(song.State) : "pending";
}

ShownFields readShown(simdjson::dom::parser& parser, std::string_view records, const Song& song) {
  ShownFields shown;
  simdjson::dom::object record;
  // Begin must not lie past the end of the records, or substr throws.
  auto parsed = json::parse(parser, records.substr(song.Begin, song.Size));
  // The store keeps only records that parsed as objects, so a failure here cannot happen.
  if (parsed && parsed->get_object().get(record) == simdjson::SUCCESS) {
    (void)json::Fields(record)
        .field("ref", shown.Ref)
        .field("title", shown.Title)
        .field("artist", shown.Artist)
        .status();
  }
  return shown;
}

void writeReport(json::Writer& w, std::string_view records, const std::vector<Song>& songs,
                 std::int64_t resolved) {
  const auto total = static_cast<std::int64_t>(songs.size());
  // In the order the counts are written: matched, needs_review, partial.
  std::array<std::int64_t, 3> counts{};
  for (std::size_t i = 0; i < songs.size() && static_cast<std::int64_t>(i) < resolved; ++i) {
    switch (songs[i].State) {
      case SongState::Matched:
        ++counts[0];
        break;
      case SongState::NeedsReview:
        ++counts[1];
        break;
      case SongState::Partial:
        ++counts[2];
        break;
    }
  }
  // The minimum keeps this from going below 0 when resolved exceeds the number of songs, so the
  // counts always add up to the total.
  const std::int64_t pending = total - std::min(resolved, total);
  w.beginObject();
  w.key("total");
  w.value(total);
  w.key("pending");
  w.value(pending);
  w.key("counts");
  w.beginObject();
  w.key("matched");
  w.value(counts[0]);
  w.key("needs_review");
  w.value(counts[1]);
  w.key("partial");
  w.value(counts[2]);
  w.key("pending");
  w.value(pending);
  w.endObject();
  w.key("items");
  w.beginArray();
  // One parser serves the whole loop to reuse its buffers; ShownFields holds its own strings, so
  // the next parse does not disturb them.
  simdjson::dom::parser parser;
  for (std::size_t i = 0; i < songs.size(); ++i) {
    const ShownFields shown = readShown(parser, records, songs[i]);
    w.beginObject();
    w.key("ref");
    w.value(shown.Ref);
    w.key("title");
    w.value(shown.Title);
    w.key("artist_name");
    w.value(shown.Artist);
    w.key("state");
    w.value(shownState(songs[i], i, resolved));
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

}  // namespace quillmere::standin
