#include "account/pairing.hpp"

#include "core/task_phase.hpp"
#include "platform/secret_store.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"

namespace quillmere {
namespace {

bool valid(const credential& c) {
  return c.AccountID > 0 && c.Token.size() == 64 && c.BrowserSecret.size() == 64;
}

}  // namespace

std::string encodeCredential(const credential& c) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("accountId");
  w.value(c.AccountID);
  w.key("token");
  w.value(c.Token);
  w.key("browserSecret");
  w.value(c.BrowserSecret);
  w.endObject();
  return out;
}

Status decodeCredential(json::Element e, credential& c) {
  return json::withObject(e, [&c](json::Object o) {
    return json::Fields(o)
        .field("accountId", c.AccountID)
        .field("token", c.Token)
        .field("browserSecret", c.BrowserSecret)
        .status();
  });
}

namespace {

// The stored text as a valid credential.
Result<credential> decodeStored(std::string_view stored) {
  simdjson::dom::parser parser;
  auto doc = json::parse(parser, stored);
  if (!doc) return std::unexpected(doc.error());
  credential c;
  if (auto read = decodeCredential(*doc, c); !read) return std::unexpected(read.error());
  if (!valid(c)) return fail("invalid saved device credential");
  return c;
}

// Once the keyring is unlocked, on the watch's thread: true when the wait is over.
bool loadUnlocked(server& s) EXCLUDES(s.pairMu, s.mu) {
  // Pairing, which writes the same item, does not run meanwhile.
  MutexLock pairing(s.pairMu);
  {
    MutexLock lock(s.mu);
    if (s.account.credentials.AccountID != 0) {
      // Paired again while the keyring was locked: that credential is the one to keep.
      s.account.credentialLocked = false;
      return true;
    }
  }
  std::string reason;
  auto stored = readSecret(*s.desktop.secrets, credentialKey(s), &reason);
  // Locked again before it could be read: wait for the next unlock.
  if (!stored) return false;
  auto c = stored->empty() ? Result<credential>(credential{}) : decodeStored(*stored);
  {
    MutexLock lock(s.mu);
    s.account.credentialLocked = false;
    if (c) s.account.credentials = *c;
    auto& task = s.library.state.Task;
    if (c && c->AccountID != 0 && task.Phase == TaskPhase::Unpaired) {
      task.Phase = s.library.state.Pending ? TaskPhase::Syncing : TaskPhase::Ready;
      task.Message =
          s.library.state.Pending ? "Updating your collection" : "Your music is up to date";
    } else if (task.Phase == TaskPhase::Unpaired) {
      task.Message = "Connect this computer to your account";
    }
  }
  if (!c) {
    logLine("Credential store unavailable; reconnect from setup");
    logLine(c.error().message);
  } else if (c->AccountID != 0) {
    logLine("Keyring unlocked; this computer is connected again");
    s.syncWake.offer(wakeSignal{});
  }
  return true;
}

}  // namespace

Result<CredentialLoad> loadCredential(server& s) {
  std::string reason;
  auto stored = readSecret(*s.desktop.secrets, credentialKey(s), &reason);
  if (!stored) {
    {
      MutexLock lock(s.mu);
      s.account.credentialLocked = true;
    }
    // Set before the watch starts, which may find the keyring unlocked at once.
    auto watch = s.desktop.secrets->watchUnlock(credentialKey(s), [&s] { return loadUnlocked(s); });
    if (watch) {
      s.desktop.credentialWatch = std::move(watch);
      return CredentialLoad::awaitingUnlock;
    }
    MutexLock lock(s.mu);
    s.account.credentialLocked = false;
    return fail(stored.error().message + ": " + reason);
  }
  if (stored->empty()) return CredentialLoad::done;
  auto c = decodeStored(*stored);
  if (!c) return std::unexpected(c.error());
  MutexLock lock(s.mu);
  s.account.credentials = std::move(*c);
  return CredentialLoad::done;
}

}  // namespace quillmere
