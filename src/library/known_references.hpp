// The references of the files a scan cache already holds, found by path. A file's reference
// is the SHA-256 of its device and path; for a library of 100,000 files that digest is most of
// what a scan of an unchanged library computes. The cache holds the path of every reference
// it names, so a file found again at a path the cache holds has the reference of that entry.
//
// The index is built from one cache and one device, and every entry's reference is checked
// against its path when it is built: a reference found here is the one the digest would give.
// It holds no part of the cache alive: once the cache it was built from is replaced and freed,
// the next `refresh` builds it again from the new one.
//
// Thread rules: used by one thread at a time (the scan worker, under scanMu).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_state.hpp"
#include "util/crypto.hpp"

namespace quillmere {

class knownReferences {
 public:
  // Makes the index that of `cache` under `deviceId`, unless it is already; `h` computes the
  // digests the entries are checked with.
  void refresh(const std::shared_ptr<const cacheMap>& cache, std::string_view deviceId,
               crypto::Sha256& h);

  // Looks up the files of one folder, asked in ascending order of relative path (as a walk
  // lists them). Valid while the cache given to `refresh` lives and the index is not
  // refreshed.
  class folder {
   public:
    // The cache's entry for the file `relative` below the folder, or null when the cache
    // holds no entry at its path.
    const cacheMap::value_type* find(std::string_view relative);
    // The reference of an entry `find` returned, before hex encoding.
    static crypto::Digest reference(const cacheMap::value_type& entry);

   private:
    friend class knownReferences;
    using entry = const cacheMap::value_type*;
    folder(std::string prefix, std::vector<entry>::const_iterator at,
           std::vector<entry>::const_iterator end)
        : prefix_(std::move(prefix)), at_(at), end_(end) {}

    std::string prefix_;  // the folder's path and the separator every path below it starts with
    std::vector<entry>::const_iterator at_, end_;
  };
  folder below(std::string_view root) const;

 private:
  std::weak_ptr<const cacheMap> from_;
  std::string deviceId_;
  std::vector<folder::entry> byPath_;  // the entries checked, ascending by the bytes of the path
};

}  // namespace quillmere
