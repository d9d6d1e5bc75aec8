#include "matching.hpp"

namespace quillmere::standin {

std::string identify(std::string_view title, std::string_view artist, std::string_view album) {
  if (title.empty() || artist.empty()) return "needs_review";
  return album.empty() ? "partial" : "matched";
}

MatchingReport progress(const std::vector<Song>& songs, std::int64_t poll,
                        std::int64_t pollsUntilDone) {
  auto total = static_cast<std::int64_t>(songs.size());
  std::int64_t resolved = total;
  if (pollsUntilDone > 0 && poll <= pollsUntilDone) resolved = total * (poll - 1) / pollsUntilDone;

  MatchingReport report;
  report.Total = total;
  report.Pending = total - resolved;
  report.Counts = {{"matched", 0}, {"needs_review", 0}, {"partial", 0}, {"pending", 0}};
  for (std::int64_t i = 0; i < total; ++i) {
    Song item = songs[static_cast<std::size_t>(i)];
    if (i >= resolved) item.State = "pending";
    ++report.Counts[item.State];
    report.Items.push_back(std::move(item));
  }
  return report;
}

void write(json::Writer& w, const MatchingReport& report) {
  w.beginObject();
  w.key("total");
  w.value(report.Total);
  w.key("pending");
  w.value(report.Pending);
  w.key("counts");
  w.beginObject();
  for (const auto& [state, count] : report.Counts) {
    w.key(state);
    w.value(count);
  }
  w.endObject();
  w.key("items");
  w.beginArray();
  for (const auto& song : report.Items) {
    w.beginObject();
    w.key("ref");
    w.value(song.Ref);
    w.key("title");
    w.value(song.Title);
    w.key("artist_name");
    w.value(song.Artist);
    w.key("state");
    w.value(song.State);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

}  // namespace quillmere::standin
