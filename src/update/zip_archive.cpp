#include "update/zip_archive.hpp"

#include <zip.h>

#include <array>
#include <cctype>
#include <memory>
#include <string>

#include "platform/update_files.hpp"
#include "common/path_text.hpp"

namespace ulmaren::update {
namespace {

namespace fs = std::filesystem;

// DOS attribute bits in the low byte of the external attributes.
constexpr std::uint32_t kDosDirectory = 0x10;
constexpr std::uint32_t kDosReparsePoint = 0x400;
// The file-type bits of a Unix mode in the high half (as in <sys/stat.h>,
// fixed by the ZIP format rather than by this platform).
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixRegular = 0100000;
constexpr std::uint32_t kUnixDirectory = 0040000;
constexpr std::uint32_t kUnixSymlink = 0120000;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

struct Plan {
  std::vector<std::string> components;
  bool directory = false;
  zip_uint64_t index = 0;
};

// Windows opens a device for these names in any folder and with any
// extension ("nul", "COM1.txt", "con .log"), so a file of that name is never
// written. Microsoft lists COM and LPT with any digit and with the
// superscripts 1-3 (here in UTF-8) as reserved.
bool is_windows_device_name(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper(base);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return false;
  const std::string_view number = std::string_view(upper).substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

Error refused(const std::string& name, std::string_view why) {
  return make_error("the update archive was refused: entry \"" + name + "\" " + std::string(why));
}

Result<Plan> plan_entry(zip_t* archive, zip_uint64_t index) {
  const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  if (raw == nullptr) return make_error("the update archive is damaged", zip_strerror(archive));
  std::string name(raw);

  if (name.empty()) return refused(name, "has no name");
  if (name.find('\\') != std::string::npos) return refused(name, "contains a backslash");
  if (name.find(':') != std::string::npos) return refused(name, "names a drive or stream");
  if (name.front() == '/') return refused(name, "has an absolute path");

  Plan plan;
  plan.index = index;
  plan.directory = name.back() == '/';
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string component = name.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return refused(name, "leaves the extraction directory");
    // The update packages are ours: a name that Windows would change or take
    // for a device is a broken or hostile package, whatever system opens it.
    if (component.back() == '.' || component.back() == ' ') {
      return refused(name, "has a path component ending in a dot or space");
    }
    if (is_windows_device_name(component)) return refused(name, "names a Windows device");
    plan.components.push_back(std::move(component));
  }

  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
    return make_error("the update archive is damaged", zip_strerror(archive));
  }
  if (opsys == ZIP_OPSYS_UNIX) {
    std::uint32_t type = (attributes >> 16) & kUnixTypeMask;
    if (type == kUnixDirectory) {
      plan.directory = true;
    } else if (type != 0 && type != kUnixRegular) {
      return refused(name, type == kUnixSymlink ? "is a symbolic link" : "is not a regular file");
    }
  } else {
    if ((attributes & kDosReparsePoint) != 0) return refused(name, "is a link");
    if ((attributes & kDosDirectory) != 0) plan.directory = true;
  }

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0) {
    return make_error("the update archive is damaged", zip_strerror(archive));
  }
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
    return refused(name, "is encrypted");
  }
  return plan;
}

// Creates the directories of `components` below `root` (all of them when
// `all`, else all but the last), refusing to pass through anything that is
// not a plain directory.
Result<fs::path> make_directories(const fs::path& root, const std::vector<std::string>& components,
                                 bool all) {
  fs::path current = root;
  std::size_t count = all ? components.size() : components.size() - 1;
  for (std::size_t i = 0; i < count; ++i) {
    current /= path_from_utf8(components[i]);
    if (auto error = platform::ensure_real_directory(current)) {
      return make_error("could not create the directory " + utf8_of(current), error.message());
    }
  }
  return current;
}

Result<void> write_entry(zip_t* archive, const Plan& plan, const fs::path& target, std::uint64_t& budget) {
  Entry entry(zip_fopen_index(archive, plan.index, 0));
  if (!entry)
    return make_error("could not read " + utf8_of(target.filename()) + " from the update archive",
                     zip_strerror(archive));

  // A second entry of the same name is a confused archive, not an update.
  platform::NewFile out;
  if (auto error = out.create(target))
    return make_error("could not write " + utf8_of(target), error.message());

  std::array<char, 64 * 1024> buffer{};
  while (true) {
    zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) {
      return make_error("could not read " + utf8_of(target.filename()) + " from the update archive",
                       zip_file_strerror(entry.get()));
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > budget)
      return make_error("the update archive unpacks to too many bytes");
    budget -= static_cast<std::uint64_t>(n);
    if (auto error = out.write(buffer.data(), static_cast<std::size_t>(n))) {
      return make_error("could not write " + utf8_of(target), error.message());
    }
  }
  if (auto error = out.close())
    return make_error("could not write " + utf8_of(target), error.message());
  return {};
}

}  // namespace

Result<std::vector<fs::path>> extract_archive(std::string_view bytes, const fs::path& destination,
                                             const ExtractLimits& limits) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string cause = zip_error_strerror(&error);
    zip_error_fini(&error);
    return make_error("the update archive cannot be read", cause);
  }
  Archive archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    zip_source_free(source);
    std::string cause = zip_error_strerror(&error);
    zip_error_fini(&error);
    return make_error("the update archive cannot be read", cause);
  }
  zip_error_fini(&error);

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return make_error("the update archive cannot be read", zip_strerror(archive.get()));
  if (static_cast<std::uint64_t>(count) > limits.max_entries)
    return make_error("the update archive has too many entries");

  // Every name is judged before the first byte is written.
  std::vector<Plan> plans;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto plan = plan_entry(archive.get(), static_cast<zip_uint64_t>(i));
    if (!plan) return plan.error();
    plans.push_back(std::move(plan.value()));
  }

  std::uint64_t budget = limits.max_total_bytes;
  std::vector<fs::path> top_level_files;
  for (const Plan& plan : plans) {
    if (plan.components.empty()) {
      if (plan.directory) continue;  // "./" and the like
      return make_error("the update archive was refused: a file entry has no name");
    }
    if (plan.directory) {
      auto made = make_directories(destination, plan.components, true);
      if (!made) return made.error();
      continue;
    }
    auto parent = make_directories(destination, plan.components, false);
    if (!parent) return parent.error();
    fs::path target = *parent / path_from_utf8(plan.components.back());
    if (auto written = write_entry(archive.get(), plan, target, budget); !written)
      return written.error();
    if (plan.components.size() == 1) top_level_files.push_back(target);
  }
  return top_level_files;
}

}  // namespace ulmaren::update
