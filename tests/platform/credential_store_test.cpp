// The credential store against a real Secret Service. Each suite needs its own
// session, which CTest sets up through with_session.sh:
//   KeyringStore    - gnome-keyring with an unlocked login keyring
//   PromptedStore   - gnome-keyring without any keyring yet, and a display on
//                     which its prompt (gcr's) asks for one; one session per
//                     test, since answering the prompt makes the keyring
//   UnansweredStore - a session bus on which no Secret Service can start
//   NoBus           - no session bus at all

#include "platform/credential_store.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/credential_bridge.hpp"
#include "ulmaren/build_settings.hpp"

namespace {

using ulmaren::platform::create_credential_store;
using ulmaren::platform::CredentialBridge;
using ulmaren::platform::CredentialStore;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string unique_key(const std::string& stem) {
  static std::mt19937_64 random{std::random_device{}()};
  return "ur_" + stem + "_" + std::to_string(random() % 1000000000);
}

// What an independent Secret Service client sees; proves the value went to
// the session's keyring and not somewhere of our own.
std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A profile folder of its own per test, as an absolute path like the shell's.
std::filesystem::path unique_profile(const std::string& stem) {
  return std::filesystem::path(std::getenv("HOME")) / unique_key(stem) / "webview";
}

class KeyringStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run through with_session.sh --keyring";
    ASSERT_NE(std::getenv("HOME"), nullptr);
    profile_ = unique_profile("profile");
    store_ = create_credential_store(profile_);
  }
  // secret-tool's attribute arguments that select this store's item for `key`.
  std::string attributes(const std::string& key) const {
    return "key " + key + " profile '" + profile_.string() + "'";
  }

  std::filesystem::path profile_;
  std::unique_ptr<CredentialStore> store_;
};

TEST_F(KeyringStore, ReadOfAbsentKeyIsNull) {
  auto value = store_->read(unique_key("absent"));
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_FALSE(value.value().has_value());
}

TEST_F(KeyringStore, WriteReadAndOverwrite) {
  const auto key = unique_key("token");
  ASSERT_TRUE(store_->write(key, "first").ok());
  auto first = store_->read(key);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first.value(), "first");

  ASSERT_TRUE(store_->write(key, "second").ok());
  auto second = store_->read(key);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second.value(), "second");

  // Overwriting replaces the item instead of adding a second one.
  const std::string items = run_command("secret-tool search --all " + attributes(key) + " 2>&1");
  std::size_t count = 0;
  for (auto at = items.find("secret = "); at != std::string::npos;
       at = items.find("secret = ", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << items;
}

TEST_F(KeyringStore, ItemIsTheApplicationsOwnUnderItsKeyAndProfile) {
  const auto key = unique_key("schema");
  ASSERT_TRUE(store_->write(key, "seen-by-others").ok());
  EXPECT_EQ(run_command("secret-tool lookup " + attributes(key)), "seen-by-others");
  const std::string items = run_command("secret-tool search --all key " + key + " 2>&1");
  EXPECT_NE(items.find("label = Ulmaren " + key), std::string::npos) << items;
  EXPECT_NE(items.find("attribute.profile = " + profile_.string() + "\n"), std::string::npos)
      << items;
  EXPECT_NE(items.find("schema = " + std::string(ulmaren::settings::kAppIdentifier) + "\n"),
            std::string::npos)
      << items;
}

TEST_F(KeyringStore, RemoveOfAbsentKeySucceedsAndRemoveDeletes) {
  const auto key = unique_key("gone");
  auto absent = store_->remove(key);
  EXPECT_TRUE(absent.ok()) << absent.error().message;

  ASSERT_TRUE(store_->write(key, "value").ok());
  auto removed = store_->remove(key);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  auto after = store_->read(key);
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_FALSE(after.value().has_value());
  auto again = store_->remove(key);
  EXPECT_TRUE(again.ok()) << again.error().message;
}

TEST_F(KeyringStore, KeysAreIndependent) {
  const auto a = unique_key("a");
  const auto b = unique_key("b");
  ASSERT_TRUE(store_->write(a, "alpha").ok());
  ASSERT_TRUE(store_->write(b, "beta").ok());
  ASSERT_TRUE(store_->remove(a).ok());
  EXPECT_FALSE(store_->read(a).value().has_value());
  EXPECT_EQ(store_->read(b).value(), "beta");
}

// Two clients with different profile folders are two members on one keyring:
// neither may resume as the other after a restart.
TEST_F(KeyringStore, ProfilesKeepTheirOwnValueUnderTheSameKey) {
  const auto key = unique_key("token");
  auto other = create_credential_store(unique_profile("second"));
  ASSERT_TRUE(store_->write(key, "first member").ok());
  EXPECT_FALSE(other->read(key).value().has_value()) << "the second profile sees the first's value";
  ASSERT_TRUE(other->write(key, "second member").ok());
  EXPECT_EQ(store_->read(key).value(), "first member");
  EXPECT_EQ(other->read(key).value(), "second member");

  ASSERT_TRUE(other->remove(key).ok());
  EXPECT_FALSE(other->read(key).value().has_value());
  EXPECT_EQ(store_->read(key).value(), "first member");
  ASSERT_TRUE(other->write(key, "second again").ok());
  ASSERT_TRUE(store_->remove(key).ok());
  EXPECT_EQ(other->read(key).value(), "second again");
}

// However the shell spells the same folder, it reaches the same items.
TEST_F(KeyringStore, EverySpellingOfAProfileFolderIsOneScope) {
  const auto key = unique_key("spelling");
  ASSERT_TRUE(store_->write(key, "same member").ok());
  const auto parent = profile_.parent_path();
  // A folder not made yet has nothing to resolve; its spellings still meet.
  for (const auto& spelling : {profile_.string() + "/", profile_.string() + "//", parent.string() + "//webview/"}) {
    ASSERT_FALSE(std::filesystem::exists(profile_));
    auto value = create_credential_store(spelling)->read(key);
    ASSERT_TRUE(value.ok()) << spelling << ": " << value.error().message;
    EXPECT_EQ(value.value(), "same member") << spelling << " before the folder is made";
  }
  std::filesystem::create_directories(profile_);
  const auto link = parent.parent_path() / unique_key("link");
  std::filesystem::create_directory_symlink(parent, link);
  const std::string spellings[] = {
      profile_.string() + "/",
      parent.string() + "//webview",
      parent.string() + "/./webview",
      (link / "webview").string(),
  };
  for (const auto& spelling : spellings) {
    auto value = create_credential_store(spelling)->read(key);
    ASSERT_TRUE(value.ok()) << spelling << ": " << value.error().message;
    EXPECT_EQ(value.value(), "same member") << spelling;
  }
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(parent);
  auto relative = create_credential_store("webview")->read(key);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(relative.value(), "same member") << "relative to the working folder";
}

TEST_F(KeyringStore, ValuesRoundTripExactly) {
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"empty", ""},
      {"ascii token", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2lnbmF0dXJl"},
      {"turn credentials json",
       R"({"username":"1700000000:anna","credential":"k+/=","ttl":86400})"},
      {"the text null", "null"},
      {"cyrillic", "Добро пожаловать обратно!"},
      {"emoji and astral plane", "🎙️🔇 𝄞 done"},
      {"quotes, backslashes, newlines", "a\"b\\c\nd\te"},
      {"embedded nul", std::string("left\0right", 10)},
      {"large", std::string(60 * 1024, 'x')},
  };
  for (const auto& c : cases) {
    const auto key = unique_key("value");
    ASSERT_TRUE(store_->write(key, c.value).ok()) << c.name;
    auto back = store_->read(key);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message;
    ASSERT_TRUE(back.value().has_value()) << c.name;
    EXPECT_EQ(*back.value(), c.value) << c.name;
  }
}

TEST_F(KeyringStore, ValueIsNotInTheClearOnDisk) {
  const std::filesystem::path home = std::getenv("HOME");
  const auto keyring = home / ".local/share/keyrings/login.keyring";
  const std::string marker = "ulmaren-secret-" + unique_key("marker");
  const auto key = unique_key("disk");
  ASSERT_TRUE(store_->write(key, marker).ok());
  ASSERT_EQ(store_->read(key).value(), marker);

  // The keyring really was written to this home, so the search below looks
  // where the value would be if it were kept in the clear.
  ASSERT_TRUE(std::filesystem::exists(keyring));
  EXPECT_NE(read_file(keyring).size(), 0u);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           home, std::filesystem::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).find(marker), std::string::npos) << entry.path();
  }
}

// ---- the keyring's own prompt ----------------------------------------------
// The first write to the default collection of a keyring daemon that has none
// makes it ask the member, in gcr's prompt on the display, for the password of
// a keyring to create. The tests answer that real prompt as a member would,
// with keys typed into it.

std::size_t items_of(const std::string& attributes) {
  const std::string items = run_command("secret-tool search --all " + attributes + " 2>&1");
  std::size_t count = 0;
  for (auto at = items.find("secret = "); at != std::string::npos;
       at = items.find("secret = ", at + 1))
    ++count;
  return count;
}

bool prompt_on_screen() {
  return std::system("xdotool search --onlyvisible --class '^gcr-prompter$' >/dev/null 2>&1") == 0;
}

bool eventually(const std::function<bool()>& condition, milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return true;
}

void choose_keyring_password() {
  ASSERT_EQ(std::system("xdotool type --delay 20 prompt-test-password && xdotool key Tab && "
                        "xdotool type --delay 20 prompt-test-password && xdotool key Return"),
            0);
}

class PromptedStore : public KeyringStore {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "run through with_session.sh --new-keyring --display";
    KeyringStore::SetUp();
    store_ = create_credential_store(profile_, kTimeout);
  }
  // Far below how long the member takes: a wait for them must outlast it.
  static constexpr milliseconds kTimeout{800};
};

// The page's calls as the bridge gets them; their replies, in arrival order.
class RecordedReplies {
 public:
  CredentialBridge::Reply recorder() {
    return [this](std::string reply) {
      std::lock_guard lock(mutex_);
      replies_.push_back(nlohmann::json::parse(reply));
    };
  }
  std::vector<nlohmann::json> get() {
    std::lock_guard lock(mutex_);
    return replies_;
  }

 private:
  std::mutex mutex_;
  std::vector<nlohmann::json> replies_;
};

// Two sign-ins' writes of one key, the second sent while the first still waits
// on the prompt: both wait, well past the store's timeout, for the member's
// answer, then land in order, leaving one item with the later value.
TEST_F(PromptedStore, WritesWaitForTheMembersAnswerAndThenLandOnce) {
  const auto key = unique_key("token");
  RecordedReplies replies;
  CredentialBridge bridge(store_.get());
  const auto started = Clock::now();
  bridge.handle(
      nlohmann::json{{"id", 1}, {"op", "set"}, {"key", key}, {"value", "first sign-in"}}.dump(),
      replies.recorder());
  ASSERT_TRUE(eventually(prompt_on_screen, milliseconds(15000)))
      << "no keyring prompt on the display";
  bridge.handle(
      nlohmann::json{{"id", 2}, {"op", "set"}, {"key", key}, {"value", "second sign-in"}}.dump(),
      replies.recorder());

  std::this_thread::sleep_for(4 * kTimeout);
  EXPECT_TRUE(replies.get().empty()) << replies.get().front().dump();
  EXPECT_TRUE(prompt_on_screen()) << "the prompt went away before the member answered";

  choose_keyring_password();
  ASSERT_TRUE(eventually([&] { return replies.get().size() == 2; }, milliseconds(15000)));
  const auto answered = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  for (const auto& reply : replies.get()) EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(replies.get()[0]["id"], 1);
  EXPECT_GT(answered, 4 * kTimeout);

  EXPECT_EQ(store_->read(key).value(), "second sign-in");
  EXPECT_EQ(items_of(attributes(key)), 1u);
  EXPECT_FALSE(prompt_on_screen());
  // The keyring now exists: later writes ask nothing.
  const auto again = Clock::now();
  ASSERT_TRUE(store_->write(unique_key("later"), "value").ok());
  EXPECT_LT(Clock::now() - again, kTimeout);
}

TEST_F(PromptedStore, ADismissedPromptFailsTheWriteAndStoresNothing) {
  const auto key = unique_key("token");
  auto write = std::async(std::launch::async, [&] { return store_->write(key, "never kept"); });
  ASSERT_TRUE(eventually(prompt_on_screen, milliseconds(15000)))
      << "no keyring prompt on the display";
  std::this_thread::sleep_for(2 * kTimeout);
  ASSERT_EQ(write.wait_for(milliseconds(0)), std::future_status::timeout)
      << "the write gave up on the member";

  ASSERT_EQ(std::system("xdotool key Escape"), 0);
  ASSERT_EQ(write.wait_for(milliseconds(10000)), std::future_status::ready);
  auto written = write.get();
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message.find("dismissed"), std::string::npos)
      << written.error().message;
  EXPECT_EQ(written.error().message.find("never kept"), std::string::npos)
      << written.error().message;
  EXPECT_FALSE(prompt_on_screen());
  EXPECT_EQ(items_of(attributes(key)), 0u);
}

// A keyring that goes away while its prompt is open never answers; the write
// must not wait for it.
TEST_F(PromptedStore, AServiceLeavingWhileItsPromptIsOpenFailsTheWrite) {
  const char* session = std::getenv("ULMAREN_TEST_SESSION_DIR");
  ASSERT_NE(session, nullptr);
  const auto key = unique_key("token");
  auto write = std::async(std::launch::async, [&] { return store_->write(key, "never kept"); });
  ASSERT_TRUE(eventually(prompt_on_screen, milliseconds(15000)))
      << "no keyring prompt on the display";

  const int daemon = std::stoi(read_file(std::filesystem::path(session) / "keyring.pid"));
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  ASSERT_EQ(write.wait_for(milliseconds(5000)), std::future_status::ready)
      << "the write still waits";
  auto written = write.get();
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message.find("left the bus"), std::string::npos)
      << written.error().message;
}

// The window closed while the prompt waits: the shell's end stops the store,
// the write ends at once, the prompt closes, and nothing is stored.
TEST_F(PromptedStore, StoppingTheStoreEndsAWriteWaitingOnThePrompt) {
  const auto key = unique_key("token");
  auto write = std::async(std::launch::async, [&] { return store_->write(key, "never kept"); });
  ASSERT_TRUE(eventually(prompt_on_screen, milliseconds(15000)))
      << "no keyring prompt on the display";

  store_->stop();
  ASSERT_EQ(write.wait_for(milliseconds(3000)), std::future_status::ready)
      << "the write still waits";
  auto written = write.get();
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message.find("closed"), std::string::npos) << written.error().message;
  const auto later = Clock::now();
  EXPECT_FALSE(store_->read(key).ok());
  EXPECT_LT(Clock::now() - later, milliseconds(100));

  // Nobody would hear of an answer now: the prompt goes. One that stayed is
  // answered, to see that even then nothing is stored.
  const bool stayed = !eventually([] { return !prompt_on_screen(); }, milliseconds(5000));
  if (stayed) choose_keyring_password();
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(items_of(attributes(key)), 0u);
  EXPECT_FALSE(stayed) << "the prompt stayed open after the store was stopped";
}

// Every call must come back failed, with a message that names no value, well
// inside `bound`.
void expect_all_fail_within(CredentialStore& store, milliseconds bound) {
  const std::string secret = "never-shown-" + unique_key("secret");
  const auto key = unique_key("unanswered");
  struct Call {
    const char* name;
    std::function<std::string()> run;  // the error text, or "" on success
  } calls[] = {
      {"read",
       [&] {
         auto r = store.read(key);
         return r ? std::string() : r.error().message;
       }},
      {"write",
       [&] {
         auto r = store.write(key, secret);
         return r ? std::string() : r.error().message;
       }},
      {"remove",
       [&] {
         auto r = store.remove(key);
         return r ? std::string() : r.error().message;
       }},
  };
  for (const auto& call : calls) {
    const auto started = Clock::now();
    const std::string error = call.run();
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    EXPECT_FALSE(error.empty()) << call.name << " succeeded without a Secret Service";
    EXPECT_EQ(error.find(secret), std::string::npos) << call.name << ": " << error;
    EXPECT_LT(took, bound) << call.name << ": " << error;
  }
}

TEST(UnansweredStore, EveryOperationFailsAtOnceWhenNoServiceCanStart) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
      << "run through with_session.sh --no-secret-service";
  auto store = create_credential_store("/tmp/ulmaren-test/webview");
  expect_all_fail_within(*store, milliseconds(2000));
}

// Owns org.freedesktop.secrets on its own connection and never answers a call:
// a service that is stuck, or a keyring waiting on an unlock prompt no one sees.
class SilentSecretService {
 public:
  SilentSecretService() {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      ADD_FAILURE() << "cannot connect to the session bus: " << error->message;
      g_error_free(error);
      return;
    }
    g_dbus_connection_add_filter(
        connection_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming &&
              g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
    constexpr guint32 kDoNotQueue = 4;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", kDoNotQueue),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << "cannot own org.freedesktop.secrets: " << error->message;
      g_error_free(error);
      return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    EXPECT_EQ(result, 1u) << "org.freedesktop.secrets already has an owner";
  }
  ~SilentSecretService() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

TEST(UnansweredStore, AServiceThatNeverAnswersIsGivenUpOnAfterTheTimeout) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
      << "run through with_session.sh --no-secret-service";
  SilentSecretService silent;
  const milliseconds timeout(400);
  auto store = create_credential_store("/tmp/ulmaren-test/webview", timeout);

  const auto started = Clock::now();
  auto value = store->read(unique_key("stuck"));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  ASSERT_FALSE(value.ok());
  EXPECT_NE(value.error().message.find("did not answer"), std::string::npos)
      << value.error().message;
  EXPECT_GE(took, timeout - milliseconds(50));

  expect_all_fail_within(*store, timeout + milliseconds(1500));
}

TEST(NoBus, EveryOperationFailsAtOnceWithoutASessionBus) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(address != nullptr && std::string(address).find("/nonexistent") != std::string::npos)
      << "CTest points the session bus at a socket that does not exist";
  auto store = create_credential_store("/tmp/ulmaren-test/webview");
  expect_all_fail_within(*store, milliseconds(2000));
}

}  // namespace
