// Start-up, hand-over and shutdown of the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/companion_process.hpp"
#include "support/paired_home.hpp"
#include "support/private_bus.hpp"
#include "support/raw_http.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/unique_fd.hpp"

namespace quillmere::test {
namespace {

constexpr const char* kOrigin = "http://127.0.0.1:8085";

// Reads until end of file instead of asking for the size first, which also suits /proc files,
// whose reported size is 0. A file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns 0 when no response came back. No HTTP status is 0, so callers can tell "nothing answers"
// (0) from "origin refused" (403).
int healthStatus(const std::string& origin) {
  auto r = exchange(request("GET", "/health", origin));
  return r ? r->status : 0;
}

// The origin is one the companion would reject and the configuration directory is read-only, so
// exit status 0 shows that --version is answered before either one matters.
TEST(Startup, VersionPrintsAndTouchesNothing) {
  TempDir home;
  std::filesystem::create_directories(home / "ro");
  ::chmod((home / "ro").c_str(), 0500);
  CompanionProcess p(home, {"-origin=ftp://nope", "--version"},
                     {{"XDG_CONFIG_HOME", (home / "ro").string()}});
  EXPECT_EQ(p.waitExit(), 0);
  EXPECT_EQ(p.stdoutText(), "0.3.5\n");
  EXPECT_FALSE(std::filesystem::exists(home / "ro" / "Quillmere"));
}

// A bad flag ends with status 2 and the usage text, while asking for help ends with 0. Both write
// to stderr, not stdout.
TEST(Startup, CommandLineErrorsAndHelp) {
  TempDir home;
  {
    CompanionProcess p(home, {"-nope"});
    EXPECT_EQ(p.waitExit(), 2);
    EXPECT_NE(p.stderrText().find("flag provided but not defined: -nope"), std::string::npos);
    EXPECT_NE(p.stderrText().find("-headless"), std::string::npos);
  }
  {
    CompanionProcess p(home, {"-help"});
    EXPECT_EQ(p.waitExit(), 0);
    EXPECT_NE(p.stderrText().find("print companion version"), std::string::npos);
  }
}

// All cases share one home whose configuration is already malformed: "notifications" is a string
// there. The first three must still report their own error, which pins the order: origin and
// configuration path are checked before the file is read. Only the last case gets as far as the
// file.
TEST(Startup, FatalConditionsExitOneWithTheReason) {
  TempDir home;
  std::filesystem::create_directories(home / "config" / "Quillmere");
  std::ofstream(home / "config" / "Quillmere" / "companion.json") << "{\"notifications\":\"yes\"}";
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* logged;
  } cases[] = {
      {{"-headless", "-origin", "http://localhost:8085"},
       {},
       "origin must be HTTPS or the local development origin"},
      {{"-headless"},
       {{"QUILLMERE_WEB_ORIGIN", "https://a/b"}},
       "origin must be HTTPS or the local development origin"},
      {{"-headless"},
       {{"XDG_CONFIG_HOME", "relative/dir"}},
       "path in $XDG_CONFIG_HOME is relative"},
      {{"-headless"}, {}, "read companion configuration: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    CompanionProcess p(home, c.args, c.env);
    EXPECT_EQ(p.waitExit(), 1);
    std::string err = p.stderrText();
    EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    // The process must give up before it announces the port, so a fatal condition never looks like
    // a successful start.
    EXPECT_EQ(err.find("listening"), std::string::npos);
  }
}

TEST(Startup, FreshStartWritesConfigurationAndServes) {
  TempDir home;
  CompanionProcess p(home);
  ASSERT_TRUE(p.waitListening()) << p.stderrText();
  auto path = home / "config" / "Quillmere" / "companion.json";
  std::string text = slurp(path);
  EXPECT_NE(text.find("\"requirePairing\": true"), std::string::npos) << text;
  EXPECT_NE(text.find("\"folders\": [],"), std::string::npos) << text;
  struct stat st = {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits from st_mode and leaves the permissions: owner read and
  // write for the file, and owner only for its directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(path.parent_path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The log line: "YYYY/MM/DD HH:MM:SS Quillmere companion 0.3.5 listening on 127.0.0.1:41485".
  std::string err = p.stderrText();
  auto at = err.find("Quillmere companion 0.3.5 listening on 127.0.0.1:41485\n");
  // The date, the time and their trailing space take 20 characters. The offsets below count back
  // from the message: with the message at 20, at - 16 is index 4 and at - 13 is index 7, the two
  // slashes of YYYY/MM/DD.
  ASSERT_GE(at, 20u);
  EXPECT_EQ(err[at - 1], ' ');
  EXPECT_EQ(err[at - 16], '/');
  EXPECT_EQ(err[at - 13], '/');
  EXPECT_EQ(healthStatus(kOrigin), 200);
  EXPECT_TRUE(openedUrls(home).empty()) << "headless does not open the setup page";

  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(std::chrono::seconds(5)), 0);
}

// Saves cut short by a crash leave temporary files beside the companion's own files; the
// next start removes those before it writes anything, and leaves every other file alone.
TEST(Startup, RemovesTheTemporaryFilesOfSavesACrashCutShort) {
  TempDir home;
  PairedAccount account;
  seedPairedHome(home, account, {});
  const auto dir = home / "config" / "Quillmere";
  // Sixteen hex digits, the form of the middle part in a temporary name. One stale name below uses
  // other digits, so the clean-up has to match the pattern and not one fixed value.
  const std::string hex = "9f3c0a7be41d2c56";
  const std::vector<std::string> stale = {
      "companion.json." + hex + ".tmp",
      "companion.json.index.json." + hex + ".tmp",
      "companion.json.index.json.00000000deadbeef.tmp",
      "credentials.json." + hex + ".tmp",
  };
  // Near misses, each breaking the pattern in one place: a base name that is not the companion's,
  // no hex part, and an extra suffix after ".tmp".
  const std::vector<std::string> foreign = {"notes." + hex + ".tmp", "companion.json.tmp",
                                            "credentials.json." + hex + ".tmp.bak"};
  for (const auto& name : stale) std::ofstream(dir / name) << "half of a save";
  for (const auto& name : foreign) std::ofstream(dir / name) << "the user's";

  CompanionProcess p(home);
  ASSERT_TRUE(p.waitListening()) << p.stderrText();
  // The directory is listed only after the listening line, when the clean-up has already run.
  // Collecting the names once lets all checks below look at the same moment.
  std::set<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    found.insert(e.path().filename().string());
  for (const auto& name : stale) EXPECT_FALSE(found.contains(name)) << name;
  for (const auto& name : foreign) {
    EXPECT_TRUE(found.contains(name)) << name;
    EXPECT_EQ(slurp(dir / name), "the user's");
  }
  EXPECT_TRUE(found.contains("companion.json"));
  EXPECT_TRUE(found.contains("credentials.json"));
  // The seeded device id must still be in the file, so the clean-up took the temporary copies and
  // not the credential itself.
  EXPECT_NE(slurp(dir / "credentials.json").find(account.DeviceID), std::string::npos);
}

// Runs the companion twice on one home. The first run proves that shutdown writes the state file;
// the test then replaces its content, and the second run must report it as unusable and still
// start.
TEST(Startup, StateFileBeforeAnyScanIsRefusedAtTheNextStart) {
  TempDir home;
  {
    CompanionProcess first(home);
    ASSERT_TRUE(first.waitListening()) << first.stderrText();
    first.signal(SIGTERM);
    ASSERT_EQ(first.waitExit(std::chrono::seconds(5)), 0);
    // A fresh home has no saved scan, and that absence must not be reported as a failed restore.
    // Otherwise the message checked at the end would prove nothing.
    EXPECT_EQ(first.stderrText().find("could not be restored"), std::string::npos);
  }
  auto state = home / "config" / "Quillmere" / "companion.json.index.json";
  ASSERT_TRUE(std::filesystem::exists(state)) << "shutdown writes the engine state";
  // The "startup" scan completes at once; a file saved before any scan had completed holds
  // the fresh state's empty snapshot.
  std::ofstream(state, std::ios::trunc)
      << R"({"cache":{},"snapshot":{"deviceId":"","deviceName":"","folderCount":0,)"
         R"("scannedAt":"0001-01-01T00:00:00Z","files":null,"issues":null},"task":{"phase":"starting",)"
         R"("message":"Starting companion"},"activity":[]})";
  CompanionProcess second(home);
  ASSERT_TRUE(second.waitListening()) << second.stderrText();
  EXPECT_NE(
      second.stderrText().find("Saved scan could not be restored; rescanning selected folders\n"),
      std::string::npos);
}

// The message of the log line that follows "Credential store unavailable; reconnect from
// setup" (each line starts with the 20 characters of its date and time).
std::string lineAfterStoreWarning(const std::string& log) {
  const std::string warning = "Credential store unavailable; reconnect from setup\n";
  auto at = log.find(warning);
  if (at == std::string::npos) return "";
  // Skips the warning and the next line's 20-character prefix, landing on that line's message. If
  // the warning is the last line, the position is 20 past the end, and the check below returns
  // before substr would throw.
  at += warning.size() + 20;
  if (at > log.size()) return "";
  return log.substr(at, log.find('\n', at) - at);
}

TEST(Startup, WhatTheOpenedBrowserPrintsStaysOutOfTheLog) {
  TempDir home;
  // An opener that talks on both streams before it records the page, as the browser that
  // xdg-open starts does.
  std::filesystem::create_directories(home / "loud");
  // The stub carries the opener's name, and its directory goes first in PATH below, so it is found
  // ahead of any other xdg-open.
  const auto stub = home / "loud" / "xdg-open";
  std::ofstream(stub)
      << "#!/bin/sh\necho 'browser noise on stderr' >&2\necho 'browser noise on stdout'\n"
      << "printf '%s\\n' \"$*\" >> '" << (home / "opened.txt").string() << "'\n";
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  CompanionProcess p(home, {"-headless", "-open-setup"},
                     {{"PATH", (home / "loud").string() + ":" + std::getenv("PATH")}});
  ASSERT_TRUE(p.waitListening()) << p.stderrText();
  // The stub prints its noise before it records the page. Once the page shows up, the noise has
  // been written, so the checks for its absence below cannot pass merely by running too early.
  ASSERT_TRUE(eventually([&] { return !openedUrls(home).empty(); }));
  EXPECT_EQ(openedUrls(home), std::vector<std::string>{std::string(kOrigin) + "/local"});
  EXPECT_EQ(p.stderrText().find("browser noise"), std::string::npos) << p.stderrText();
  EXPECT_EQ(p.stdoutText().find("browser noise"), std::string::npos) << p.stdoutText();
}

TEST(Startup, CredentialStoreChoice) {
  TempDir home;
  CompanionProcess unknown(home, {"-headless"}, {{"QUILLMERE_CREDENTIAL_STORE", "plaintext"}});
  EXPECT_EQ(unknown.waitExit(), 1);
  // An unknown store name is fatal and the message names the variable, instead of the companion
  // falling back to some other store.
  EXPECT_NE(unknown.stderrText().find("QUILLMERE_CREDENTIAL_STORE must be"), std::string::npos);

  // Without a session bus there is no Secret Service to ask: the credential goes to the
  // owner-only file, said once, and nothing is wrong with the store.
  CompanionProcess noBus(home, {"-headless"}, {{"QUILLMERE_CREDENTIAL_STORE", ""}});
  ASSERT_TRUE(noBus.waitListening()) << noBus.stderrText();
  const std::string told = "No Secret Service on this session; the credential is kept in " +
                           (home / "config" / "Quillmere" / "credentials.json").string() +
                           ", readable only by you";
  const std::string log = noBus.stderrText();
  ASSERT_NE(log.find(told), std::string::npos) << log;
  // The second search starts one character after the first hit, so finding nothing means the
  // notice appears exactly once.
  EXPECT_EQ(log.find(told, log.find(told) + 1), std::string::npos) << "said once: " << log;
  EXPECT_EQ(lineAfterStoreWarning(log), "") << log;
  // The companion's port is fixed, so this process has to be gone before the next one in this test
  // can listen.
  noBus.signal(SIGTERM);
  ASSERT_EQ(noBus.waitExit(), 0);

  const auto file = home / "config" / "Quillmere" / "credentials.json";
  // Valid JSON of the wrong type. The companion must still reach the listening line, because an
  // unusable credential file is a warning and not a fatal error like a bad configuration.
  std::ofstream(file) << "[]";
  CompanionProcess badFile(home, {"-headless"});
  ASSERT_TRUE(badFile.waitListening()) << badFile.stderrText();
  EXPECT_EQ(lineAfterStoreWarning(badFile.stderrText()),
            "Credential file " + file.string() + " unavailable: parse " + file.string() +
                ": expected an object, got array")
      << badFile.stderrText();
}

// A stored credential the companion cannot use leaves it unpaired; only a value that is
// there but unusable is worth a log line.
TEST(Startup, UnusableStoredCredentialStartsUnpaired) {
  const PairedAccount account;
  // Both secrets are 64 bytes long, the length the cases treat as right. The token cases miss it
  // by one on each side: substr(1) leaves 63, and the extra t before the closing quote makes 65.
  const std::string t64(64, 't'), s64(64, 's');
  const struct {
    const char* name;
    std::string stored;
    bool logged;
  } cases[] = {
      {"not JSON", "accountId=4242", true},
      {"JSON cut short", R"({"accountId":4242,"token":")" + t64, true},
      {"token of 63 bytes",
       R"({"accountId":4242,"token":")" + t64.substr(1) + R"(","browserSecret":")" + s64 + R"("})",
       true},
      {"token of 65 bytes",
       R"({"accountId":4242,"token":")" + t64 + R"(t","browserSecret":")" + s64 + R"("})", true},
      {"empty value", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    seedPairedHome(home, account, {});
    std::string store;
    json::Writer w(store);
    w.beginObject();
    // The file store is one JSON object whose keys join device id and origin with a colon. The key
    // has to match the seeded account, or the companion would find no entry and the value would go
    // untested.
    w.key(account.DeviceID + ":" + account.Origin);
    // The credential is JSON text held inside a JSON string, so it goes through the writer, which
    // escapes its quotes.
    w.value(c.stored);
    w.endObject();
    std::ofstream(home / "config" / "Quillmere" / "credentials.json", std::ios::trunc) << store;

    CompanionProcess p(home);
    ASSERT_TRUE(p.waitListening()) << p.stderrText();
    auto r = exchange(request("GET", "/health", kOrigin));
    ASSERT_TRUE(r);
    // The parser owns the memory that the parsed document points into, so it must stay alive as
    // long as doc is used.
    simdjson::dom::parser parser;
    auto doc = json::parse(parser, r->body);
    ASSERT_TRUE(doc);
    // Both variables start with values the test does not expect, so a field that is missing from
    // the reply cannot pass as "unpaired, account 0".
    bool paired = true;
    std::int64_t accountId = -1;
    EXPECT_EQ((*doc)["paired"].get(paired), simdjson::SUCCESS);
    EXPECT_EQ((*doc)["accountId"].get(accountId), simdjson::SUCCESS);
    EXPECT_FALSE(paired);
    EXPECT_EQ(accountId, 0);
    const bool said = p.stderrText().find("Credential store unavailable; reconnect from setup\n") !=
                      std::string::npos;
    EXPECT_EQ(said, c.logged) << p.stderrText();
  }
}

// The second case sets both sources, and the environment wins over the flag. The third passes a
// trailing slash: the companion drops it from its own setting but compares request origins
// exactly, so the form with the slash is refused.
TEST(Startup, OriginPrecedence) {
  const struct {
    std::vector<std::string> args;
    std::string env;
    std::string served;
    std::string refused;
  } cases[] = {
      {{"-headless", "-origin", "https://web.example"}, "", "https://web.example", kOrigin},
      {{"-headless", "-origin", "https://web.example"},
       "https://env.example",
       "https://env.example",
       "https://web.example"},
      {{"-headless", "--origin=http://127.0.0.1:8085/"}, "", kOrigin, "http://127.0.0.1:8085/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.served);
    TempDir home;
    CompanionProcess p(home, c.args, {{"QUILLMERE_WEB_ORIGIN", c.env}});
    ASSERT_TRUE(p.waitListening()) << p.stderrText();
    EXPECT_EQ(healthStatus(c.served), 200);
    // Expecting 403 rather than just "not 200" makes sure the companion answered and turned the
    // origin down.
    EXPECT_EQ(healthStatus(c.refused), 403);
  }
}

// Every case starts from an empty home and is therefore unpaired. The page opens by default,
// -headless suppresses it, and -open-setup brings it back even when headless.
TEST(Startup, SetupPageOpensWhenUnpairedOrAsked) {
  const struct {
    std::vector<std::string> args;
    bool opens;
  } cases[] = {
      {{}, true},
      {{"-headless"}, false},
      {{"-headless", "-open-setup"}, true},
  };
  for (const auto& c : cases) {
    TempDir home;
    std::vector<std::string> args = c.args;
    args.push_back("--origin=http://127.0.0.1:8085/");
    CompanionProcess p(home, args);
    ASSERT_TRUE(p.waitListening()) << p.stderrText();
    if (c.opens) {
      // The opener is a separate process that may record the page after the listening line, so the
      // result is polled for.
      EXPECT_TRUE(eventually([&] { return !openedUrls(home).empty(); }));
      EXPECT_EQ(openedUrls(home), std::vector<std::string>{"http://127.0.0.1:8085/local"});
    } else {
      // The page would be opened before the listening line; the health round trip is a barrier.
      EXPECT_EQ(healthStatus(kOrigin), 200);
      EXPECT_TRUE(openedUrls(home).empty());
    }
    // Each round must end its process and free the fixed port before the next round starts one.
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(std::chrono::seconds(5)), 0);
  }
}

// The first companion holds the port throughout. A second one with the same origin opens the setup
// page and exits with 0; one with another origin cannot hand over and fails with the bind error.
// Each process has its own home, so the recorded pages show which of them opened one.
TEST(Startup, SecondInstanceHandsOverOrFails) {
  TempDir first;
  CompanionProcess running(first);
  ASSERT_TRUE(running.waitListening()) << running.stderrText();

  TempDir same;
  CompanionProcess again(same, {"-headless", "-origin", "http://127.0.0.1:8085/"});
  EXPECT_EQ(again.waitExit(), 0);
  EXPECT_EQ(again.stderrText().find("listening"), std::string::npos);
  // The page opens although -headless was given. There is no polling here, so the opener must have
  // recorded it by the time the second instance has exited.
  EXPECT_EQ(openedUrls(same), std::vector<std::string>{"http://127.0.0.1:8085/local"});

  TempDir other;
  CompanionProcess foreign(other, {"-headless", "-origin", "https://other.example"});
  EXPECT_EQ(foreign.waitExit(), 1);
  // Only the part up to "bind: " is compared, which leaves the wording of the system error open.
  EXPECT_NE(foreign.stderrText().find("listen tcp 127.0.0.1:41485: bind: "), std::string::npos)
      << foreign.stderrText();
  EXPECT_TRUE(openedUrls(other).empty());
}

TEST(Shutdown, TermAndIntEndWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir home;
    CompanionProcess p(home, {"-headless"});
    ASSERT_TRUE(p.waitListening()) << p.stderrText();
    RawConnection idle;  // an idle keep-alive connection must not hold the shutdown up
    ASSERT_TRUE(idle.connected());
    idle.send(request("GET", "/health", kOrigin));
    // Reading the whole response first makes the connection truly idle; otherwise the signal could
    // arrive in the middle of a request.
    ASSERT_TRUE(idle.read());
    p.signal(sig);
    EXPECT_EQ(p.waitExit(std::chrono::seconds(5)), 0);
    EXPECT_TRUE(idle.closedByPeer(std::chrono::seconds(1)));
  }
}

TEST(Shutdown, SignalWithTheSecretServiceOnASessionBusEndsInOrder) {
  // The secret store's bus connection starts a thread early in start-up; a termination
  // signal must still reach the orderly shutdown, not end the process on that thread.
  auto bus = PrivateBus::start();
  ASSERT_TRUE(bus) << bus.error().message;
  TempDir home;
  CompanionProcess p(
      home, {"-headless"},
      {{"QUILLMERE_CREDENTIAL_STORE", ""}, {"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
  ASSERT_TRUE(p.waitListening()) << p.stderrText();
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(std::chrono::seconds(5)), 0) << p.stderrText();
  EXPECT_TRUE(std::filesystem::exists(home / "config" / "Quillmere" / "companion.json.index.json"));
}

// Whether `sig` is still waiting in the process's shared pending set (not yet taken by the
// thread that receives the termination signals).
bool signalPending(pid_t pid, int sig) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:"))
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  // Also reached when the status file cannot be read, for example because the process has gone.
  return false;
}

TEST(Shutdown, SignalDuringStartUpGoesStraightToShutdown) {
  // Start-up is held in the credential read: the file store's file is a FIFO that nobody
  // writes to until the signal has been taken.
  TempDir home;
  std::filesystem::create_directories(home / "config" / "Quillmere");
  const auto fifo = home / "config" / "Quillmere" / "credentials.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  CompanionProcess p(home, {});  // unpaired and not headless: it would open the setup page
  UniqueFd writer;               // opens without waiting only once the companion reads the FIFO
  ASSERT_TRUE(eventually([&] {
    // With O_NONBLOCK, opening a FIFO for writing fails while nobody has it open for reading. The
    // first success therefore shows that start-up has arrived at the credential read, where it
    // stays as long as this end is open and silent.
    writer.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return static_cast<bool>(writer);
  })) << p.stderrText();
  p.signal(SIGTERM);
  // The signal must be taken before the FIFO is closed. In the other order start-up could run on
  // to the listening line before it noticed the signal.
  ASSERT_TRUE(eventually([&] { return !signalPending(p.pid(), SIGTERM); }));
  writer.reset();  // end of file: the read fails and start-up goes on

  EXPECT_EQ(p.waitExit(std::chrono::seconds(5)), 0) << p.stderrText();
  const std::string log = p.stderrText();
  EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
  EXPECT_EQ(healthStatus(kOrigin), 0) << "nothing listens";
  EXPECT_EQ(openedUrls(home), std::vector<std::string>{}) << "no setup page";
  EXPECT_TRUE(std::filesystem::exists(home / "config" / "Quillmere" / "companion.json.index.json"))
      << "shutdown writes the engine state";
}

// Without -headless the process waits in a different mode, and the signal has to end that one with
// status 0 as well.
TEST(Shutdown, NonHeadlessLoopEndsOnSignal) {
  TempDir home;
  CompanionProcess p(home, {});
  ASSERT_TRUE(p.waitListening()) << p.stderrText();
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace quillmere::test
