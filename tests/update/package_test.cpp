/*
 * Checks how an update package is recognised and unpacked: its kind from its first bytes, an
 * installer's kind from its file name, and a zip's contents through extraction into a directory.
 * Archives come from two makers, the zip command for ordinary ones and libzip for names and modes
 * that must be set by hand. Extraction takes the archive as bytes in memory and an empty
 * directory; the tests then look at the returned paths, the error or what is on disk. Exact
 * messages are compared for the refused names and links, so an archive turned away for the wrong
 * reason fails too.
 */
#include "update/package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "support.hpp"
#include "update/zip_archive.hpp"

namespace ulmaren::update {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::run;
using testing::ScratchDir;
using testing::write_file;

TEST(PackageKindTest, ByFirstBytes) {
  struct Case {
    // Rows holding a NUL need an explicit length: built from a plain literal, the ten-byte
    // installer row would end at its first \0 and have only eight bytes.
    std::string bytes;
    // Empty means that detection must return an error, as it must for the first seven bytes of the
    // eight-byte installer signature.
    std::optional<PackageKind> kind;
  } cases[] = {
      {std::string("PK\x03\x04rest", 8), PackageKind::kZip},
      {std::string("PK\x05\x06", 4), PackageKind::kZip},
      {std::string("PK\x07\x08", 4), PackageKind::kZip},
      {"MZ\x90", PackageKind::kExecutable},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\0\0", 10), PackageKind::kWindowsInstaller},
      {std::string("PK\x01\x02", 4), std::nullopt},
      {"PK", std::nullopt},
      {"M", std::nullopt},
      {"mz", std::nullopt},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), std::nullopt},
      {"#!/bin/sh", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto kind = detect_package_kind(c.bytes);
    if (c.kind) {
      // Printed as base64 because the signatures hold bytes that would garble the test output.
      ASSERT_TRUE(kind.ok()) << testing::base64(c.bytes);
      EXPECT_EQ(*kind, *c.kind) << testing::base64(c.bytes);
    } else {
      EXPECT_FALSE(kind.ok()) << testing::base64(c.bytes);
    }
  }
}

// Case is ignored and only the last extension counts, so setup.exe.txt is no installer; a bare
// "exe" has no extension at all.
TEST(PackageKindTest, InstallerExtensions) {
  EXPECT_EQ(installer_kind_of("setup.exe"), InstallerKind::kExe);
  EXPECT_EQ(installer_kind_of("Ulmaren_1.0.4_x64_en-US.msi"), InstallerKind::kMsi);
  EXPECT_EQ(installer_kind_of("SETUP.EXE"), InstallerKind::kExe);
  EXPECT_EQ(installer_kind_of("notes.txt"), std::nullopt);
  EXPECT_EQ(installer_kind_of("exe"), std::nullopt);
  EXPECT_EQ(installer_kind_of("setup.exe.txt"), std::nullopt);
}

// Archives made by the zip command from files on disk, in the order given.
class ZipTest : public ::testing::Test {
 protected:
  // Writes the files under a new source directory and runs zip from inside it, so the entries get
  // the relative names given here. The names go on the command line in vector order, which becomes
  // the archive's order; options in `extra` go before the archive's name.
  std::string zipOf(const std::vector<std::pair<std::string, std::string>>& files,
                    std::vector<std::string> extra = {}) {
    fs::path src = work_ / ("src" + std::to_string(counter_++));
    fs::create_directories(src);
    std::vector<std::string> argv = {"zip", "-q", "-X"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back((work_ / "out.zip").string());
    for (const auto& [name, content] : files) {
      fs::create_directories((src / name).parent_path());
      write_file(src / name, content);
      argv.push_back(name);
    }
    // Every call uses the same out.zip, and zip adds to an archive that already exists: entries of
    // an earlier call would otherwise stay in this one.
    fs::remove(work_ / "out.zip");
    // A failed zip is reported but does not stop here; if it left no archive, readFile throws.
    EXPECT_EQ(run(argv, src), 0);
    return readFile(work_ / "out.zip");
  }

  // A new empty directory for each call, so that a later is_empty check speaks for one extraction
  // alone.
  fs::path freshDestination() {
    fs::path dest = work_ / ("dest" + std::to_string(counter_++));
    fs::create_directories(dest);
    return dest;
  }

  ScratchDir work_;
  // Shared by source and destination directories and never reset: a first zipOf makes src0, and
  // the destination after it is dest1.
  int counter_ = 0;
};

TEST_F(ZipTest, ExtractsInArchiveOrder) {
  // The order is deliberately not alphabetical: a sorted result would put a-setup.exe first and
  // fail the comparison below.
  std::string archive = zipOf({{"readme.txt", "read me"},
                               {"sub/inner.exe", "MZ inner"},
                               {"b-setup.msi", "msi bytes"},
                               {"a-setup.exe", "MZ exe bytes"}});
  // The second call is dereferenced only when the first one succeeded, since && stops at a false
  // left side.
  ASSERT_EQ(detect_package_kind(archive).ok() && *detect_package_kind(archive) == PackageKind::kZip,
            true);
  fs::path dest = freshDestination();
  auto files = extract_archive(archive, dest);
  ASSERT_TRUE(files.ok()) << files.error().message << " " << files.error().cause;
  // Only the files directly in the directory count, in the archive's order.
  std::vector<fs::path> expected = {dest / "readme.txt", dest / "b-setup.msi",
                                    dest / "a-setup.exe"};
  EXPECT_EQ(*files, expected);
  EXPECT_EQ(readFile(dest / "b-setup.msi"), "msi bytes");
  EXPECT_EQ(readFile(dest / "sub" / "inner.exe"), "MZ inner");
}

TEST_F(ZipTest, RefusesALinkMadeByZipSymlinks) {
  fs::path src = work_ / "links";
  fs::create_directories(src);
  fs::create_symlink("/etc/passwd", src / "setup.exe");
  write_file(src / "a.txt", "a");
  // With --symlinks zip stores the link itself instead of the file it points to. The harmless
  // a.txt goes in first, so the empty directory checked below shows that an entry before the link
  // leaves nothing behind either.
  ASSERT_EQ(
      run({"zip", "-q", "--symlinks", (work_ / "link.zip").string(), "a.txt", "setup.exe"}, src),
      0);
  fs::path dest = freshDestination();
  auto files = extract_archive(readFile(work_ / "link.zip"), dest);
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message,
            "the update archive was refused: entry \"setup.exe\" is a symbolic link");
  EXPECT_TRUE(fs::is_empty(dest)) << "nothing is written from a refused archive";
}

// Archives no zip command would make, written entry by entry with libzip.
struct CraftedEntry {
  std::string name;
  std::string content;
  // File type and permission bits together, as in st_mode. Empty leaves the attributes that libzip
  // gives a new entry.
  std::optional<mode_t> unix_mode;
};

// Adds the entries in vector order and returns the finished archive's bytes. Failures throw, since
// a test can't go on without its archive.
std::string craftZip(const fs::path& file, const std::vector<CraftedEntry>& entries) {
  int error = 0;
  // ZIP_TRUNCATE drops what the file held before, which lets the loops below reuse one file name
  // for all their cases.
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    // The last argument, 0, leaves the buffer with the caller. libzip reads it only in zip_close,
    // so `entries` must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
    // libzip refuses a name that the archive already has, but it compares the names as text:
    // "setup.exe" and "./setup.exe" can both be added.
    zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0)
      throw std::runtime_error("zip_file_add failed: " + std::string(zip_strerror(archive)));
    if (e.unix_mode) {
      // Unix keeps the mode in the upper 16 bits of the attributes: S_IFLNK | 0777 is 0xA1FF,
      // stored as 0xA1FF0000.
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(*e.unix_mode) << 16);
    }
  }
  // The archive is written to disk here, so the file can be read back only after this call.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  return readFile(file);
}

TEST_F(ZipTest, RefusesEntriesThatEscapeTheDirectory) {
  // Regression: extracting names as they stand would write outside the
  // temporary directory (zip slip) or plant a link that a later entry
  // writes through.
  struct Case {
    // A path may climb as long as it stays inside. In a/b/../c/../../.. the depth runs 1, 2, 1, 2,
    // 1, 0, -1, so only the last step leaves the directory.
    std::vector<CraftedEntry> entries;
    const char* message;
  } cases[] = {
      {{{"ok.txt", "x", {}}, {"../escaped.exe", "MZ", {}}},
       "the update archive was refused: entry \"../escaped.exe\" leaves the extraction directory"},
      {{{"a/../../escaped.exe", "MZ", {}}},
       "the update archive was refused: entry \"a/../../escaped.exe\" leaves the extraction "
       "directory"},
      {{{"a/b/../c/../../..", "", {}}},
       "the update archive was refused: entry \"a/b/../c/../../..\" leaves the extraction "
       "directory"},
      {{{"/tmp/ulmaren-escaped.exe", "MZ", {}}},
       "the update archive was refused: entry \"/tmp/ulmaren-escaped.exe\" has an absolute path"},
      {{{"..\\escaped.exe", "MZ", {}}},
       "the update archive was refused: entry \"..\\escaped.exe\" contains a backslash"},
      {{{"C:/Windows/escaped.exe", "MZ", {}}},
       "the update archive was refused: entry \"C:/Windows/escaped.exe\" names a drive or stream"},
      {{{"link", "..", S_IFLNK | 0777}, {"link/escaped.exe", "MZ", {}}},
       "the update archive was refused: entry \"link\" is a symbolic link"},
      {{{"fifo", "", S_IFIFO | 0644}},
       "the update archive was refused: entry \"fifo\" is not a regular file"},
  };
  for (const auto& c : cases) {
    // One level below the fresh directory, so that "../escaped.exe" would land in the parent,
    // which belongs to this case alone and is checked below.
    fs::path dest = freshDestination() / "inner";
    fs::create_directories(dest);
    std::string archive = craftZip(work_ / "crafted.zip", c.entries);
    auto files = extract_archive(archive, dest);
    ASSERT_FALSE(files.ok()) << c.message;
    EXPECT_EQ(files.error().message, c.message);
    // Holds for the first case too, where ok.txt is harmless and comes before the bad entry.
    EXPECT_TRUE(fs::is_empty(dest)) << c.message;
    EXPECT_FALSE(fs::exists(dest.parent_path() / "escaped.exe")) << c.message;
  }
  // The absolute path does not depend on the destination, so one check after the loop covers it.
  EXPECT_FALSE(fs::exists("/tmp/ulmaren-escaped.exe"));
}

TEST_F(ZipTest, RefusesNamesWindowsWouldAlter) {
  // Windows opens a device for a reserved name, whatever its extension or
  // folder, and drops a trailing dot or space: the file would not be written
  // as checked. No package of ours has such a name, on any platform.
  struct Case {
    // Rows stand on both sides of each limit: com9.txt is refused and com10.txt passes, as a
    // device has a single digit. The part before the first dot decides, so prn.tar.gz is refused,
    // while nul_device.txt merely begins like a device.
    const char* name;
    const char* refusal;  // null: extracted as it stands
  } cases[] = {
      {"CON", "names a Windows device"},
      {"nul", "names a Windows device"},
      {"Aux.exe", "names a Windows device"},
      {"prn.tar.gz", "names a Windows device"},
      {"COM1", "names a Windows device"},
      {"com9.txt", "names a Windows device"},
      {"LPT1.exe", "names a Windows device"},
      {"lpt9", "names a Windows device"},
      {"COM\xC2\xB9.txt", "names a Windows device"},  // COM and a superscript one
      {"con .txt", "names a Windows device"},
      {"tools/nul", "names a Windows device"},
      {"aux/setup.exe", "names a Windows device"},
      {"setup.exe.", "has a path component ending in a dot or space"},
      {"setup.exe ", "has a path component ending in a dot or space"},
      {"tools./setup.exe", "has a path component ending in a dot or space"},
      {"tools /setup.exe", "has a path component ending in a dot or space"},
      {".../setup.exe", "has a path component ending in a dot or space"},
      {"console.txt", nullptr},
      {"icon.png", nullptr},
      {"com10.txt", nullptr},
      {"lpt.txt", nullptr},
      {"nul_device.txt", nullptr},
      {"auxiliary/con-notes.txt", nullptr},
      {"v1.0.4/.hidden", nullptr},
  };
  for (const auto& c : cases) {
    fs::path dest = freshDestination();
    // The plain readme.txt comes first, so a refusal that came after writing had begun would leave
    // it in the directory.
    std::string archive = craftZip(work_ / "named.zip", {{"readme.txt", "r", {}}, {c.name, "MZ", {}}});
    auto files = extract_archive(archive, dest);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(files.ok()) << c.name << ": " << files.error().message;
      EXPECT_EQ(readFile(dest / c.name), "MZ") << c.name;
    } else if (files.ok()) {
      // Records the failure and goes on to the next name; a successful result has no error to
      // compare.
      ADD_FAILURE() << c.name << " was extracted";
    } else {
      EXPECT_EQ(files.error().message,
                "the update archive was refused: entry \"" + std::string(c.name) + "\" " + c.refusal);
      EXPECT_TRUE(fs::is_empty(dest)) << c.name;
    }
  }
}

// Odd spellings are accepted when they stay inside, and the returned paths must be in plain form.
TEST_F(ZipTest, HarmlessOddNamesStayInside) {
  std::string archive = craftZip(work_ / "odd.zip", {{"./setup.exe", "MZ 1", {}},
                                                     {"dir//nested.txt", "n", {}},
                                                     {"plain.msi", "msi", S_IFREG | 0644}});
  fs::path dest = freshDestination();
  auto files = extract_archive(archive, dest);
  ASSERT_TRUE(files.ok()) << files.error().message;
  // Paths compare piece by piece without touching the disk, so dest / "./setup.exe" would not
  // equal the first one. The nested file is extracted but not listed.
  std::vector<fs::path> expected = {dest / "setup.exe", dest / "plain.msi"};
  EXPECT_EQ(*files, expected);
  EXPECT_EQ(readFile(dest / "dir" / "nested.txt"), "n");
}

TEST_F(ZipTest, RefusesDuplicatesDamageAndBombs) {
  {
    // Two different names in the archive lead to one file on disk. The name check lets both pass,
    // and the second write has to fail instead of replacing the first file.
    std::string archive = craftZip(work_ / "dup.zip",
                                   {{"setup.exe", "MZ real", {}}, {"./setup.exe", "MZ other", {}}});
    auto files = extract_archive(archive, freshDestination());
    ASSERT_FALSE(files.ok());
    EXPECT_NE(files.error().message.find("could not write"), std::string::npos)
        << files.error().message;
  }
  {
    std::string noise;
    // A fixed seed gives the same noise in every run, and noise does not compress, so zip stores
    // it unchanged.
    std::uint32_t x = 12345;
    // The product wraps modulo 2^32, and the top byte is taken because the low bits of such a
    // generator repeat after short periods.
    for (int i = 0; i < 100000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    std::string archive = zipOf({{"setup.exe", noise}});
    std::string damaged = archive;
    // The local header takes 30 bytes and "setup.exe" 9, so this changes byte 5039 of the archive.
    // The entry's CRC-32 can then no longer match.
    damaged[30 + 9 + 5000] ^= 0x55;  // in the stored data, past the local header and name
    auto bad = extract_archive(damaged, freshDestination());
    EXPECT_FALSE(bad.ok());
    // The last 30 bytes are the 22-byte end record and 8 bytes of the central directory before it,
    // without which the entries can't be found.
    EXPECT_FALSE(extract_archive(archive.substr(0, archive.size() - 30), freshDestination()).ok());
    EXPECT_FALSE(extract_archive("PK\x03\x04 and then nothing", freshDestination()).ok());
  }
  {
    // 1,048,576 equal bytes shrink to a small fraction in the archive, so the limit must be
    // applied to the unpacked size.
    std::string archive = zipOf({{"big.exe", std::string(1 << 20, 'z')}});
    ExtractLimits limits;
    limits.max_total_bytes = 1000;
    auto files = extract_archive(archive, freshDestination(), limits);
    ASSERT_FALSE(files.ok());
    EXPECT_EQ(files.error().message, "the update archive unpacks to too many bytes");
  }
}

}  // namespace
}  // namespace ulmaren::update
