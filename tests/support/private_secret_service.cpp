/*
 * Runs a dbus-daemon and, unless just a bus is asked for, a gnome-keyring-daemon on it with a
 * temporary home, and drives the keyring over D-Bus. start() must have the bus's address, read
 * from a pipe, before startKeyring() can launch the second daemon and wait for its default
 * collection. Later operations each open a connection of their own to that address and look up the
 * default alias where they need the collection. The object keeps both process ids, and the keyring
 * is stopped before the bus it talks through.
 */
#include "support/private_secret_service.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "util/unique_fd.hpp"

namespace quillmere::test {
namespace {

using Clock = std::chrono::steady_clock;
// The start deadline bounds the wait for the default collection; the stop deadline bounds the wait
// for a daemon's exit and, separately, for its bus name to be released.
constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr auto kStopDeadline = std::chrono::seconds(10);
constexpr auto kPollPeriod = std::chrono::milliseconds(10);
// Given to the first keyring at start-up and sent again by unlockDefaultCollection(), so both must
// use this one value.
constexpr std::string_view kPassword = "quillmere-test";

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  // Close-on-exec keeps the unused ends out of the daemons: one that inherited the write end of
  // its own stdin pipe would not see the end of the password. The end a daemon does need is passed
  // by dup2, whose copy stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe", "", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Starts argv[0] (looked up on PATH) with exactly `env`, stdin and stdout from the given
// descriptors and stderr into `log`, with a clean signal state. setpriv has the kernel kill
// the daemon if the test process dies first, so a crashed test leaves no daemon behind.
Result<pid_t> spawnWith(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        int stdinFd, int stdoutFd, const std::filesystem::path& log) {
  // These hold bare pointers into withDeathSignal and `env`, so neither may change before
  // posix_spawnp returns.
  std::vector<char*> args, envp;
  // The "--" ends setpriv's own options, so that the daemon's flags pass through. setpriv then
  // becomes the daemon by exec, so the pid returned is the daemon's.
  std::vector<std::string> withDeathSignal = {"setpriv", "--pdeathsig", "KILL", "--"};
  withDeathSignal.insert(withDeathSignal.end(), argv.begin(), argv.end());
  for (const auto& a : withDeathSignal) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  // The actions run in the order they are added: stderr must be open on the log before stdout can
  // be copied from it. Appending lets both daemons, and a restarted one, share the file.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  else
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored and blocked signals survive exec. Without this reset, a test process that ignores
  // SIGTERM would pass that on, and stop() would have to wait out its deadline.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // Covers a failure to start setpriv. A daemon that is not on PATH shows up later, as an early
  // exit with setpriv's message in the log.
  if (err != 0) return systemError("exec", args[0], err);
  return pid;
}

// Also reaps the child, so it gives true once for a pid; after that the number may belong to
// another process and must not be used.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Asks the daemon to end, and kills it if it has not within the deadline.
void stop(pid_t pid) {
  // Keeps kill() from being given 0, which means the whole process group, or -1, which means every
  // process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // waitpid has no timeout, hence the polling.
  for (auto deadline = Clock::now() + kStopDeadline; Clock::now() < deadline;) {
    if (exited(pid)) return;
    std::this_thread::sleep_for(kPollPeriod);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught, so this waits without a deadline; it repeats when a signal
  // interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Gives an empty string if the log cannot be opened, so it can be appended to an error message
// without a check.
std::string logOf(const std::filesystem::path& log) {
  std::ifstream in(log);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// dbus-daemon prints its address once it accepts connections.
Result<std::string> readLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    // Reads a byte at a time, so that nothing past the newline is taken from the pipe.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", "dbus-daemon address", errno);
    if (n == 0 || c == '\n') break;
    line += c;
  }
  // End of file before any text means that the daemon closed its output without printing an
  // address.
  if (line.empty()) return fail("dbus-daemon did not start");
  return line;
}

// Closing is right here because connect() makes private connections; one shared through g_bus_get
// must not be closed by a single user.
struct ConnectionClose {
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

using ConnectionPtr = std::unique_ptr<GDBusConnection, ConnectionClose>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Makes a new connection on each call instead of using GIO's shared session bus, which follows the
// process's environment and not this address.
Result<ConnectionPtr> connect(const std::string& address) {
  GError* raw = nullptr;
  ConnectionPtr conn(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  // GLib sets the error whenever it returns no connection, so err->message can be read below.
  ErrorPtr err(raw);
  if (!conn) return fail("connect to the private bus: " + std::string(err->message));
  return conn;
}

// Calls a method of the Secret Service object; `args` is consumed.
Result<VariantPtr> callService(GDBusConnection* bus, const char* method, GVariant* args,
                               const char* replyType) {
  GError* raw = nullptr;
  // GDBus checks the reply against replyType and reports a mismatch as an error, so callers unpack
  // without checking again. NO_AUTO_START makes the call fail, rather than have the bus launch a
  // service, when no one owns the name.
  VariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      method, args, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &raw));
  ErrorPtr err(raw);
  if (!reply) return fail(std::string(method) + ": " + err->message);
  return reply;
}

Result<std::string> readDefaultAlias(GDBusConnection* bus) {
  auto reply = callService(bus, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  if (!reply) return std::unexpected(reply.error());
  // Borrowed from the reply by the & format, so it is copied into the result before the reply is
  // released.
  const gchar* path = nullptr;
  g_variant_get(reply->get(), "(&o)", &path);
  return std::string(path);
}

// start() puts the socket's path in place of @BUS@. No service folder is listed, so the daemon has
// nothing to launch by name.
constexpr std::string_view kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@BUS@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

Result<std::unique_ptr<PrivateSecretService>> PrivateSecretService::start(With with) {
  // Created first, so that an early return runs the destructor, which stops what has been started
  // so far. That is why each pid is stored as soon as its spawn succeeds.
  std::unique_ptr<PrivateSecretService> svc(new PrivateSecretService());
  const auto home = svc->dir_ / "home";
  const auto run = svc->dir_ / "run";
  // A runtime directory must be accessible to its owner alone, hence the mode.
  for (const auto& d : {home, run}) {
    if (::mkdir(d.c_str(), 0700) != 0) return systemError("mkdir", d.string(), errno);
  }

  std::string config(kBusConfig);
  // Five is the length of the placeholder.
  config.replace(config.find("@BUS@"), 5, (svc->dir_ / "bus").string());
  const auto configPath = svc->dir_ / "bus.conf";
  std::ofstream(configPath) << config;

  const char* path = std::getenv("PATH");
  // Replaces the whole environment instead of adding to it: the daemons see nothing of the user's
  // display or session bus, and the keyring keeps its files below the temporary home.
  std::vector<std::string> env = {
      "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / ".local/share").string(),
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "XDG_CACHE_HOME=" + (home / ".cache").string(),
      "XDG_RUNTIME_DIR=" + run.string(),
  };

  const auto log = svc->dir_ / "daemons.log";
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull) return systemError("open", "/dev/null", errno);
  auto addressPipe = makePipe();
  if (!addressPipe) return std::unexpected(addressPipe.error());
  auto bus = spawnWith(
      {"dbus-daemon", "--config-file=" + configPath.string(), "--nofork", "--print-address"}, env,
      devNull.get(), addressPipe->write.get(), log);
  if (!bus) return std::unexpected(bus.error());
  svc->bus_ = *bus;
  // The daemon has its own copy by now. If this one stayed open, readLine() would see no end of
  // file when the daemon dies, and would wait without end.
  addressPipe->write.reset();
  auto address = readLine(addressPipe->read.get());
  if (!address) return fail(address.error().message + "; its log: " + logOf(log));
  svc->address_ = *address;
  if (with == With::busOnly) return svc;

  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + svc->address_);
  // Kept for restartKeyringLocked(), so that the next daemon finds the same bus and the same
  // stored keyring.
  svc->env_ = std::move(env);
  if (auto started = svc->startKeyring(kPassword); !started)
    return std::unexpected(started.error());
  return svc;
}

// Starts the daemon, feeds it the password through stdin and waits for a usable default
// collection. With an empty password the daemon is not told to unlock, so an existing collection
// stays locked.
Status PrivateSecretService::startKeyring(std::string_view password) {
  const auto log = dir_ / "daemons.log";
  auto passwordPipe = makePipe();
  if (!passwordPipe) return std::unexpected(passwordPipe.error());
  std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  // Lands between the two options: --foreground, --unlock, --components=secrets.
  if (!password.empty()) argv.insert(argv.begin() + 2, "--unlock");
  auto keyring = spawnWith(argv, env_, passwordPipe->read.get(), -1, log);
  if (!keyring) return std::unexpected(keyring.error());
  keyring_ = *keyring;
  // The password is far smaller than a pipe's buffer, so a single write takes it whole without
  // waiting for the daemon to read.
  if (::write(passwordPipe->write.get(), password.data(), password.size()) < 0)
    return systemError("write", "keyring password", errno);
  passwordPipe->write.reset();  // end of the password

  auto conn = connect(address_);
  if (!conn) return std::unexpected(conn.error());
  // The keyring answers once it owns its name; the alias is "/" until the login keyring exists.
  for (auto deadline = Clock::now() + kStartDeadline;;) {
    // A failed call counts as not ready yet, since the daemon may not own its name at this point.
    if (auto alias = readDefaultAlias(conn->get()); alias && *alias != "/") return {};
    if (exited(keyring_)) {
      // exited() has reaped the process, so the id is dropped before the destructor could signal
      // whatever has it next.
      keyring_ = -1;
      return fail("gnome-keyring-daemon ended during start-up; its log: " + logOf(log));
    }
    if (Clock::now() >= deadline)
      return fail("gnome-keyring-daemon made no default collection; its log: " + logOf(log));
    std::this_thread::sleep_for(kPollPeriod);
  }
}

// Ends the running daemon and starts another on the same home without a password, so the
// collection comes back with its items but locked.
Status PrivateSecretService::restartKeyringLocked() {
  stop(keyring_);
  keyring_ = -1;
  // The next daemon must own the name itself, not find the old one still holding it.
  auto conn = connect(address_);
  if (!conn) return std::unexpected(conn.error());
  for (auto deadline = Clock::now() + kStopDeadline;;) {
    GError* raw = nullptr;
    // Asks the bus itself, which answers whether or not a keyring is running. An error here ends
    // the restart instead of being retried.
    VariantPtr owned(g_dbus_connection_call_sync(
        conn->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    ErrorPtr err(raw);
    if (!owned) return fail(std::string("NameHasOwner: ") + err->message);
    gboolean hasOwner = TRUE;
    g_variant_get(owned.get(), "(b)", &hasOwner);
    if (!hasOwner) break;
    if (Clock::now() >= deadline) return fail("the old gnome-keyring-daemon kept its name");
    std::this_thread::sleep_for(kPollPeriod);
  }
  return startKeyring("");
}

// Passes on what the service reports, which is "/" when no default collection is set.
Result<std::string> PrivateSecretService::defaultCollection() const {
  auto conn = connect(address_);
  if (!conn) return std::unexpected(conn.error());
  return readDefaultAlias(conn->get());
}

Result<std::vector<std::string>> PrivateSecretService::searchItems(
    const std::map<std::string, std::string>& attributes) const {
  auto conn = connect(address_);
  if (!conn) return std::unexpected(conn.error());
  // Lives on the stack; g_variant_new takes over its contents for the "a{ss}" part, so it needs no
  // clearing afterwards.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [name, value] : attributes)
    g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  auto reply =
      callService(conn->get(), "SearchItems", g_variant_new("(a{ss})", &builder), "(aoao)");
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::string> paths;
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  g_variant_get(reply->get(), "(aoao)", &unlocked, &locked);
  // Unlocked items come first and locked ones after, in one list that does not tell them apart.
  // g_variant_get allocated both iterators, so each is freed here; the paths are borrowed from the
  // reply and therefore copied.
  for (GVariantIter* it : {unlocked, locked}) {
    const gchar* path = nullptr;
    while (g_variant_iter_next(it, "&o", &path)) paths.emplace_back(path);
    g_variant_iter_free(it);
  }
  return paths;
}

Status PrivateSecretService::lockDefaultCollection() const {
  auto conn = connect(address_);
  if (!conn) return std::unexpected(conn.error());
  auto collection = readDefaultAlias(conn->get());
  if (!collection) return std::unexpected(collection.error());
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&paths, "o", collection->c_str());
  // The reply lists what was locked and a prompt path, and neither is examined. Success means that
  // the service took the call; defaultCollectionLocked() tells the resulting state.
  auto reply = callService(conn->get(), "Lock", g_variant_new("(ao)", &paths), "(aoo)");
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Status PrivateSecretService::unlockDefaultCollection() const {
  auto conn = connect(address_);
  if (!conn) return std::unexpected(conn.error());
  auto collection = readDefaultAlias(conn->get());
  if (!collection) return std::unexpected(collection.error());
  // A plain session sends secrets unencrypted, which needs no key exchange, so the input is an
  // empty string. Sessions belong to the client that opened them, so the unlock call below must
  // use this same connection.
  auto session = callService(conn->get(), "OpenSession",
                             g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  if (!session) return std::unexpected(session.error());
  GVariant* output = nullptr;
  const gchar* sessionPath = nullptr;
  g_variant_get(session->get(), "(v&o)", &output, &sessionPath);
  // The output is not used, but "v" gave a reference that must be released. sessionPath is
  // borrowed from `session`, which has to live until the next call is built.
  VariantPtr outputOwner(output);
  // The secret travels as session, parameters, value and content type; a plain session has no
  // parameters, hence the zero length. Both arrays are floating, and the @ay formats take them
  // over.
  GVariant* none = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
  GVariant* password =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword.data(), kPassword.size(), 1);
  GError* raw = nullptr;
  // gnome-keyring's own way in for tools that already hold the password.
  VariantPtr reply(g_dbus_connection_call_sync(
      conn->get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o(o@ay@ays))", collection->c_str(), sessionPath, none, password,
                    "text/plain"),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &raw));
  ErrorPtr err(raw);
  if (!reply) return fail(std::string("UnlockWithMasterPassword: ") + err->message);
  return {};
}

Result<bool> PrivateSecretService::defaultCollectionLocked() const {
  auto conn = connect(address_);
  if (!conn) return std::unexpected(conn.error());
  auto collection = readDefaultAlias(conn->get());
  if (!collection) return std::unexpected(collection.error());
  GError* raw = nullptr;
  // Called directly because callService() is bound to the service object, while this property sits
  // on the collection's own path.
  VariantPtr reply(g_dbus_connection_call_sync(
      conn->get(), "org.freedesktop.secrets", collection->c_str(),
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &raw));
  ErrorPtr err(raw);
  if (!reply) return fail(std::string("Locked: ") + err->message);
  GVariant* value = nullptr;
  // Properties come wrapped in a variant. Unpacking it gives a new reference to the inner value,
  // which `owner` releases after the result has been read.
  g_variant_get(reply.get(), "(v)", &value);
  VariantPtr owner(value);
  return g_variant_get_boolean(value) != FALSE;
}

// The keyring goes first, while its bus is still up. stop() skips ids that are not positive, so a
// daemon already marked as gone needs no check here.
PrivateSecretService::~PrivateSecretService() {
  stop(keyring_);
  stop(bus_);
}

}  // namespace quillmere::test
