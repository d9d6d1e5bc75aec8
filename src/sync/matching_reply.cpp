/*
 * Turns the service's JSON reply about one scan into a matchingReply, and that into the texts
 * shown to the user. decodeMatchingReply hands the nested counts and items to their own decoders;
 * checkMatching then uses matchingProgress while songs are pending and matchingFinished
 * afterwards. The functions share no state beyond constants.
 */
#include "sync/matching_reply.hpp"

#include <fmt/format.h>

namespace quillmere {
namespace {

// " — " with U+2014 EM DASH, and U+00B7 MIDDLE DOT, written as UTF-8.
constexpr std::string_view kDash = " \u2014 ";
constexpr std::string_view kDot = "\u00b7";

// Only exactly 1 is singular, so 0 reads "0 new songs".
std::string_view plural(std::int64_t n) {
  return n == 1 ? "" : "s";
}

std::string name(const matchingItem& item) {
  return item.Artist + std::string(kDash) + item.Title;
}

Status decodeItem(json::Element e, matchingItem& item) {
  return json::withObject(e, [&item](json::Object o) {
    return json::Fields(o)
        .field("title", item.Title)
        .field("artist_name", item.Artist)
        .field("state", item.State)
        .status();
  });
}

Status decodeItems(json::Element e, std::vector<matchingItem>& items) {
  // A null list counts as absent and leaves `items` as it was.
  if (e.is_null()) return {};
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS)
    return fail("expected array, got " + std::string(json::typeName(e)));
  items.clear();
  for (json::Element item : arr) {
    // Each item is decoded in place at the end of the vector; the first one that cannot be read
    // ends the list with its error.
    if (auto read = decodeItem(item, items.emplace_back()); !read) return read;
  }
  return {};
}

Status decodeCounts(json::Element e, std::int64_t& matched) {
  return json::withObject(
      e, [&matched](json::Object o) { return json::Fields(o).field("matched", matched).status(); });
}

}  // namespace

Status decodeMatchingReply(json::Element e, matchingReply& out) {
  return json::withObject(e, [&out](json::Object o) {
    return json::Fields(o)
        .field("total", out.Total)
        .field("pending", out.Pending)
        .field("counts", out.Matched, decodeCounts)
        .field("items", out.Items, decodeItems)
        .status();
  });
}

std::string matchingProgress(std::int64_t pending) {
  return fmt::format("Matching {} new song{}: artist, album and artwork", pending, plural(pending));
}

matchingNews matchingFinished(const matchingReply& reply) {
  const std::int64_t total = reply.Total;
  const std::int64_t matched = reply.Matched;
  matchingNews news;
  // With a total of 12 and 9 matched, the title is "12 new songs added" and the text starts "9
  // fully matched", then says "3 need attention".
  news.Title = fmt::format("{} new song{} added", total, plural(total));
  news.Text = fmt::format("{} fully matched {} {} need attention. Your music is ready to play.",
                          matched, kDot, total - matched);
  // A single song is described by its own state instead of counts; if the reply lists no items,
  // the count texts above stand.
  if (total == 1 && !reply.Items.empty()) {
    const matchingItem& song = reply.Items.front();
    if (song.State == "matched") {
      news.Title = "New song matched";
      news.Text = name(song) + ". Album and artwork found.";
    } else if (song.State == "partial") {
      // The title stays "1 new song added" here and in the next case; only a full match replaces
      // it.
      news.Text = name(song) + ". Identified; some album details or artwork still need attention.";
    } else {
      // Any other state names the title alone, without the artist.
      news.Text = song.Title + ". Ready to play; open Quillmere to help identify it.";
    }
    return news;
  }
  if (matched > 0) {
    // At most two matched songs are named, in the reply's order.
    news.Text += ' ';
    int named = 0;
    for (const auto& item : reply.Items) {
      if (item.State != "matched") continue;
      // The counter rises as it is tested, so the separator comes only before the second name:
      // three matched songs A, B and C give "A; B", and the loop stops there.
      if (named++ > 0) news.Text += "; ";
      news.Text += name(item);
      if (named == 2) break;
    }
  }
  return news;
}

}  // namespace quillmere
