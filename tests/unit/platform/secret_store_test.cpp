// The behaviour every secret store shares, run over both backends, and the choice of backend.
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/file_secret_store.hpp"
#include "platform/secret_service_store.hpp"
#include "support/private_secret_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using test::PrivateSecretService;
using test::ScopedEnv;
using test::TempDir;

enum class Backend { file, secretService };

// One operation on the store. For a read, an empty value stands for an absent key, because reading
// one succeeds with empty text.
struct Step {
  enum Op { read, write, remove } op;
  std::string key;
  std::string value;  // written by `write`, expected from `read`
};

// A sequence run against a newly opened store, so its first step can count on finding no keys. The
// name becomes part of the test's name and must be unique and made of letters, digits or
// underscores.
struct Case {
  std::string name;
  std::vector<Step> steps;
};

// Holds an escaped quote, a backslash, angle brackets, an ampersand and a final newline, so a
// backend that escapes or trims text on its way through has to give back exactly these bytes.
const std::string kCredentialJson = R"({"accountId":42,"token":"t0k\"en\\","browserSecret":"<&>"})"
                                    "\n";

std::vector<Case> cases() {
  return {
      {"AbsentReadsEmpty", {{Step::read, "credential", ""}}},
      {"WriteThenRead", {{Step::write, "credential", "v1"}, {Step::read, "credential", "v1"}}},
      {"WriteReplaces",
       {{Step::write, "credential", "first"},
        {Step::write, "credential", "second"},
        {Step::read, "credential", "second"}}},
      {"DeleteRemoves",
       {{Step::write, "credential", "v1"},
        {Step::remove, "credential", ""},
        {Step::read, "credential", ""}}},
      {"DeleteAbsentSucceeds", {{Step::remove, "credential", ""}, {Step::read, "credential", ""}}},
      {"DeleteTwice",
       {{Step::write, "credential", "v1"},
        {Step::remove, "credential", ""},
        {Step::remove, "credential", ""}}},
      {"KeysAreIndependent",
       {{Step::write, "a", "1"},
        {Step::write, "b", "2"},
        {Step::read, "a", "1"},
        {Step::remove, "b", ""},
        {Step::read, "a", "1"},
        {Step::read, "b", ""},
        {Step::write, "a", "3"},
        {Step::read, "a", "3"}}},
      {"NonAsciiText",
       {{Step::write, "Grüße", "Grüße aus 東京 🎵"}, {Step::read, "Grüße", "Grüße aus 東京 🎵"}}},
      {"CredentialJsonText",
       {{Step::write, "credential", kCredentialJson}, {Step::read, "credential", kCredentialJson}}},
  };
}

// A store of the chosen backend; for the Secret Service, a private keyring on a private bus
// that this process's session bus address points to while the object lives.
struct OpenedStore {
  // A failed start returns with store still null. Both fixtures call this from SetUp, and
  // GoogleTest skips the test body after a fatal failure there, so store() is not dereferenced
  // then.
  void open(Backend backend) {
    if (backend == Backend::secretService) {
      auto started = PrivateSecretService::start();
      ASSERT_TRUE(started) << started.error().message;
      service = std::move(*started);
      // Set before the store is made, so that the store talks to the private keyring and not to
      // the one of the user running the tests.
      bus.emplace("DBUS_SESSION_BUS_ADDRESS", service->address());
      store = std::make_unique<SecretServiceStore>();
      name = "Secret Service";
    } else {
      store = std::make_unique<FileSecretStore>(dir / "Quillmere");
      name = "Credential file " + (dir / "Quillmere" / "credentials.json").string();
    }
  }

  std::string name;  // how the errors name the store

  // Members are destroyed from the last to the first: the store goes before the environment
  // override, that before the private service it points to, and the folder goes last.
  TempDir dir;
  std::unique_ptr<PrivateSecretService> service;
  std::optional<ScopedEnv> bus;
  std::unique_ptr<SecretStore> store;
};

std::string backendName(Backend b) {
  return b == Backend::file ? "File" : "SecretService";
}

// Readable test names in ctest's listing.
void PrintTo(Backend b, std::ostream* os) {
  *os << backendName(b);
}
// GoogleTest finds these overloads by the namespace of the argument's type, so they must stay in
// the same namespace as Backend and Case.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The backend and the case are fetched from the tuple by type, which compiles only while the two
// types differ.
class SecretStoreContract : public ::testing::TestWithParam<std::tuple<Backend, Case>> {
 protected:
  void SetUp() override { opened_.open(std::get<Backend>(GetParam())); }
  SecretStore& store() { return *opened_.store; }
  const std::string& name() const { return opened_.name; }

 private:
  OpenedStore opened_;
};

// The steps share one store and build on each other, so the first operation that fails ends the
// test. A wrong value from a read is only recorded, and the later steps still run.
TEST_P(SecretStoreContract, FollowsSteps) {
  const Case& c = std::get<Case>(GetParam());
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    // A failure inside the loop would otherwise name only the line in the switch, which is the
    // same for all the steps of one kind.
    SCOPED_TRACE("step " + std::to_string(i) + " key " + s.key);
    switch (s.op) {
      case Step::read: {
        auto got = readSecret(store(), s.key);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, s.value);
        break;
      }
      case Step::write: {
        auto done = writeSecret(store(), s.key, s.value);
        ASSERT_TRUE(done) << done.error().message;
        break;
      }
      case Step::remove: {
        auto done = deleteSecret(store(), s.key);
        ASSERT_TRUE(done) << done.error().message;
        break;
      }
    }
  }
}

// Two backends times nine cases make 18 tests.
INSTANTIATE_TEST_SUITE_P(Backends, SecretStoreContract,
                         ::testing::Combine(::testing::Values(Backend::file,
                                                              Backend::secretService),
                                            ::testing::ValuesIn(cases())),
                         [](const auto& info) {
                           // Gives names such as File_WriteThenRead and SecretService_DeleteTwice.
                           return backendName(std::get<Backend>(info.param)) + "_" +
                                  std::get<Case>(info.param).name;
                         });

// Text that cannot cross a NUL-terminated UTF-8 boundary is refused with each operation's own
// error text and leaves the store as it was.
class SecretStoreBoundary : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { opened_.open(GetParam()); }
  SecretStore& store() { return *opened_.store; }
  const std::string& name() const { return opened_.name; }

 private:
  OpenedStore opened_;
};

// Tries each bad text as a key for all three operations and also as a value for the write. The
// stored "kept" is the witness that none of the refused calls changed anything.
TEST_P(SecretStoreBoundary, RefusesNonText) {
  ASSERT_TRUE(writeSecret(store(), "credential", "kept"));
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // just "a", which is valid text.
  const std::string nul("a\0b", 3);
  const std::string badUtf8 = "\xff\xfe";
  for (const std::string& bad : {nul, badUtf8}) {
    auto read = readSecret(store(), bad);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, name() + " unavailable");
    // Both writes have already run when the loop body starts. The second aims at the existing key,
    // so if it were accepted, the final read would no longer find "kept".
    for (auto written : {writeSecret(store(), bad, "v"), writeSecret(store(), "credential", bad)}) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message, name() + " could not save credential");
    }
    auto removed = deleteSecret(store(), bad);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, name() + " could not remove credential");
  }
  auto kept = readSecret(store(), "credential");
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, "kept");
}

INSTANTIATE_TEST_SUITE_P(Backends, SecretStoreBoundary,
                         ::testing::Values(Backend::file, Backend::secretService),
                         [](const auto& info) { return backendName(info.param); });

// One row of the table: what the environment offers and which store must come out of it.
struct Choice {
  std::optional<std::string> env;  // QUILLMERE_CREDENTIAL_STORE; nullopt = unset
  // withoutSecretService is a reachable bus on which nobody offers the service, which is a
  // different failure from having no bus at all.
  enum Bus { none, withoutSecretService, withKeyring } bus;
  enum { secretService, file, fileInstead, error } expect;  // fileInstead: with the notice
};

// An unset and an empty variable both leave the choice to the session. A named backend is taken as
// asked, even where the Secret Service cannot be reached, and names are matched exactly, so "File"
// and " file" are errors.
TEST(OpenSecretStore, ChoosesBackendFromEnvironmentAndSession) {
  TempDir dir;
  // The credential file is expected in the same folder as this path, as credentials.json.
  const auto configPath = dir / "Quillmere" / "companion.json";
  const std::vector<Choice> choices = {
      {std::nullopt, Choice::withKeyring, Choice::secretService},
      {"", Choice::withKeyring, Choice::secretService},
      {std::nullopt, Choice::none, Choice::fileInstead},
      {"", Choice::none, Choice::fileInstead},
      {std::nullopt, Choice::withoutSecretService, Choice::fileInstead},
      {"secret-service", Choice::none, Choice::secretService},
      {"secret-service", Choice::withoutSecretService, Choice::secretService},
      {"file", Choice::withKeyring, Choice::file},
      {"File", Choice::none, Choice::error},
      {"keychain", Choice::none, Choice::error},
      {" file", Choice::none, Choice::error},
  };
  for (const auto& c : choices) {
    SCOPED_TRACE(c.env.value_or("(unset)") + " with bus " + std::to_string(c.bus));
    // Declared before the environment overrides, so the bus is still running when they are undone
    // at the end of each round.
    std::unique_ptr<PrivateSecretService> bus;
    if (c.bus != Choice::none) {
      auto started = PrivateSecretService::start(c.bus == Choice::withKeyring
                                                     ? PrivateSecretService::With::keyring
                                                     : PrivateSecretService::With::busOnly);
      ASSERT_TRUE(started) << started.error().message;
      bus = std::move(*started);
    }
    ScopedEnv busEnv("DBUS_SESSION_BUS_ADDRESS",
                     bus ? std::optional<std::string>(bus->address()) : std::nullopt);
    // With no bus address set, GLib looks for a bus socket in the runtime folder and may try to
    // launch one through the display. Pointing the one at a bare folder and unsetting the other
    // keeps the real session bus out of the rows without a bus.
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv env("QUILLMERE_CREDENTIAL_STORE", c.env);
    // Starts out filled, so the rows that expect no notice also prove that the call clears an old
    // one.
    std::string notice = "left over";
    auto store = openSecretStore(configPath, &notice);
    switch (c.expect) {
      case Choice::secretService:
        ASSERT_TRUE(store) << store.error().message;
        // The cast tells the backends apart, since the result is only known as a SecretStore.
        EXPECT_NE(dynamic_cast<SecretServiceStore*>(store->get()), nullptr);
        EXPECT_EQ(notice, "");
        break;
      case Choice::file:
      case Choice::fileInstead: {
        ASSERT_TRUE(store) << store.error().message;
        auto* file = dynamic_cast<FileSecretStore*>(store->get());
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->path(), dir / "Quillmere" / "credentials.json");
        // The notice is for the unasked fallback only; someone who chose the file by name is not
        // told about it.
        EXPECT_EQ(notice, c.expect == Choice::file
                              ? ""
                              : "No Secret Service on this session; the credential is kept in " +
                                    file->path().string() + ", readable only by you");
        break;
      }
      case Choice::error:
        ASSERT_FALSE(store);
        EXPECT_NE(store.error().message.find("\"secret-service\""), std::string::npos);
        EXPECT_NE(store.error().message.find("\"file\""), std::string::npos);
        // The message must name both accepted values and quote the one given. Every error row sets
        // the variable, so the dereference is valid.
        EXPECT_NE(store.error().message.find('"' + *c.env + '"'), std::string::npos);
        break;
    }
  }
}

}  // namespace
}  // namespace quillmere
