// The user texts of matching: progress with its plural rule, and the title and text of a
// finished scan for each shape of reply.
#include "sync/matching_reply.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// Pins the user texts of matching and the decoding that feeds them. A running scan gets one line
// made from a count; a finished one passes a matchingReply, with its total, pending and matched
// counts and its items, and gets a title and a text back. The last test covers the step before,
// from the service's JSON to that struct.
TEST(MatchingProgress, PluralRule) {
  EXPECT_EQ(matchingProgress(1), "Matching 1 new song: artist, album and artwork");
  EXPECT_EQ(matchingProgress(3), "Matching 3 new songs: artist, album and artwork");
  // Zero takes the plural, so the rule has to ask for exactly one; asking for more than one would
  // give "0 new song".
  EXPECT_EQ(matchingProgress(0), "Matching 0 new songs: artist, album and artwork");
}

TEST(MatchingFinished, Table) {
  const matchingItem matchedA{"Song A", "Artist A", "matched"};
  const matchingItem matchedB{"Song B", "Artist B", "matched"};
  const matchingItem matchedC{"Song C", "Artist C", "matched"};
  const matchingItem partial{"Half", "Someone", "partial"};
  const matchingItem review{"Unknown", "Nobody", "needs_review"};
  // The number needing attention is the total less the matched count, whatever the items say: {3,
  // 0, 0} gives 3 although both listed songs are matched. With a total of 1 and an item present,
  // the item's state chooses the wording instead.
  const struct {
    const char* name;
    matchingReply reply;
    std::string title;
    // Names follow the summary when the matched count is above zero: the first two matched items
    // in list order, so matchedC is left out. The space before them stays even if the list is
    // empty, as in the row without items.
    std::string text;
  } cases[] = {
      {"one matched song",
       {1, 0, 1, {matchedA}},
       "New song matched",
       "Artist A \u2014 Song A. Album and artwork found."},
      {"one partial song",
       {1, 0, 0, {partial}},
       "1 new song added",
       "Someone \u2014 Half. Identified; some album details or artwork still need attention."},
      {"one song needing help",
       {1, 0, 0, {review}},
       "1 new song added",
       "Unknown. Ready to play; open Quillmere to help identify it."},
      {"one song, state absent",
       {1, 0, 0, {{"Bare", "", ""}}},
       "1 new song added",
       "Bare. Ready to play; open Quillmere to help identify it."},
      {"one song, empty artist and title",
       {1, 0, 1, {{"", "", "matched"}}},
       "New song matched",
       " \u2014 . Album and artwork found."},
      {"one song without items",
       {1, 0, 1, {}},
       "1 new song added",
       "1 fully matched \u00b7 0 need attention. Your music is ready to play. "},
      {"first two matched of four are named",
       {5, 0, 3, {review, matchedA, matchedB, partial, matchedC}},
       "5 new songs added",
       "3 fully matched \u00b7 2 need attention. Your music is ready to play. "
       "Artist A \u2014 Song A; Artist B \u2014 Song B"},
      {"one matched named",
       {2, 0, 1, {partial, matchedA}},
       "2 new songs added",
       "1 fully matched \u00b7 1 need attention. Your music is ready to play. Artist A \u2014 Song "
       "A"},
      {"no counts: nothing named",
       {3, 0, 0, {matchedA, matchedB}},
       "3 new songs added",
       "0 fully matched \u00b7 3 need attention. Your music is ready to play."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto news = matchingFinished(c.reply);
    EXPECT_EQ(news.Title, c.title);
    EXPECT_EQ(news.Text, c.text);
  }
}

TEST(MatchingFinished, DashAndDotAreSingleCharacters) {
  // Two songs with one matched give the counts, which hold the dot, and a name, which holds the
  // dash; the text for a single song has no dot.
  auto news = matchingFinished({2, 0, 1, {{"T", "A", "matched"}}});
  EXPECT_NE(news.Text.find("\xc2\xb7"), std::string::npos);        // U+00B7 in UTF-8
  EXPECT_NE(news.Text.find(" \xe2\x80\x94 "), std::string::npos);  // U+2014 in UTF-8
}

// Missing and null fields keep their zero or empty default and a null item becomes an empty one,
// but a value of the wrong type fails the decoding.
TEST(DecodeMatchingReply, LenientShapes) {
  const struct {
    const char* name;
    const char* json;
    bool ok;
    matchingReply expected;
  } cases[] = {
      {"full",
       R"({"total":2,"pending":1,"counts":{"matched":1,"pending":1},"items":[{"title":"T","artist_name":"A","state":"matched","ref":"x"}]})",
       true,
       {2, 1, 1, {{"T", "A", "matched"}}}},
      {"empty object", "{}", true, {}},
      {"nulls", R"({"total":null,"counts":null,"items":null})", true, {}},
      {"key case", R"({"Total":4,"PENDING":2,"Counts":{"Matched":3}})", true, {4, 2, 3, {}}},
      {"null item", R"({"items":[null]})", true, {0, 0, 0, {{}}}},
      {"pending as text", R"({"pending":"2"})", false, {}},
      {"items not a list", R"({"items":{}})", false, {}},
      {"matched as text", R"({"counts":{"matched":"1"}})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser owns the memory that the parsed document points into, so it has to outlive doc.
    simdjson::dom::parser parser;
    auto doc = json::parse(parser, c.json);
    ASSERT_TRUE(doc);
    matchingReply reply;
    auto read = decodeMatchingReply(*doc, reply);
    EXPECT_EQ(read.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(reply.Total, c.expected.Total);
    EXPECT_EQ(reply.Pending, c.expected.Pending);
    EXPECT_EQ(reply.Matched, c.expected.Matched);
    // Fatal on a mismatch, because the loop below indexes the expected items by the size of the
    // decoded list.
    ASSERT_EQ(reply.Items.size(), c.expected.Items.size());
    for (std::size_t i = 0; i < reply.Items.size(); ++i) {
      EXPECT_EQ(reply.Items[i].Title, c.expected.Items[i].Title);
      EXPECT_EQ(reply.Items[i].Artist, c.expected.Items[i].Artist);
      EXPECT_EQ(reply.Items[i].State, c.expected.Items[i].State);
    }
  }
}

}  // namespace
}  // namespace quillmere
