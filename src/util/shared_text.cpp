#include "util/shared_text.hpp"

#include <ostream>

namespace quillmere {

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  const std::size_t size = text.size();
  auto block = std::make_shared_for_overwrite<char[]>(sizeof size + size);
  std::memcpy(block.get(), &size, sizeof size);
  std::memcpy(block.get() + sizeof size, text.data(), size);
  block_ = std::move(block);
}

std::ostream& operator<<(std::ostream& out, const SharedText& t) {
  return out << t.view();
}

SharedText TextPool::intern(std::string_view text) {
  if (text.empty()) return {};
  if (auto it = texts_.find(text); it != texts_.end()) return *it;
  return *texts_.emplace(text).first;
}

SharedText TextPool::internShared(const SharedText& text) {
  if (text.empty()) return {};
  return *texts_.insert(text).first;
}

}  // namespace quillmere
