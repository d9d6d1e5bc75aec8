/*
 * Hands out queued replies in the order they were pushed and parks calls on one condition
 * variable, which both release() and stop() signal. Waiting gives up the mutex, so other calls can
 * go on meanwhile.
 */
#include "script.hpp"

namespace quillmere::standin {

void Script::push(const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(mu_);
  queues_[path].push_back(std::move(reply));
}

std::optional<ScriptedReply> Script::next(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(path);
  if (it == queues_.end() || it->second.empty()) return std::nullopt;
  ScriptedReply reply = std::move(it->second.front());
  it->second.pop_front();
  return reply;
}

void Script::clear() {
  std::lock_guard lock(mu_);
  queues_.clear();
}

bool Script::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  return !stopped_.wait_for(lock, delay, [&] { return stopping_; });
}

bool Script::hold() {
  std::unique_lock lock(mu_);
  // The count on entry ties a release to the calls already waiting: one that enters at 3 goes on
  // at 4, and a release before it has no effect.
  const std::uint64_t at = releases_;
  ++held_;
  stopped_.wait(lock, [&] { return stopping_ || releases_ != at; });
  --held_;
  return !stopping_;
}

std::size_t Script::release() {
  std::size_t n;
  {
    std::lock_guard lock(mu_);
    n = held_;
    ++releases_;
  }
  stopped_.notify_all();
  return n;
}

std::size_t Script::held() {
  std::lock_guard lock(mu_);
  return held_;
}

void Script::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
}

}  // namespace quillmere::standin
