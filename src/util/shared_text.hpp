// Immutable text that many records hold at once: the music folder of every track under it, the
// artist and album of every track of an album, a handful of formats and codecs. A copy shares
// the one block (reference count, length and bytes in a single allocation), so a value held
// by 100,000 records costs its bytes once and a pointer each. The block is counted in place
// (count and length in 8 bytes, then the bytes), so that a library's three texts per track
// cost no more than their bytes and a word: the handle is one pointer.
//
// `TextPool` makes equal texts share: every text put through one pool comes out as the one
// object first seen with those bytes. A pool is a local of the code that builds many records
// (a scan, a state restore) and ends with it; the texts live on in the records.
//
// Thread rules: a SharedText is immutable, and its copies may be made and dropped on any
// thread (the count is atomic). A TextPool is used by one thread at a time.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace quillmere {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string_view text);  // NOLINT(google-explicit-constructor): a text is a text
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}  // NOLINT
  SharedText(const char* text) : SharedText(std::string_view(text)) {}         // NOLINT
  SharedText(const SharedText& o) noexcept : block_(o.block_) {
    if (block_) block_->count.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  SharedText& operator=(const SharedText& o) noexcept {
    SharedText copy(o);
    std::swap(block_, copy.block_);
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    SharedText taken(std::move(o));
    std::swap(block_, taken.block_);
    return *this;
  }
  ~SharedText() { release(); }

  std::string_view view() const {
    if (!block_) return {};
    return {block_->bytes(), block_->size};
  }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view()); }
  bool empty() const { return !block_; }
  std::size_t size() const { return view().size(); }
  // Whether the two hold the very same block (equal texts from one pool always do).
  bool sameAs(const SharedText& o) const { return block_ == o.block_; }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.block_ == b.block_ || a.view() == b.view();
  }
  // Exact matches for the other text types, so that no comparison has two equal ways in.
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const char* b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& t);

 private:
  // The holders' count and the length, then the bytes, in one allocation; null for the empty
  // text. Made and freed only by this class.
  struct Block {
    std::atomic<std::uint32_t> count;
    std::uint32_t size;
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  };
  static_assert(sizeof(Block) == 8);
  void release() noexcept;

  Block* block_ = nullptr;
};

class TextPool {
 public:
  // The pool's text with the bytes of `text`, added when the pool has none yet.
  SharedText intern(std::string_view text);
  // Adds `text` itself (and returns it) unless the pool holds those bytes already.
  SharedText internShared(const SharedText& text);
  std::size_t size() const { return texts_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
    std::size_t operator()(const SharedText& t) const { return (*this)(t.view()); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(const SharedText& a, const SharedText& b) const { return a == b; }
    bool operator()(std::string_view a, const SharedText& b) const { return a == b.view(); }
    bool operator()(const SharedText& a, std::string_view b) const { return a.view() == b; }
  };
  std::unordered_set<SharedText, Hash, Equal> texts_;
};

}  // namespace quillmere

template <>
struct fmt::formatter<quillmere::SharedText> : fmt::formatter<std::string_view> {
  auto format(const quillmere::SharedText& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
