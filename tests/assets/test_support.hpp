#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_table.hpp"

namespace ulmaren::assets::testing {

std::string read_file(const std::filesystem::path& path);

struct ProcessResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` with stdin from /dev/null, collecting stdout and stderr apart.
ProcessResult run_process(const std::vector<std::string>& argv);

// SHA-256 from outside the project's libraries (the bundler uses libsodium):
// the openssl command on Linux, the system's CNG provider on Windows.
std::string independent_sha256(std::string_view bytes);
// The same, in standard base64 made by the test itself.
std::string independent_sha256_base64(std::string_view bytes);

std::string brotli_compress(std::string_view bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A hand-made asset table: compressed entries plus the CSP hashes, all owned.
class TestTable {
 public:
  // Adds an entry whose stream decodes to `content`.
  TestTable& add(std::string key, std::string_view content);
  // Adds an entry with the given stream bytes and recorded size, for corrupt cases.
  TestTable& add_raw(std::string key, std::string compressed, std::size_t size);
  TestTable& script_hashes(std::vector<std::string> hashes);
  TestTable& html_hashes(std::string html_key, std::vector<std::string> hashes);

  const AssetTable& table();

 private:
  struct Stored {
    std::string key;
    std::string compressed;
    std::size_t size;
  };
  std::vector<Stored> stored_;
  std::vector<std::string> script_hashes_;
  std::vector<std::pair<std::string, std::vector<std::string>>> html_hashes_;
  // Views into the members above, rebuilt by table().
  std::vector<AssetEntry> entries_;
  std::vector<std::string_view> script_views_;
  std::vector<std::vector<std::string_view>> html_views_;
  std::vector<HtmlScriptHashes> html_entries_;
  AssetTable table_;
};

}  // namespace ulmaren::assets::testing
