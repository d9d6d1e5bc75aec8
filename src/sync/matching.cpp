/*
 * Follows the matching of uploaded scans and exchanges the heartbeat with the service. syncPending
 * appends an accepted scan's id to `Matching`; checkMatching copies that list and the credential
 * under `mu`, asks about each id with the lock released, and then takes the lock again for every
 * update. Because the credential may change during a request, forget compares tokens before it
 * removes an id. heartbeat also works from copies, and applies the returned preference through
 * setNotifications.
 */
#include "sync/matching.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/state_codec.hpp"
#include "core/state_file.hpp"
#include "core/status.hpp"
#include "platform/system_info.hpp"
#include "service/api_client.hpp"
#include "service/device_credential.hpp"
#include "sync/matching_reply.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"

namespace quillmere {
namespace {

std::string matchingBody(const std::string& scanId) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("scanId");
  w.value(scanId);
  w.endObject();
  return out;
}

// The optional "notifications" of a heartbeat reply; null counts as absent.
Status decodePreference(json::Element e, std::optional<bool>& out) {
  return json::withObject(e, [&out](json::Object o) -> Status {
    auto value = json::find(o, "notifications");
    if (!value || value->is_null()) return {};
    bool flag = false;
    // Read into a local first, so `out` stays empty when the value is not a bool.
    if (auto read = json::read(*value, flag); !read) return read;
    out = flag;
    return {};
  });
}

enum class Forget { removed, tokenChanged };

// Removes the first `id` from `Matching` when the credential is still the one the answer was
// given to; the last removal while matching shows that everything is up to date.
Forget forget(server& s, const std::string& id, const std::string& token) EXCLUDES(s.mu) {
  MutexLock lock(s.mu);
  // The request ran without the lock, so another credential may be in place by now; its list is
  // then left untouched.
  if (s.account.credentials.Token != token) return Forget::tokenChanged;
  auto& list = s.library.state.Matching;
  if (auto it = std::find(list.begin(), list.end(), id); it != list.end()) list.erase(it);
  // Only a task still showing matching is turned to ready, so another phase, such as a retrying
  // upload, keeps its own message.
  if (list.empty() && s.library.state.Task.Phase == TaskPhase::Matching) {
    s.library.state.Task.Phase = TaskPhase::Ready;
    s.library.state.Task.Message = "Your music is up to date";
  }
  return Forget::removed;
}

}  // namespace

exchangeOutcome checkMatching(server& s) {
  std::vector<std::string> ids;
  credential cred;
  {
    MutexLock lock(s.mu);
    ids = s.library.state.Matching;
    cred = s.account.credentials;
  }
  if (cred.AccountID <= 0 || ids.empty()) return exchangeOutcome::nothing;

  for (const auto& id : ids) {
    matchingReply reply;
    auto asked = api(
        s, "/companion/matching", matchingBody(id),
        [&reply](json::Element e) { return decodeMatchingReply(e, reply); }, cred.Token);
    // Success becomes 200, which is neither 404 nor a final refusal. A 404 is forgotten silently,
    // a 410 is logged and forgotten, and a 500 ends the pass below.
    const int status = asked ? 200 : asked.error().Status;
    const bool refused = refusedForGood(status);
    const bool unknown = status == 404 || refused;
    // This id and those after it stay in `Matching` for the next try; ids already forgotten in
    // this pass stay forgotten.
    if (!asked && !unknown) return exchangeOutcome::failed;
    if (refused) {
      // Asking again would be refused again, and would hold up every scan after it.
      logLine(fmt::format("Matching of scan {} refused ({}: {}); no longer followed", id, status,
                          asked.error().Message));
    }

    if (asked && reply.Pending > 0) {
      MutexLock lock(s.mu);
      auto& task = s.library.state.Task;
      // In any other phase the task belongs to something else, such as a failed upload, and
      // progress must not overwrite it.
      if (task.Phase == TaskPhase::Ready || task.Phase == TaskPhase::Matching) {
        task.Phase = TaskPhase::Matching;
        task.Message = matchingProgress(reply.Pending);
      }
      // The id stays in the list, so the next pass asks about it again.
      continue;
    }

    // Still `accepted`, because the service did answer; the remaining ids were copied under the
    // old token and are not asked about.
    if (forget(s, id, cred.Token) == Forget::tokenChanged) return exchangeOutcome::accepted;
    // The removal is saved before the news is told, so that a restart does not find the scan again
    // and announce it twice.
    if (!persistState(s)) return exchangeOutcome::accepted;
    // A scan that added no songs is forgotten without a message.
    if (unknown || reply.Total == 0) continue;

    const matchingNews news = matchingFinished(reply);
    addActivity(s, news.Title + ": " + news.Text);
    notify(s, news.Title, news.Text);
    // Saved again because the activity entry came after the first save.
    persistStateOrLog(s);
  }
  return exchangeOutcome::accepted;
}

std::string heartbeatBody(const scanTask& task) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("architecture");
  w.value(architectureName());
  w.key("platform");
  w.value(platformName());
  w.key("task");
  encode(w, task);
  w.key("version");
  w.value(kVersion);
  w.endObject();
  return out;
}

exchangeOutcome heartbeat(server& s) {
  credential cred;
  scanTask task;
  bool notifications;
  {
    MutexLock lock(s.mu);
    cred = s.account.credentials;
    task = s.library.state.Task;
    notifications = s.config.Notifications;
  }
  if (cred.AccountID <= 0) return exchangeOutcome::nothing;

  std::optional<bool> preference;
  auto sent = api(
      s, "/companion/heartbeat", heartbeatBody(task),
      [&preference](json::Element e) { return decodePreference(e, preference); }, cred.Token);
  if (!sent) {
    // The token that was sent is passed along, since the credential may have been replaced during
    // the request.
    if (sent.error().Status == 401) clearCredentialIfToken(s, cred.Token);
    return exchangeOutcome::failed;
  }
  // An absent preference changes nothing, and an equal one is skipped so that setNotifications
  // does not run on every heartbeat.
  if (preference && *preference != notifications) {
    // The preference stays as it was; the next heartbeat brings the service's value again.
    if (auto set = setNotifications(s, *preference); !set)
      logLine("Notification preference could not be saved: " + set.error().message);
  }
  return exchangeOutcome::accepted;
}

}  // namespace quillmere
