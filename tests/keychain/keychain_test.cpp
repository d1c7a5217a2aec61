// The token store against a real gnome-keyring Secret Service on a private D-Bus session, with
// a private home so that no real keyring is touched.
#include "keychain/keychain.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "testutil/testutil.h"

namespace norvessa::keychain {
namespace {

using namespace std::chrono_literals;

// One private session bus and keyring for the whole program: GLib keeps its session bus
// connection for the life of the process.
class KeyringEnvironment : public ::testing::Environment {
 public:
  // Builds the private world in a fixed order. First it points HOME, XDG_DATA_HOME and
  // XDG_RUNTIME_DIR into the temporary directory. Then it starts the bus and publishes its
  // address. Then it starts the keyring daemon on that bus, and finally it waits until the Secret
  // Service name answers. Each daemon started later finds the earlier ones through these
  // variables.
  void SetUp() override {
    dir_ = std::make_unique<testutil::TempDir>();
    for (const char* sub : {"home", "data", "run"}) mkdir(dir_->file(sub).c_str(), 0700);
    env_.emplace_back(std::make_unique<testutil::ScopedEnv>("HOME", dir_->file("home")));
    env_.emplace_back(std::make_unique<testutil::ScopedEnv>("XDG_DATA_HOME", dir_->file("data")));
    env_.emplace_back(std::make_unique<testutil::ScopedEnv>("XDG_RUNTIME_DIR", dir_->file("run")));
    // --nofork keeps the daemon as this child, and --print-address=1 writes its address to
    // standard output, which is read next.
    bus_ = std::make_unique<testutil::Process>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    // An absent or empty line within five seconds fails the environment, since there is then no
    // bus to point libsecret at.
    auto address = bus_->ReadLine(5s);
    ASSERT_TRUE(address && !address->empty());
    // Set before the keyring daemon starts and before libsecret first connects, so both use this
    // bus and never the user's own.
    env_.emplace_back(std::make_unique<testutil::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", *address));

    // Fed to the daemon on standard input: with --login it creates and unlocks the login keyring
    // under this password, with no prompt.
    testutil::WriteFile(dir_->file("password"), "test-login-password");
    // exec replaces the shell, so the process held by keyring_ is the daemon itself.
    keyring_ = std::make_unique<testutil::Process>(std::vector<std::string>{
        "sh", "-c",
        "exec gnome-keyring-daemon --foreground --login < '" + dir_->file("password") + "'"});
    // The control socket under XDG_RUNTIME_DIR shows that the daemon is listening, and the --start
    // call below needs it.
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return std::filesystem::exists(dir_->file("run") + "/keyring/control"); }, 5s));
    ASSERT_EQ(std::system("gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1"), 0);
    ASSERT_TRUE(testutil::WaitFor(
        [] {
          // Polls the bus until some connection owns org.freedesktop.secrets, so the first test
          // does not race the service coming up.
          return std::system(
                     "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                     "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                     "string:org.freedesktop.secrets 2>/dev/null | grep -q true") == 0;
        },
        5s));
  }
  // Undoes SetUp in reverse: libsecret's shared service connection goes first, while the daemons
  // still run. Then come the daemons, then the environment overrides, then the directory.
  void TearDown() override {
    secret_service_disconnect();
    keyring_.reset();
    bus_.reset();
    env_.clear();
    dir_.reset();
  }
  // Meaningful only between SetUp and TearDown, while the override is in place.
  static std::string DataDir() { return std::getenv("XDG_DATA_HOME"); }

 private:
  std::unique_ptr<testutil::TempDir> dir_;
  std::vector<std::unique_ptr<testutil::ScopedEnv>> env_;
  std::unique_ptr<testutil::Process> bus_;
  std::unique_ptr<testutil::Process> keyring_;
};

// Items as any Secret Service tool sees them: by the attributes alone, whatever the schema.
const SecretSchema* AnySchema() {
  // SECRET_SCHEMA_DONT_MATCH_NAME makes lookups ignore the schema name, so items the store wrote
  // are found by target and user alone. The null entry ends the attribute list.
  static const SecretSchema any = {"org.norvessa.Any",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
  return &any;
}

// Reads the raw secret bytes, or nullopt when no item carries this target and the user "norvessa".
std::optional<std::string> LookUp(const char* target) {
  SecretValue* v = secret_password_lookup_binary_sync(AnySchema(), nullptr, nullptr, "target",
                                                      target, "user", "norvessa", nullptr);
  if (v == nullptr) return std::nullopt;
  gsize len = 0;
  const gchar* data = secret_value_get(v, &len);
  // Built with the length rather than as a C string, so embedded NULs such as those in the
  // "outside ASCII" case survive.
  std::string out(data, len);
  secret_value_unref(v);
  return out;
}

class Keychain : public ::testing::Test {
 protected:
  // The keyring lives for the whole program, so every test starts from an empty store.
  void SetUp() override { ASSERT_TRUE(store_.Clear()); }
  Store store_;
};

TEST_F(Keychain, SaveLoadRoundTripsExactBytes) {
  struct Case {
    const char* name;
    std::string access, refresh;
  } cases[] = {
      {"plain", "eyJhbGciOi.access", "refresh-1"},
      {"empty refresh", "access-2", ""},
      {"outside ASCII",
       "t\xc3\xb6k\xe2\x82\xac"
       "n",
       std::string("r\xff\x01\0x", 5)},
  };
  // Each case saves over the previous one, so the checks below also cover replacement.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(store_.Save(tc.access, tc.refresh));
    auto got = store_.Load();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Access, tc.access);
    EXPECT_EQ(got->Refresh, tc.refresh);
    // Other Secret Service clients must see the very same bytes, and not only this store.
    EXPECT_EQ(LookUp(kAccessTarget), tc.access);
    EXPECT_EQ(LookUp(kRefreshTarget), tc.refresh);
  }
  // The default collection is the persistent login keyring, not a session one.
  EXPECT_TRUE(std::filesystem::exists(KeyringEnvironment::DataDir() + "/keyrings/login.keyring"));
}

TEST_F(Keychain, ClearAndMissingItems) {
  auto empty = store_.Load();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Access, "");
  EXPECT_EQ(empty->Refresh, "");
  // Clearing when nothing is stored must still report success.
  EXPECT_TRUE(store_.Clear());  // nothing stored

  ASSERT_TRUE(store_.Save("a", "r"));
  ASSERT_TRUE(store_.Clear());
  EXPECT_FALSE(LookUp(kAccessTarget));
  EXPECT_FALSE(LookUp(kRefreshTarget));

  // Only the refresh token stored: an empty access token, so no session is restored.
  ASSERT_TRUE(store_.Save("a", "r-only"));
  // Removes just the access item behind the store's back, through the schema-free lookup.
  ASSERT_TRUE(secret_password_clear_sync(AnySchema(), nullptr, nullptr, "target", kAccessTarget,
                                         "user", "norvessa", nullptr));
  auto only = store_.Load();
  ASSERT_TRUE(only);
  EXPECT_EQ(only->Access, "");
  EXPECT_EQ(only->Refresh, "r-only");
  // A fresh Store reads the same keyring as store_. With the access token empty, the restore is
  // expected to fail.
  auto client = api::Client::New("http://127.0.0.1:1", false, std::make_shared<Store>());
  EXPECT_FALSE(client->RestoreFromStore());
}

TEST_F(Keychain, SecondSaveReplacesBoth) {
  ASSERT_TRUE(store_.Save("a1", "r1"));
  ASSERT_TRUE(store_.Save("a2", "r2"));
  auto got = store_.Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Access, "a2");
  EXPECT_EQ(got->Refresh, "r2");
  // Exactly one item per target proves that the second Save replaced the first rather than adding
  // a copy.
  for (const char* target : {kAccessTarget, kRefreshTarget}) {
    GList* items = secret_password_search_sync(AnySchema(), SECRET_SEARCH_ALL, nullptr, nullptr,
                                               "target", target, nullptr);
    EXPECT_EQ(g_list_length(items), 1u) << target;
    g_list_free_full(items, g_object_unref);
  }
  auto client = api::Client::New("http://127.0.0.1:1", false, std::make_shared<Store>());
  EXPECT_TRUE(client->RestoreFromStore());
  EXPECT_TRUE(client->IsLoggedIn());
}

}  // namespace
}  // namespace norvessa::keychain

// The environment is registered before RUN_ALL_TESTS, so the bus and keyring exist before any test
// fixture's Store is used.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new norvessa::keychain::KeyringEnvironment);
  return RUN_ALL_TESTS();
}
