// The DPAPI credential store, run for real under Wine: values round-trip,
// never lie on disk in the clear, stay apart per profile, and a damaged file
// reads as absent until the next write replaces it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/windows/dpapi_credential_store.hpp"
#include "scratch_folder.hpp"

namespace ulmaren::platform::windows {
namespace {

namespace fs = std::filesystem;
using windows_test::read_file;
using windows_test::ScratchFolder;
using windows_test::write_file;

// Tests run against a fresh store per case, built by the DpapiStore fixture over a scratch folder,
// and work at two levels. They write, read and remove through the store's interface, and they also
// look beneath it, where files_in finds the sealed files so that a test can search or overwrite
// their bytes. Several steps count files, so the order of writes matters: a file is recognised by
// when it appears, not by its name. files_in throws when its folder does not exist.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

// Puts a zero byte after each character, so "ab" becomes 61 00 62 00. That is UTF-16LE only for
// ASCII input.
std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

class DpapiStore : public ::testing::Test {
 protected:
  // Members are initialised in this order: both paths derive from scratch_, and store_ needs both
  // paths. Destruction runs backwards, so the store goes before its folder.
  ScratchFolder scratch_;
  fs::path profile_ = scratch_.path() / "profile" / "webview";
  fs::path folder_ = scratch_.path() / "credentials";
  std::unique_ptr<CredentialStore> store_ = make_dpapi_store(folder_, profile_);

  // Keeps failure and absence apart: an error also returns nullopt, but it has already failed the
  // test, so expecting nullopt cannot hide it.
  std::optional<std::string> read(const std::string& key) {
    auto value = store_->read(key);
    EXPECT_TRUE(value.ok()) << value.error().message;
    return value.ok() ? *value : std::nullopt;
  }
};

TEST_F(DpapiStore, WriteReadOverwriteRemove) {
  EXPECT_EQ(read("ur_token"), std::nullopt);
  // Each value overwrites the one before. The empty string must come back as a stored empty value,
  // not as nullopt.
  const std::string values[] = {"s3cr3t-token", "", "Привет 🎤", std::string(64 * 1024, 'x')};
  for (const auto& value : values) {
    ASSERT_TRUE(store_->write("ur_token", value).ok());
    EXPECT_EQ(read("ur_token"), value);
  }
  ASSERT_TRUE(store_->write("ur_turn", "turn-credentials").ok());
  ASSERT_TRUE(store_->remove("ur_token").ok());
  EXPECT_EQ(read("ur_token"), std::nullopt);
  EXPECT_EQ(read("ur_turn"), "turn-credentials");
  EXPECT_TRUE(store_->remove("ur_token").ok()) << "removing an absent key is no error";
  EXPECT_TRUE(store_->remove("ur_never_written").ok());
}

TEST_F(DpapiStore, ValuesAreNotOnDiskInTheClear) {
  const std::string secret = "plain-secret-4be9c1";
  ASSERT_TRUE(store_->write("ur_session_token", secret).ok());
  const auto files = files_in(folder_);
  // Stops before files[0] is used, and shows that one write leaves exactly one file behind.
  ASSERT_EQ(files.size(), 1u);
  const std::string bytes = read_file(files[0]);
  // An empty or cut file would pass the searches below without proving anything.
  EXPECT_GT(bytes.size(), secret.size());
  for (const std::string& clear : {secret, utf16le(secret), std::string("ur_session_token"), utf16le("ur_session_token")}) {
    EXPECT_EQ(bytes.find(clear), std::string::npos);
  }
  EXPECT_EQ(files[0].filename().string().find("session"), std::string::npos) << "the key is not the file name";
}

TEST_F(DpapiStore, ProfilesAreApartAndSpellingsOfOneProfileAreTheSame) {
  ASSERT_TRUE(store_->write("ur_token", "first member").ok());
  // Same folder and key as store_; the profile path is the only difference.
  auto second = make_dpapi_store(folder_, scratch_.path() / "second" / "webview");
  auto value = second->read("ur_token");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, std::nullopt);
  ASSERT_TRUE(second->write("ur_token", "second member").ok());
  EXPECT_EQ(read("ur_token"), "first member");

  // The same folder spelled differently reaches the same values.
  std::string upper = profile_.string();
  // toupper is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const fs::path& spelling : {fs::path(profile_.string() + "\\"), fs::path(upper),
                                   profile_.parent_path() / "." / "webview"}) {
    auto same = make_dpapi_store(folder_, spelling)->read("ur_token");
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, "first member") << spelling.string();
  }
}

TEST_F(DpapiStore, DamagedFilesReadAsAbsentAndAreReplacedByTheNextWrite) {
  ASSERT_TRUE(store_->write("ur_other", "other value").ok());
  // Must come before ur_token is first written: with one file present, it can only be ur_other's.
  const fs::path other_file = files_in(folder_).at(0);
  const std::string sealed_other = read_file(other_file);

  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> damage;
  } cases[] = {
      {"truncated", [](const std::string& s) { return s.substr(0, s.size() / 2); }},
      {"second half scrambled", [](std::string s) {
         // XOR with a nonzero value changes every byte it touches: in a 100-byte file, bytes 50 to
         // 99.
         for (std::size_t i = s.size() / 2; i < s.size(); ++i) s[i] ^= 0x5A;
         return s;
       }},
      {"last byte flipped", [](std::string s) { s.back() ^= 0x01; return s; }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"not a protected blob", [](const std::string&) { return std::string("plain text, not DPAPI"); }},
      // A blob that decrypts, but not for this key: what another key's (or
      // another profile's) file looks like when copied over this one.
      {"sealed for another key", [&](const std::string&) { return sealed_other; }},
  };
  for (const auto& c : cases) {
    // Gives each case an intact file to damage, whatever the previous one left.
    ASSERT_TRUE(store_->write("ur_token", "good value").ok()) << c.name;
    fs::path token_file;
    for (const auto& file : files_in(folder_)) {
      // Found by elimination, since file names do not show their key.
      if (file != other_file) token_file = file;
    }
    ASSERT_FALSE(token_file.empty()) << c.name;
    write_file(token_file, c.damage(read_file(token_file)));

    EXPECT_EQ(read("ur_token"), std::nullopt) << c.name;
    ASSERT_TRUE(store_->write("ur_token", "replacement").ok()) << c.name;
    EXPECT_EQ(read("ur_token"), "replacement") << c.name;
    EXPECT_EQ(read("ur_other"), "other value") << c.name;
  }
}

TEST_F(DpapiStore, TextThatIsNotValidUtf16IsRefused) {
  struct Case {
    std::string key;
    std::string value;
  } cases[] = {
      {"ur_token", "\xED\xA0\x80"},          // an encoded lone surrogate
      {"ur_token", "cut \xC3"},              // a cut sequence
      {"ur_token", "\xC0\xAF"},              // overlong
      {"ur_\xED\xB0\x80", "value"},          // the key, likewise
      {"ur_\xFF", "value"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(store_->write(c.key, c.value).ok()) << testing::PrintToString(c.key + "=" + c.value);
  }
  // Calls the store directly, because the fixture's read() would count the expected error as a
  // failure.
  EXPECT_FALSE(store_->read("ur_\xED\xB0\x80").ok());
  EXPECT_FALSE(store_->remove("ur_\xED\xB0\x80").ok());
  // The exists check comes first because files_in throws on a missing folder; a missing folder and
  // an empty one both pass.
  EXPECT_FALSE(fs::exists(folder_) && !files_in(folder_).empty()) << "nothing was written";
}

}  // namespace
}  // namespace ulmaren::platform::windows
