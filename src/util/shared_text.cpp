/*
 * Builds and frees the counted block behind a text, and finds equal texts in a pool. Empty text
 * never gets a block, so a null pointer is its only form, and the pool returns it without storing
 * it.
 */
#include "util/shared_text.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>

namespace quillmere {

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  if (text.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("SharedText longer than 4 GiB");
  void* memory = ::operator new(sizeof(Block) + text.size());
  block_ = ::new (memory) Block{{1}, static_cast<std::uint32_t>(text.size())};
  std::memcpy(static_cast<char*>(memory) + sizeof(Block), text.data(), text.size());
}

void SharedText::release() noexcept {
  // The last holder frees the block; acquire-release orders every holder's reads before it.
  if (block_ && block_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
  block_ = nullptr;
}

std::ostream& operator<<(std::ostream& out, const SharedText& t) {
  return out << t.view();
}

SharedText TextPool::intern(std::string_view text) {
  if (text.empty()) return {};
  // Searched by view first, so a text already pooled costs no allocation.
  if (auto it = texts_.find(text); it != texts_.end()) return *it;
  return *texts_.emplace(text).first;
}

SharedText TextPool::internShared(const SharedText& text) {
  if (text.empty()) return {};
  // Copies the handle, not the bytes; an equal text already in the pool wins.
  return *texts_.insert(text).first;
}

}  // namespace quillmere
