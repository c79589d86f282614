/*
 * Checks the parsing of minisign keys and signatures and the verification of a package against
 * them. The suite makes two key pairs, one package and three signature files once, and the tests
 * share them. A test that needs bad input takes a copy, alters one line or byte, wraps the whole
 * text in base64 again and passes it to the parser or verifier. The exact error text then shows
 * which check refused it.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "support.hpp"

namespace ulmaren::update {
namespace {

using testing::base64;
using testing::MinisignKey;

// Keys and signatures come from the minisign command, made once per run.
class MinisignTest : public ::testing::Test {
 protected:
  // The order matters: the keys need the directory, and the package must be written before it can
  // be signed. The last argument of signFile selects the form, false for pre-hashed and true for
  // legacy.
  static void SetUpTestSuite() {
    dir_ = new testing::ScratchDir();
    key_ = new MinisignKey(testing::makeMinisignKey(dir_->path(), "release"));
    other_key_ = new MinisignKey(testing::makeMinisignKey(dir_->path(), "other"));
    package_ = new std::string("MZ\x90\0 pretend installer " + std::string(5000, 'x'));
    testing::write_file(dir_->path() / "package.exe", *package_);
    prehashed_sig_ = new std::string(testing::signFile(*key_, dir_->path() / "package.exe", false));
    legacy_sig_ = new std::string(testing::signFile(*key_, dir_->path() / "package.exe", true));
    other_sig_ =
        new std::string(testing::signFile(*other_key_, dir_->path() / "package.exe", false));
  }
  static void TearDownTestSuite() {
    delete prehashed_sig_;
    delete legacy_sig_;
    delete other_sig_;
    delete package_;
    delete key_;
    delete other_key_;
    delete dir_;
  }

  // The signature file with line `index` replaced.
  static std::string withLine(const std::string& file, std::size_t index, const std::string& line) {
    // Only text that ends in a newline is collected, and each line gets its newline back, so the
    // result ends in one. An index past the last line makes at() throw, so a mistaken test stops
    // there.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(file.substr(start, end - start));
    }
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  static std::string lineOf(const std::string& file, std::size_t index) {
    std::size_t start = 0;
    // Counts from zero and steps over one newline per line. The line must exist: past the end,
    // find gives npos, adding 1 wraps to 0, and the search starts over at the first line.
    for (std::size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
    // For a last line without a newline the length comes out huge, and substr cuts it to what is
    // there.
    return file.substr(start, file.find('\n', start) - start);
  }

  // Pointers, because the objects can be made only when the suite's setup runs. All tests in the
  // suite use the same ones, so a test must alter copies and leave these as they are.
  static testing::ScratchDir* dir_;
  static MinisignKey* key_;
  static MinisignKey* other_key_;
  static std::string* package_;
  static std::string* prehashed_sig_;
  static std::string* legacy_sig_;
  static std::string* other_sig_;
};

testing::ScratchDir* MinisignTest::dir_ = nullptr;
MinisignKey* MinisignTest::key_ = nullptr;
MinisignKey* MinisignTest::other_key_ = nullptr;
std::string* MinisignTest::package_ = nullptr;
std::string* MinisignTest::prehashed_sig_ = nullptr;
std::string* MinisignTest::legacy_sig_ = nullptr;
std::string* MinisignTest::other_sig_ = nullptr;

TEST_F(MinisignTest, ReadsThePublicKeyFile) {
  auto key = minisign::parse_public_key(key_->public_base64);
  ASSERT_TRUE(key.ok()) << key.error().message;
  // minisign names the key id at the end of the file's comment line.
  std::string file = testing::readFile(key_->public_file);
  std::string comment = file.substr(0, file.find('\n'));
  EXPECT_EQ(comment, "untrusted comment: minisign public key " + minisign::format_key_id(key->key_id));
}

TEST(MinisignKeyIdTest, PrintedAsOneNumber) {
  // The bytes are read with the last one as the most significant: 0x3F comes last and is printed
  // first.
  EXPECT_EQ(minisign::format_key_id({0x46, 0x98, 0x6B, 0x00, 0x4B, 0x3E, 0x10, 0x3F}), "3F103E4B006B9846");
  // Leading zeros are dropped, so the final byte 0x05 prints as 5 and the text has 15 digits
  // instead of 16. Zeros further in stay, as the 00 in the middle of the first id shows.
  EXPECT_EQ(minisign::format_key_id({0x82, 0xB6, 0x74, 0x96, 0xB4, 0x10, 0x22, 0x05}), "52210B49674B682");
  EXPECT_EQ(minisign::format_key_id({0, 0, 0, 0, 0, 0, 0, 0}), "0");
}

TEST_F(MinisignTest, AcceptsBothAlgorithms) {
  struct Case {
    const char* name;
    const std::string* file;
    bool prehashed;
  } cases[] = {{"pre-hashed (ED)", prehashed_sig_, true}, {"legacy (Ed)", legacy_sig_, false}};
  for (const auto& c : cases) {
    // The whole signature file, whose lines already hold base64, is encoded once more, which is
    // the form the parser takes.
    auto signature = minisign::parse_signature(base64(*c.file));
    ASSERT_TRUE(signature.ok()) << c.name << ": " << signature.error().message;
    EXPECT_EQ(signature->prehashed, c.prehashed) << c.name;
    EXPECT_EQ(signature->trusted_comment, "ulmaren test package") << c.name;
    auto verified = minisign::verify_detached(key_->public_base64, base64(*c.file), *package_);
    EXPECT_TRUE(verified.ok()) << c.name << ": " << verified.error().message;
  }
}

// Three checks can refuse here, and the messages tell them apart: the key id, the signature over
// the package and the global signature over the trusted comment. Two signature files pair with the
// wrong key, and their refusal names the key instead of a mismatch with the package.
TEST_F(MinisignTest, RefusesWhatDoesNotVerify) {
  std::string flipped = *package_;
  flipped[100] ^= 0x01;
  std::string tampered_comment =
      withLine(*prehashed_sig_, 2, "trusted comment: ulmaren test package!");
  std::string global = lineOf(*prehashed_sig_, 3);
  // Swapping one letter for another keeps the line valid base64 of the same length, so it passes
  // the format checks and fails only in verification. Choosing between A and B guarantees a change
  // whatever was there.
  global[5] = global[5] == 'A' ? 'B' : 'A';
  std::string tampered_global = withLine(*prehashed_sig_, 3, global);
  std::string sig_line = lineOf(*legacy_sig_, 1);
  // Character 40 starts at byte 30 of the decoded line, since four characters hold three bytes.
  // The algorithm and key id take bytes 0 to 9, so they stay intact and the damage falls inside
  // the signature.
  sig_line[40] = sig_line[40] == 'A' ? 'B' : 'A';
  std::string tampered_signature = withLine(*legacy_sig_, 1, sig_line);

  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    std::string data;
    const char* message;
  } cases[] = {
      {"flipped byte, pre-hashed", key_->public_base64, *prehashed_sig_, flipped,
       "the signature does not match the package"},
      {"flipped byte, legacy", key_->public_base64, *legacy_sig_, flipped,
       "the signature does not match the package"},
      {"truncated package", key_->public_base64, *prehashed_sig_, package_->substr(1),
       "the signature does not match the package"},
      {"signed with another key", key_->public_base64, *other_sig_, *package_,
       "The signature was created with a different key than the one provided"},
      {"verified with another key", other_key_->public_base64, *prehashed_sig_, *package_,
       "The signature was created with a different key than the one provided"},
      {"tampered trusted comment", key_->public_base64, tampered_comment, *package_,
       "the signature's trusted comment does not verify"},
      {"tampered global signature", key_->public_base64, tampered_global, *package_,
       "the signature's trusted comment does not verify"},
      {"tampered signature", key_->public_base64, tampered_signature, *package_,
       "the signature does not match the package"},
  };
  for (const auto& c : cases) {
    auto verified = minisign::verify_detached(c.key, base64(c.signature), c.data);
    ASSERT_FALSE(verified.ok()) << c.name;
    EXPECT_EQ(verified.error().message, c.message) << c.name;
  }
}

TEST_F(MinisignTest, WrongKeyIdNamesBothIds) {
  auto verified =
      minisign::verify_detached(other_key_->public_base64, base64(*prehashed_sig_), *package_);
  ASSERT_FALSE(verified.ok());
  auto mine = minisign::parse_public_key(key_->public_base64);
  auto theirs = minisign::parse_public_key(other_key_->public_base64);
  // The ids are looked for in the cause, not in the message, which is the same text for every pair
  // of keys.
  EXPECT_NE(verified.error().cause.find(minisign::format_key_id(mine->key_id)), std::string::npos);
  EXPECT_NE(verified.error().cause.find(minisign::format_key_id(theirs->key_id)), std::string::npos);
}

// The key id is not covered by either Ed25519 signature, so a signature whose
// only fault is its key id still verifies: only the id comparison refuses it.
TEST_F(MinisignTest, RefusesASignatureWhoseOnlyFaultIsItsKeyId) {
  std::string line = lineOf(*prehashed_sig_, 1);
  // The decoded line is two algorithm bytes, eight key-id bytes and a 64-byte signature, 74 in
  // all.
  std::vector<unsigned char> raw(2 + 8 + 64);
  std::size_t raw_size = 0;
  // With no end pointer given, the call fails unless the whole line was consumed. The size is then
  // asserted too, because a shorter line would decode without an error.
  ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &raw_size, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_EQ(raw_size, raw.size());
  // XOR with a nonzero value changes each of the eight bytes. Bytes 0 and 1 are left alone, so the
  // algorithm is still accepted and the id comparison is reached.
  for (std::size_t i = 2; i < 10; ++i) raw[i] ^= 0x5A;  // the 8 key-id bytes, nothing else
  std::string rewritten = withLine(*prehashed_sig_, 1, base64(std::string(raw.begin(), raw.end())));

  auto verified = minisign::verify_detached(key_->public_base64, base64(rewritten), *package_);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().message, "The signature was created with a different key than the one provided");
}

TEST_F(MinisignTest, RefusesMalformedSignatureFiles) {
  const std::string& good = *prehashed_sig_;
  std::string sig_line = lineOf(good, 1);
  // The length is right, 2 + 8 + 64 bytes, so only the algorithm can be at fault.
  std::string unknown_alg = base64("Ex" + std::string(8 + 64, 'a'));
  // The three-line row cuts after the newline before the last line; searching from size - 2 skips
  // the final one. The short signature line keeps 96 of its 100 characters, which is still valid
  // base64 but holds 72 bytes instead of 74. The global signature row decodes to 63 bytes where 64
  // are needed.
  struct Case {
    const char* name;
    std::string outer;  // already base64 unless noted
    const char* message;
  } cases[] = {
      {"outer text not base64", "not base64!", "invalid signature: the text is not valid base64"},
      {"outer base64 with a stray character", base64(good).insert(8, "*"),
       "invalid signature: the text is not valid base64"},
      {"only three lines", base64(good.substr(0, good.rfind('\n', good.size() - 2) + 1)),
       "invalid signature: expected four lines"},
      {"extra text after the global signature", base64(good + "junk\n"),
       "invalid signature: expected four lines"},
      {"no untrusted comment prefix", base64(withLine(good, 0, "comment: x")),
       "invalid signature: the first line is not an untrusted comment"},
      {"signature line not base64", base64(withLine(good, 1, "!!!!")),
       "invalid signature: the signature line is not a minisign signature"},
      {"signature line too short", base64(withLine(good, 1, sig_line.substr(0, 96))),
       "invalid signature: the signature line is not a minisign signature"},
      {"unknown algorithm", base64(withLine(good, 1, unknown_alg)),
       "invalid signature: unsupported algorithm"},
      {"no trusted comment prefix", base64(withLine(good, 2, "trusted: x")),
       "invalid signature: the third line is not a trusted comment"},
      {"global signature too short", base64(withLine(good, 3, base64(std::string(63, 'a')))),
       "invalid signature: the global signature line is malformed"},
  };
  for (const auto& c : cases) {
    auto verified = minisign::verify_detached(key_->public_base64, c.outer, *package_);
    ASSERT_FALSE(verified.ok()) << c.name;
    EXPECT_EQ(verified.error().message, c.message) << c.name;
  }
  // Windows line endings and surrounding blanks in the manifest are harmless.
  std::string crlf;
  // The carriage returns must be dropped before the trusted comment is verified, since the global
  // signature was made over the text without them.
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_TRUE(
      minisign::verify_detached(key_->public_base64, "  " + base64(crlf) + "\n", *package_).ok());
}

TEST_F(MinisignTest, RefusesMalformedPublicKeys) {
  std::string file = testing::readFile(key_->public_file);
  std::string comment = file.substr(0, file.find('\n'));
  std::string key_line = lineOf(file, 1);
  std::string wrong_alg = key_line;
  // Four characters hold three bytes, so the two algorithm bytes cannot be replaced alone. The
  // third byte, 0x01, overwrites the start of the key id, which does not matter because the
  // algorithm is what gets refused.
  wrong_alg.replace(0, 4, base64("EE\x01").substr(0, 4));  // first two bytes "EE"
  // A key line holds 2 + 8 + 32 = 42 bytes in 56 characters. The short row keeps 52 of them, which
  // decode without error to 39 bytes, so the length check has to catch it.
  struct Case {
    const char* name;
    std::string outer;
    const char* message;
  } cases[] = {
      {"not base64", "%%%", "invalid public key: the text is not valid base64"},
      {"key line only", base64(key_line + "\n"),
       "invalid public key: expected a comment line and a key line"},
      {"no comment prefix", base64("minisign public key\n" + key_line + "\n"),
       "invalid public key: the first line is not an untrusted comment"},
      {"short key", base64(comment + "\n" + key_line.substr(0, 52) + "\n"),
       "invalid public key: the key line is not a minisign key"},
      {"wrong algorithm", base64(comment + "\n" + wrong_alg + "\n"),
       "invalid public key: unsupported algorithm"},
  };
  for (const auto& c : cases) {
    auto key = minisign::parse_public_key(c.outer);
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_EQ(key.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace ulmaren::update
