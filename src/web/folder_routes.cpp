/*
 * Changes the watched-folder list for two requests, one adding the directory picked in the
 * desktop's dialog and one removing by position. Both edit the list in a lambda given to
 * changeConfig, which reports back through a captured flag, and then choose the reply from that
 * flag and the call's result. A scan is requested only after a folder was really added or removed.
 */
#include "web/folder_routes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>

#include "http/reply.hpp"
#include "platform/folder_picker.hpp"
#include "util/absolute_path.hpp"
#include "util/log.hpp"
#include "util/trim_space.hpp"

namespace quillmere::web {
namespace {

// The resolved directory an answer of the picker names: absolute, every link followed.
std::optional<std::string> resolvedDirectory(const std::string& answer) {
  auto absolute = absolutePath(answer);
  if (!absolute) return std::nullopt;
  // With a null buffer realpath allocates the result itself, so it is released with free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(absolute->c_str(), nullptr),
                                                   std::free);
  if (!real) return std::nullopt;
  struct stat st = {};
  if (::stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::string(real.get());
}

void writeFolder(http::Response& res, std::size_t count, const std::string& deviceId,
                 const std::string& folder) {
  http::writeJSON(res, [&](json::Writer& w) {
    w.beginObject();
    w.key("folderCount");
    w.value(static_cast<std::int64_t>(count));
    w.key("folderName");
    w.value(folderName(folder));
    w.key("folderRef");
    w.value(folderReference(deviceId, folder));
    w.endObject();
  });
}

// A decimal integer with an optional sign, nothing else.
std::optional<long long> parseIndex(std::string_view text) {
  // from_chars takes a minus but no plus, so the plus is dropped here; "+-3" would otherwise pass
  // as -3.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "3x" stops before the end of the text, and a number too large for long long sets `ec`; both
  // give no index.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void pickMusicFolder(server& s, http::Request&, http::Response& res) {
  MutexLock picking(s.pickerMu, std::defer_lock);
  if (!picking.try_lock()) return http::writeError(res, "folder picker already open", 409);

  // The dialog also ends with the companion, so that shutdown never waits on it.
  std::stop_token stop;
  {
    // Held only to fetch the token, so `mu` is free while the dialog is open.
    MutexLock lock(s.mu);
    stop = s.background.context.get_token();
  }
  const auto deadline = std::chrono::steady_clock::now() + kPickDeadline;
  auto answer =
      s.desktop.pickFolder ? s.desktop.pickFolder(stop, deadline) : fail("no folder picker");
  if (!answer) {
    if (isPickCancelled(answer.error())) {
      res.status = 204;
      return;
    }
    logLine("folder picker failed: " + answer.error().message);
    return http::writeError(res, "folder picker could not open", 500);
  }
  // A blank answer counts as a cancelled dialog.
  if (trimSpace(*answer).empty()) {
    res.status = 204;
    return;
  }
  auto folder = resolvedDirectory(*answer);
  if (!folder) return http::writeError(res, "folder cannot be opened", 400);

  bool known = false;
  auto changed = changeConfig(s, [&](config& c) {
    // Compares the resolved path, so a folder picked through a link matches its resolved entry.
    known = std::find(c.Folders.begin(), c.Folders.end(), *folder) != c.Folders.end();
    if (!known) c.Folders.push_back(*folder);
    return !known;
  });
  if (!changed) return http::writeError(res, "could not save folder", 500);
  // A folder already listed gets the same reply, without a scan.
  if (!known) s.wake.offer(ScanReason::FolderAdded);
  writeFolder(res, changed->Folders.size(), changed->DeviceID, *folder);
}

void removeFolder(server& s, http::Request& req, http::Response& res) {
  auto index = parseIndex(req.param("index"));
  if (!index) return http::writeError(res, "404 page not found", 404);
  bool inRange = false;
  auto changed = changeConfig(s, [&](config& c) {
    // Checked against the very list being edited. With two folders, 0 and 1 pass; -1 fails before
    // the cast could make it huge.
    inRange = *index >= 0 && static_cast<unsigned long long>(*index) < c.Folders.size();
    if (inRange) c.Folders.erase(c.Folders.begin() + *index);
    return inRange;
  });
  // A bad position is told apart from a failed change, which gives 500.
  if (changed && !inRange) return http::writeError(res, "404 page not found", 404);
  if (!changed) return http::writeError(res, "could not remove folder", 500);
  s.wake.offer(ScanReason::FolderRemoved);
  http::writeJSON(res, [&](json::Writer& w) {
    w.beginObject();
    w.key("folderCount");
    w.value(static_cast<std::int64_t>(changed->Folders.size()));
    w.endObject();
  });
}

}  // namespace quillmere::web
