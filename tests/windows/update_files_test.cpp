// The update's file steps on Windows, run for real under Wine: the private
// temporary folder, files that must be new, and a real ZIP archive extracted
// through them, with an escaping archive refused before anything is written.

#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/update_files.hpp"
#include "scratch_folder.hpp"
#include "update/package.hpp"
#include "update/temp_dir.hpp"
#include "update/zip_archive.hpp"

namespace ulmaren::update {
namespace {

namespace fs = std::filesystem;
using windows_test::read_file;
using windows_test::ScratchFolder;
using windows_test::write_file;

// An archive with exactly these entries, names as given, made by libzip.
std::string zip_of(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  // ZIP_TRUNCATE matters when a test reuses the same file name, as crafted.zip is below: without
  // it the entries of the earlier archive would still be there.
  zip_t* archive = zip_open(file.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& [name, bytes] : entries) {
    // The last argument, 0, leaves the bytes with the caller, and libzip reads them only in
    // zip_close. They must stay alive until then, which holds because the loop binds references
    // into the caller's vector.
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      // zip_file_add takes over the source only when it succeeds, so after a failure it still has
      // to be freed here. A null source is accepted by zip_source_free.
      zip_source_free(source);
      throw std::runtime_error("zip_file_add failed for " + name);
    }
  }
  // Nothing is complete on disk before zip_close returns, so the file is read back only
  // afterwards.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  return read_file(file);
}

// How many entries the folder's access list has. (Wine does not keep the
// list's protected-from-inheritance flag, so the count is what shows here that
// nothing was inherited from the parent.)
DWORD access_entries_of(const fs::path& folder) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    throw std::runtime_error("GetNamedSecurityInfoW failed");
  }
  // The list points into the descriptor's memory, so the count is copied out before LocalFree. A
  // missing list, which would grant everyone access, counts as 0 and so cannot pass for the
  // expected 2.
  const DWORD entries = dacl != nullptr ? dacl->AceCount : 0;
  ::LocalFree(descriptor);
  return entries;
}

TEST(UpdateFiles, TempDirIsPrivateUniqueAndRemoved) {
  ScratchFolder scratch;
  // Kept outside the inner block so the path can still be checked after both TempDir objects have
  // been destroyed.
  fs::path first_path;
  {
    auto first = TempDir::create(scratch.path());
    // The second folder is made while the first still exists, so the two must get different names
    // under the same parent.
    auto second = TempDir::create(scratch.path());
    ASSERT_TRUE(first.ok()) << first.error().cause;
    ASSERT_TRUE(second.ok()) << second.error().cause;
    first_path = first->path();
    EXPECT_NE(first_path, second->path());
    EXPECT_TRUE(fs::is_directory(first_path));
    EXPECT_EQ(first_path.parent_path(), scratch.path());
    EXPECT_TRUE(first_path.filename().string().starts_with("ulmaren-update-")) << first_path;
    // The current user and the system only.
    EXPECT_EQ(access_entries_of(first_path), 2u);
    // Leaves the folder non-empty, so the check after the block shows that the contents are
    // removed along with it.
    write_file(first_path / "left-over.txt", "x");
  }
  EXPECT_FALSE(fs::exists(first_path));
  // A missing parent is reported as an error; create is not expected to make the folders above its
  // own.
  EXPECT_FALSE(TempDir::create(scratch.path() / "missing" / "parent").ok());
}

TEST(UpdateFiles, NewFilesNeverReplaceAnything) {
  ScratchFolder scratch;
  const fs::path file = scratch.path() / "setup.exe";
  // The result is an error value, so false means success. The explicit length of 8 (2 + 1 + 5)
  // keeps the NUL and what follows it; without it the string would end after "MZ".
  ASSERT_FALSE(platform::write_new_file(file, std::string("MZ\0first", 8)));
  EXPECT_EQ(read_file(file), std::string("MZ\0first", 8));
  EXPECT_TRUE(platform::write_new_file(file, "second"));
  // The failed second write must also leave the first content untouched, not merely report an
  // error.
  EXPECT_EQ(read_file(file), std::string("MZ\0first", 8));
  fs::create_directory(scratch.path() / "folder");
  // A directory of that name counts as existing too.
  EXPECT_TRUE(platform::write_new_file(scratch.path() / "folder", "x"));
}

TEST(UpdateFiles, RealDirectoriesOnly) {
  ScratchFolder scratch;
  const fs::path folder = scratch.path() / "new";
  EXPECT_FALSE(platform::ensure_real_directory(folder));
  EXPECT_TRUE(fs::is_directory(folder));
  // The second call finds the folder already there and must succeed as well, so callers need not
  // check first.
  EXPECT_FALSE(platform::ensure_real_directory(folder));
  write_file(scratch.path() / "file", "x");
  EXPECT_EQ(platform::ensure_real_directory(scratch.path() / "file"), std::errc::not_a_directory);
}

TEST(UpdateFiles, CurrentExecutableIsThisTest) {
  const fs::path self = platform::current_executable();
  EXPECT_TRUE(self.is_absolute()) << self;
  // Tied to the name the test program is built under; renaming the executable means changing this
  // line.
  EXPECT_EQ(self.filename(), "ulmaren_update_files_test.exe");
  EXPECT_TRUE(fs::is_regular_file(self));
}

TEST(UpdateFiles, ArchiveExtractsIntoTheTempDir) {
  ScratchFolder scratch;
  const std::string archive = zip_of(scratch.path() / "p.zip", {{"readme.txt", "read me"},
                                                                {"sub/inner.exe", "MZ inner"},
                                                                {"Ulmaren_1.0.4_x64-setup.exe", "MZ setup"},
                                                                {"Привет.msi", "msi"}});
  auto dir = TempDir::create(scratch.path());
  ASSERT_TRUE(dir.ok());
  auto files = extract_archive(archive, dir->path());
  ASSERT_TRUE(files.ok()) << files.error().message << ": " << files.error().cause;
  // Only files at the top level are returned: sub/inner.exe is extracted, as checked below, but
  // not listed. The comparison covers order as well. The u8 prefix makes the path decode the name
  // as UTF-8 instead of the ANSI code page.
  const std::vector<fs::path> expected = {dir->path() / "readme.txt", dir->path() / "Ulmaren_1.0.4_x64-setup.exe",
                                          dir->path() / u8"Привет.msi"};
  EXPECT_EQ(*files, expected);
  EXPECT_EQ(read_file(dir->path() / "sub" / "inner.exe"), "MZ inner");
  // A name outside the ANSI code page keeps its characters on disk and in
  // what the installer step reads of it.
  EXPECT_EQ(read_file(dir->path() / u8"Привет.msi"), "msi");
  // Relies on the order checked above, which puts the .msi last.
  EXPECT_EQ(installer_kind_of(files->back()), InstallerKind::kMsi);
}

TEST(UpdateFiles, EscapingArchivesWriteNothing) {
  ScratchFolder scratch;
  // In the first case a harmless entry comes before the escaping one, so an empty destination
  // shows that every name is checked before the first write. The last case has no path separator
  // at all: on NTFS the colon would address a second stream of setup.exe.
  const struct {
    std::vector<std::pair<std::string, std::string>> entries;
    const char* message;
  } cases[] = {
      {{{"ok.txt", "x"}, {"../escaped.exe", "MZ"}},
       "the update archive was refused: entry \"../escaped.exe\" leaves the extraction directory"},
      {{{"..\\escaped.exe", "MZ"}}, "the update archive was refused: entry \"..\\escaped.exe\" contains a backslash"},
      {{{"C:/escaped.exe", "MZ"}}, "the update archive was refused: entry \"C:/escaped.exe\" names a drive or stream"},
      {{{"setup.exe:hidden", "MZ"}},
       "the update archive was refused: entry \"setup.exe:hidden\" names a drive or stream"},
  };
  for (const auto& c : cases) {
    // Two levels deep, so that an entry climbing one step lands in "dest", which is still inside
    // the scratch folder.
    const fs::path dest = scratch.path() / "dest" / "inner";
    // Clearing the outer folder keeps a file that escaped in one case from being blamed on the
    // next.
    fs::remove_all(scratch.path() / "dest");
    fs::create_directories(dest);
    auto files = extract_archive(zip_of(scratch.path() / "crafted.zip", c.entries), dest);
    ASSERT_FALSE(files.ok()) << c.message;
    EXPECT_EQ(files.error().message, c.message);
    EXPECT_TRUE(fs::is_empty(dest)) << c.message;
    // This is where "../escaped.exe" would end up, one level above the destination.
    EXPECT_FALSE(fs::exists(dest.parent_path() / "escaped.exe")) << c.message;
  }
}

}  // namespace
}  // namespace ulmaren::update
