#include "app/companion.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "account/pairing.hpp"
#include "app/already_running.hpp"
#include "app/command_line.hpp"
#include "app/menu_bar.hpp"
#include "app/origin.hpp"
#include "core/server.hpp"
#include "core/state_file.hpp"
#include "http/http_server.hpp"
#include "platform/file_secret_store.hpp"
#include "platform/folder_picker.hpp"
#include "platform/notifications.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"
#include "platform/url_opener.hpp"
#include "sync/workers.hpp"
#include "util/file_write.hpp"
#include "util/log.hpp"
#include "util/stop_signal.hpp"
#include "web/routes.hpp"

namespace quillmere {
namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(3);

int fatal(std::string_view message) {
  logLine(message);
  return 1;
}

// Each open connection holds a descriptor; the usual soft limit of 1,024 would let a few
// hundred of them lock out the scan and every other client. The hard limit is ours to take.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void waitForStop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

// What a command line that asks for no companion at all comes to (help, a usage error, the
// version): the exit status, with its text printed. Nothing when the companion is to run.
std::optional<int> answerWithoutRunning(std::string_view program,
                                        std::span<const std::string_view> args, Options& opts) {
  auto cli = parseCommandLine(program, args);
  if (cli.outcome != CommandLine::Outcome::run) {
    std::fputs(cli.message.c_str(), stderr);
    return cli.outcome == CommandLine::Outcome::help ? 0 : 2;
  }
  opts = std::move(cli.options);
  if (opts.version) {
    std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  return std::nullopt;
}

// The record every part of the companion works on, with its secret store and folder picker,
// for the configuration file the options name. Writes nothing yet.
Result<std::unique_ptr<server>> openServer(Options& opts) {
  if (const char* env = std::getenv("QUILLMERE_WEB_ORIGIN"); env != nullptr && *env != '\0')
    opts.origin = env;
  if (!validOrigin(opts.origin))
    return fail("origin must be HTTPS or the local development origin");
  auto configDir = userConfigDirectory();
  if (!configDir) return std::unexpected(configDir.error());
  std::filesystem::path configPath =
      opts.config.empty() ? defaultConfigPath(*configDir) : std::filesystem::path(opts.config);

  std::string storeNotice;
  auto secrets = openSecretStore(configPath, &storeNotice);
  if (!secrets) return std::unexpected(secrets.error());
  if (!storeNotice.empty()) logLine(storeNotice);
  // The configuration file is written only once this process owns the loopback port (see
  // claimPort): a second launch that hands over to the running companion writes nothing.
  auto created = newServer(configPath, trimTrailingSlashes(opts.origin), identitySave::byCaller);
  if (!created) return std::unexpected(created.error());
  server& s = **created;
  s.desktop.secrets = std::move(*secrets);
  s.desktop.pickFolder = [](std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    return nativePickFolder({stop, deadline});
  };
  {
    MutexLock lock(s.mu);
    s.config.RequirePairing = true;
  }
  return created;
}

// Notifications are shown by the desktop loop on the main thread; headless, nothing is shown.
void connectNotifications(server& s, bool headless) {
  Notifier notifier(headless ? Notifier::MainLoop::absent : Notifier::MainLoop::runs);
  s.desktop.postNotification = [notifier](const std::string& title, const std::string& body) {
    notifier.nativeNotify(title, body);
  };
}

// The credential and the state of the last run. Never waits for the user: a credential in a
// locked keyring is loaded once it is unlocked, and the task says so meanwhile.
void restoreLastRun(server& s) {
  auto loaded = loadCredential(s);
  if (!loaded) {
    logLine("Credential store unavailable; reconnect from setup");
    logLine(loaded.error().message);
  } else if (*loaded == CredentialLoad::awaitingUnlock) {
    logLine(kUnlockKeyringMessage);
  }
  if (!restoreState(s)) logLine("Saved scan could not be restored; rescanning selected folders");
  MutexLock lock(s.mu);
  if (s.account.credentialLocked) {
    s.library.state.Task.Phase = TaskPhase::Unpaired;
    s.library.state.Task.Message = std::string(kUnlockKeyringMessage);
  }
}

// Takes the loopback port and, owning it, saves the configuration file. The exit status when
// this launch ends here: another companion has the port (it is handed the setup page), or
// the port or the file cannot be had.
std::optional<int> claimPort(server& s, http::HttpServer& httpServer) {
  if (auto listening = httpServer.listen(kListenHost, kListenPort); !listening) {
    if (companionAlreadyRunning(s.origin)) {
      openWeb(s.origin + "/local");
      return 0;
    }
    return fatal(listening.error().message);
  }
  // Saves that a crash cut short left their temporary files; owning the port, this process
  // is the only writer of these files, so none of them is a write in flight.
  for (const auto& own :
       {s.configPath, statePath(s.configPath), FileSecretStore(s.configPath.parent_path()).path()})
    removeLeftoverTemporaries(own);
  // Every start rewrites the configuration file (with a new device identifier, the first
  // time); only the process that owns the port, so two launches at once write it once.
  Status saved;
  {
    MutexLock lock(s.mu);
    saved = save(s);
  }
  if (!saved) return fatal(saved.error().message);
  return std::nullopt;
}

// The setup page opens at start when asked for, or on a desktop while this computer is not
// paired. One whose credential waits in a locked keyring is paired: the page would offer to
// pair it again.
bool setupPageWanted(server& s, const Options& opts) {
  if (opts.openSetup) return true;
  if (opts.headless) return false;
  MutexLock lock(s.mu);
  return s.account.credentials.AccountID == 0 && !s.account.credentialLocked;
}

// Until the stop signal fires: the menu bar's loop on a desktop, a plain wait headless.
void runUntilStopped(server& s, StopSignal& stop, bool headless) {
  logLine(std::string("Quillmere companion ") + std::string(kVersion) + " listening on " +
          std::string(kListenAddress));
  if (headless) {
    waitForStop(stop.token());
  } else {
    runMenuBar(s, stop.source());
  }
}

// Stops the server and the workers within one deadline and saves the state. Work still
// running past the deadline is abandoned with the process.
int shutDown(server& s, StopSignal& stop, http::HttpServer& httpServer, std::thread& serving) {
  stop.stop();
  auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  bool connectionsDone = httpServer.shutdown(deadline);
  if (serving.joinable()) serving.join();
  bool workersDone = s.backgroundWorkers.waitUntil(deadline);
  persistStateOrLog(s);
  if (!connectionsDone || !workersDone) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int runCompanion(std::span<const std::string_view> argv) {
  std::string_view program = argv.empty() ? "quillmere-companion" : argv.front();
  Options opts;
  if (auto done = answerWithoutRunning(program, argv.empty() ? argv : argv.subspan(1), opts))
    return *done;
  // Before any other thread exists (the secret store's bus connection starts one), so that
  // every thread inherits the blocked termination signals and they reach the stop signal.
  StopSignal stop;

  auto created = openServer(opts);
  if (!created) return fatal(created.error().message);
  server& s = **created;
  connectNotifications(s, opts.headless);
  restoreLastRun(s);

  // A peer that hangs up mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  // A signal that comes while start-up runs goes straight to the shutdown: nothing more is
  // opened, started or shown once it has fired.
  const std::stop_token stopping = stop.token();
  http::HttpServer httpServer(handler(s));
  std::thread serving;
  if (!stopping.stop_requested()) {
    if (auto ended = claimPort(s, httpServer)) return *ended;
  }
  if (!stopping.stop_requested()) {
    startBackground(s, stop.source());
    serving = std::thread([&] {
      if (auto served = httpServer.serve(); !served) {
        logLine("Local server stopped: " + served.error().message);
        stop.stop();
      }
    });
  }
  if (!stopping.stop_requested() && setupPageWanted(s, opts))
    std::thread([url = s.origin + "/local"] { openWeb(url); }).detach();
  if (!stopping.stop_requested()) runUntilStopped(s, stop, opts.headless);
  return shutDown(s, stop, httpServer, serving);
}

}  // namespace quillmere
