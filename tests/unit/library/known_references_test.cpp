// The references a scan takes from the last cache instead of computing them: each one found
// must be the digest of the very path asked for, and nothing else may be found.
#include "library/known_references.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "library/file_reference.hpp"

namespace quillmere {
namespace {

constexpr std::string_view kDevice = "device-1";

crypto::Digest digestOf(std::string_view deviceId, std::string_view path) {
  crypto::Sha256 h;
  return referenceDigest(h, deviceId, {path});
}

cacheMap::value_type entryAt(std::string_view path, std::string ref) {
  cachedEntry e;
  e.Path = path;
  e.Root = "/m";
  e.Stamp = "1:2:audio-v2";
  return {SharedText(ref), std::move(e)};
}

cacheMap::value_type entryAt(std::string_view path) {
  return entryAt(path, fileReference(kDevice, path));
}

std::shared_ptr<const cacheMap> cacheOf(std::vector<cacheMap::value_type> entries) {
  return std::make_shared<const cacheMap>(std::move(entries));
}

// What `folder` finds for each of `relatives`, asked in that order.
std::vector<std::optional<crypto::Digest>> lookUp(const knownReferences& known,
                                                  std::string_view root,
                                                  const std::vector<std::string>& relatives) {
  auto folder = known.below(root);
  std::vector<std::optional<crypto::Digest>> found;
  for (const auto& relative : relatives) {
    const cacheMap::value_type* entry = folder.find(relative);
    found.push_back(entry ? std::optional(knownReferences::folder::reference(*entry))
                          : std::nullopt);
  }
  return found;
}

TEST(KnownReferencesTest, FindsTheReferenceOfEveryPathTheCacheHoldsBelowTheFolder) {
  const auto cache = cacheOf({
      entryAt("/m/a/1.mp3"),
      entryAt("/m/a/2.mp3"),
      entryAt("/m/ab/3.mp3"),  // shares the prefix "/m/a" without lying in /m/a
      entryAt("/m/b.mp3"),
      entryAt("/m2/c.mp3"),  // shares the prefix "/m" without lying in /m
      entryAt("/n/x.mp3"),
  });
  knownReferences known;
  crypto::Sha256 h;
  known.refresh(cache, kDevice, h);

  struct Case {
    std::string root;
    std::vector<std::string> relatives;             // ascending, as a walk lists them
    std::vector<std::optional<std::string>> paths;  // the path found for each, if any
  };
  const std::vector<Case> cases = {
      {"/m",
       {"a/1.mp3", "a/15.mp3", "a/2.mp3", "ab/3.mp3", "b.mp3", "c.mp3"},
       {"/m/a/1.mp3", std::nullopt, "/m/a/2.mp3", "/m/ab/3.mp3", "/m/b.mp3", std::nullopt}},
      {"/m/", {"a/1.mp3", "b.mp3"}, {"/m/a/1.mp3", "/m/b.mp3"}},
      {"/m/a", {"1.mp3", "2.mp3", "3.mp3"}, {"/m/a/1.mp3", "/m/a/2.mp3", std::nullopt}},
      {"/m2", {"c.mp3"}, {"/m2/c.mp3"}},
      {"/", {"m/b.mp3", "n/x.mp3"}, {"/m/b.mp3", "/n/x.mp3"}},
      {"/o", {"a/1.mp3"}, {std::nullopt}},
      // Asked out of order, a file is missed, never mistaken for another.
      {"/m", {"b.mp3", "a/1.mp3"}, {"/m/b.mp3", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    std::vector<std::optional<crypto::Digest>> expected;
    for (const auto& path : c.paths)
      expected.push_back(path ? std::optional(digestOf(kDevice, *path)) : std::nullopt);
    EXPECT_EQ(lookUp(known, c.root, c.relatives), expected);
  }
}

TEST(KnownReferencesTest, AnEntryWhoseReferenceIsNotThatOfItsPathIsNotUsed) {
  const std::string other = fileReference(kDevice, "/m/elsewhere.mp3");
  std::string upper = fileReference(kDevice, "/m/upper.mp3");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto cache = cacheOf({
      entryAt("/m/moved.mp3", other),
      entryAt("/m/short.mp3", "abc"),
      entryAt("/m/upper.mp3", upper),
      entryAt("/m/z.mp3"),
  });
  knownReferences known;
  crypto::Sha256 h;
  known.refresh(cache, kDevice, h);
  EXPECT_EQ(lookUp(known, "/m", {"moved.mp3", "short.mp3", "upper.mp3", "z.mp3"}),
            (std::vector<std::optional<crypto::Digest>>{std::nullopt, std::nullopt, std::nullopt,
                                                        digestOf(kDevice, "/m/z.mp3")}));
}

TEST(KnownReferencesTest, FollowsTheCacheAndTheDeviceItIsRefreshedWith) {
  knownReferences known;
  crypto::Sha256 h;
  auto first = cacheOf({entryAt("/m/a.mp3")});
  known.refresh(first, kDevice, h);
  EXPECT_EQ(lookUp(known, "/m", {"a.mp3"}).front(), digestOf(kDevice, "/m/a.mp3"));

  // Under another device the same path has another reference: the old ones are not used.
  known.refresh(first, "device-2", h);
  EXPECT_EQ(lookUp(known, "/m", {"a.mp3"}).front(), std::nullopt);

  // A new cache replaces the old one, which is gone by the time of the next scan.
  known.refresh(first, kDevice, h);
  first.reset();
  const auto second = cacheOf({entryAt("/m/b.mp3")});
  known.refresh(second, kDevice, h);
  EXPECT_EQ(
      lookUp(known, "/m", {"a.mp3", "b.mp3"}),
      (std::vector<std::optional<crypto::Digest>>{std::nullopt, digestOf(kDevice, "/m/b.mp3")}));

  known.refresh(nullptr, kDevice, h);
  EXPECT_EQ(lookUp(known, "/m", {"b.mp3"}).front(), std::nullopt);
}

}  // namespace
}  // namespace quillmere
