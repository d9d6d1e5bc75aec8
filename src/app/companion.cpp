#include "app/companion.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "account/pairing.hpp"
#include "app/already_running.hpp"
#include "app/command_line.hpp"
#include "app/menu_bar.hpp"
#include "app/origin.hpp"
#include "core/server.hpp"
#include "core/state_file.hpp"
#include "http/http_server.hpp"
#include "platform/folder_picker.hpp"
#include "platform/notifications.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"
#include "platform/url_opener.hpp"
#include "sync/workers.hpp"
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

}  // namespace

int runCompanion(std::span<const std::string_view> argv) {
  std::string_view program = argv.empty() ? "quillmere-companion" : argv.front();
  auto cli = parseCommandLine(program, argv.empty() ? argv : argv.subspan(1));
  if (cli.outcome != CommandLine::Outcome::run) {
    std::fputs(cli.message.c_str(), stderr);
    return cli.outcome == CommandLine::Outcome::help ? 0 : 2;
  }
  Options& opts = cli.options;
  if (opts.version) {
    std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  // Before any other thread exists (the secret store's bus connection starts one), so that
  // every thread inherits the blocked termination signals and they reach the stop signal.
  StopSignal stop;

  if (const char* env = std::getenv("QUILLMERE_WEB_ORIGIN"); env != nullptr && *env != '\0')
    opts.origin = env;
  if (!validOrigin(opts.origin))
    return fatal("origin must be HTTPS or the local development origin");
  auto configDir = userConfigDirectory();
  if (!configDir) return fatal(configDir.error().message);
  std::filesystem::path configPath =
      opts.config.empty() ? defaultConfigPath(*configDir) : std::filesystem::path(opts.config);

  auto secrets = openSecretStore(configPath);
  if (!secrets) return fatal(secrets.error().message);
  // The configuration file is written only once this process owns the loopback port (below):
  // a second launch that hands over to the running companion writes nothing.
  auto created = newServer(configPath, trimTrailingSlashes(opts.origin), identitySave::byCaller);
  if (!created) return fatal(created.error().message);
  server& s = **created;
  s.desktop.secrets = std::move(*secrets);
  s.desktop.pickFolder = [](std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    return nativePickFolder({stop, deadline});
  };
  {
    MutexLock lock(s.mu);
    s.config.RequirePairing = true;
  }

  // Notifications are shown by the desktop loop on this thread; headless, nothing is shown.
  Notifier notifier(opts.headless ? Notifier::MainLoop::absent : Notifier::MainLoop::runs);
  s.desktop.postNotification = [notifier](const std::string& title, const std::string& body) {
    notifier.nativeNotify(title, body);
  };

  // Never waits for the user: a credential in a locked keyring is loaded once it is unlocked.
  auto loaded = loadCredential(s);
  if (!loaded) {
    logLine("Credential store unavailable; reconnect from setup");
    logLine(loaded.error().message);
  } else if (*loaded == CredentialLoad::awaitingUnlock) {
    logLine(kUnlockKeyringMessage);
  }
  if (!restoreState(s)) logLine("Saved scan could not be restored; rescanning selected folders");
  {
    MutexLock lock(s.mu);
    if (s.account.credentialLocked) {
      s.library.state.Task.Phase = TaskPhase::Unpaired;
      s.library.state.Task.Message = std::string(kUnlockKeyringMessage);
    }
  }

  // A peer that hangs up mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  // A signal that comes while start-up runs goes straight to the shutdown below: nothing more
  // is opened, started or shown once it has fired.
  const std::stop_token stopping = stop.token();
  http::HttpServer httpServer(handler(s));
  std::thread serving;
  if (!stopping.stop_requested()) {
    if (auto listening = httpServer.listen(kListenHost, kListenPort); !listening) {
      if (companionAlreadyRunning(s.origin)) {
        openWeb(s.origin + "/local");
        return 0;
      }
      return fatal(listening.error().message);
    }
    // Every start rewrites the configuration file (with a new device identifier, the first
    // time); only the process that owns the port, so two launches at once write it once.
    Status saved;
    {
      MutexLock lock(s.mu);
      saved = save(s);
    }
    if (!saved) return fatal(saved.error().message);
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

  // A computer whose credential waits in a locked keyring is paired: the page would offer to
  // pair it again.
  bool paired;
  {
    MutexLock lock(s.mu);
    paired = s.account.credentials.AccountID != 0 || s.account.credentialLocked;
  }
  if (!stopping.stop_requested() && (opts.openSetup || (!opts.headless && !paired))) {
    std::thread([url = s.origin + "/local"] { openWeb(url); }).detach();
  }
  if (!stopping.stop_requested()) {
    logLine(std::string("Quillmere companion ") + std::string(kVersion) + " listening on " +
            std::string(kListenAddress));
    if (opts.headless) {
      waitForStop(stopping);
    } else {
      runMenuBar(s, stop.source());
    }
  }

  // Shutdown: one deadline shared by the server and the workers.
  stop.stop();
  auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  bool connectionsDone = httpServer.shutdown(deadline);
  if (serving.joinable()) serving.join();
  bool workersDone = s.backgroundWorkers.waitUntil(deadline);
  persistStateOrLog(s);
  if (!connectionsDone || !workersDone) {
    // Work still running past the deadline is abandoned with the process.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace quillmere
