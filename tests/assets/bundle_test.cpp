// The table the build compiled in, and the bundler that writes it.
#include <gtest/gtest.h>

#include <brotli/decode.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "assets/asset_table.hpp"
#include "html_scripts.hpp"
#include "test_support.hpp"

namespace ulmaren::assets {
namespace {

using testing::independent_sha256_base64;
using testing::read_file;
using testing::run_process;

// Unpacks an entry and checks its recorded size in both directions. The buffer is exactly
// entry.size bytes, so a longer stream makes the decoder fail, and a shorter one shows in the size
// comparison. EXPECT is used because ASSERT cannot appear in a function that returns a value.
std::string decompress(const AssetEntry& entry) {
  std::string out(entry.size, '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes decoded.
  std::size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS)
      << entry.key;
  EXPECT_EQ(size, entry.size) << entry.key;
  return out;
}

// The build passes these paths in as macros, so the table is compared with the files of the same
// build.
const std::filesystem::path kPageSrc = ULMAREN_TEST_PAGE_SRC;
const std::filesystem::path kPageOut = ULMAREN_TEST_PAGE_OUT;
const std::filesystem::path kWasm = ULMAREN_TEST_RNNOISE_WASM;

// Compares the key sets first and the contents second. The two wasm keys both expect the same
// file.
TEST(EmbeddedTable, HoldsExactlyTheSevenPageFilesAsBuilt) {
  const std::vector<std::pair<std::string, std::filesystem::path>> expected = {
      {"/index.html", kPageSrc / "index.html"},
      {"/style.css", kPageSrc / "style.css"},
      {"/main.js", kPageOut / "main.js"},
      {"/noisegate-worklet.js", kPageOut / "noisegate-worklet.js"},
      {"/rnnoise-worklet.js", kPageOut / "rnnoise-worklet.js"},
      {"/rnnoise.wasm", kWasm},
      {"/rnnoise_simd.wasm", kWasm},
  };
  const AssetTable& table = embedded_asset_table();
  std::set<std::string> keys;
  for (const AssetEntry& entry : table.entries) keys.insert(std::string(entry.key));
  // A set drops duplicates, so a repeated key makes it smaller than the entry list. The set
  // comparison below could not show that by itself.
  EXPECT_EQ(keys.size(), table.entries.size()) << "a key appears twice";
  std::set<std::string> expected_keys;
  for (const auto& [key, path] : expected) expected_keys.insert(key);
  EXPECT_EQ(keys, expected_keys);

  for (const auto& [key, path] : expected) {
    for (const AssetEntry& entry : table.entries) {
      // A key missing from the table is passed over silently here, because the comparison of key
      // sets has already reported it.
      if (entry.key != key) continue;
      // Comparing inside EXPECT_TRUE keeps a failure from printing two whole files, one of which
      // may be binary.
      EXPECT_TRUE(decompress(entry) == read_file(path)) << key << " differs from " << path;
      EXPECT_LT(entry.compressed.size(), entry.size) << key << " is stored compressed";
    }
  }
}

TEST(EmbeddedTable, BothWasmNamesAreTheRnnoiseModuleByteForByte) {
  const std::string module = read_file(kWasm);
  // The explicit length of 4 is needed because the literal begins with a NUL: without it the view
  // would be empty and any file would pass. ASSERT stops here if the reference file is not a
  // WebAssembly module.
  ASSERT_TRUE(module.starts_with(std::string_view("\0asm", 4)));
  int found = 0;
  for (const AssetEntry& entry : embedded_asset_table().entries) {
    if (entry.key == "/rnnoise.wasm" || entry.key == "/rnnoise_simd.wasm") {
      EXPECT_TRUE(decompress(entry) == module) << entry.key;
      ++found;
    }
  }
  // The loop checks nothing when neither key is present, so the count is what proves that both
  // were compared.
  EXPECT_EQ(found, 2);
}

// Hashes the built scripts and the page's inline script with the test's own SHA-256 helper and
// compares them with what the table records.
TEST(EmbeddedTable, RecordsTheHashesThePolicyNeeds) {
  const AssetTable& table = embedded_asset_table();
  std::vector<std::string> expected_files;
  for (const char* name : {"main.js", "noisegate-worklet.js", "rnnoise-worklet.js"}) {
    expected_files.push_back(independent_sha256_base64(read_file(kPageOut / name)));
  }
  // Compared as vectors, so the order counts as well: main.js, then the noisegate worklet, then
  // the rnnoise worklet.
  EXPECT_EQ(std::vector<std::string>(table.script_file_hashes.begin(), table.script_file_hashes.end()),
            expected_files);

  // ASSERT, because the next lines index the first element.
  ASSERT_EQ(table.html_hashes.size(), 1u);
  EXPECT_EQ(table.html_hashes[0].html_key, "/index.html");
  std::vector<std::string> expected_inline;
  for (const std::string& text : tools::script_element_texts(read_file(kPageSrc / "index.html"))) {
    expected_inline.push_back(independent_sha256_base64(text));
  }
  // Pins the expected list to a literal before it is used. An extractor that found no script
  // elements fails here instead of agreeing with a table that recorded none.
  EXPECT_EQ(expected_inline, std::vector<std::string>{"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="})
      << "index.html has one script element, with empty text";
  const auto& recorded = table.html_hashes[0].inline_script_hashes;
  EXPECT_EQ(std::vector<std::string>(recorded.begin(), recorded.end()), expected_inline);
}

// Runs the real bundler on two small inputs in a directory of its own. GoogleTest builds a new
// fixture for each test, so no output carries over from one test to the next.
class BundlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("ulmaren-bundler-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Each temporary stream closes at the end of its statement, so the files are complete on disk
    // before the bundler starts. Neither text ends in a newline, which matters for the hashes
    // expected later.
    std::ofstream(dir_ / "a.html") << "<script>x</script>";
    std::ofstream(dir_ / "b.js") << "b()";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Takes args by value because it puts the program's path in front, where run_process expects it.
  testing::ProcessResult bundle(std::vector<std::string> args) {
    args.insert(args.begin(), ULMAREN_TEST_BUNDLER);
    return run_process(args);
  }

  std::filesystem::path dir_;
};

TEST_F(BundlerTest, RefusesBadInputWithoutWritingATable) {
  const std::string out = (dir_ / "table.cpp").string();
  const std::string html = "/a.html=" + (dir_ / "a.html").string();
  const std::string js = "/b.js=" + (dir_ / "b.js").string();
  // Each case breaks one rule and names a fragment of the message it must cause, so a refusal for
  // some other reason does not pass.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"missing file", {"--output", out, html, "/c.js=" + (dir_ / "missing.js").string()}, "cannot read"},
      {"key without slash", {"--output", out, "a.html=" + (dir_ / "a.html").string()}, "does not begin with"},
      {"duplicate key", {"--output", out, html, html}, "given twice"},
      {"unknown script", {"--output", out, "--script", "/c.js", html, js}, "is not one of the assets"},
      {"no output", {html}, "missing --output"},
      {"no assets", {"--output", out}, "no assets"},
      {"not KEY=PATH", {"--output", out, "/a.html"}, "expected KEY=PATH"},
      {"key needing escapes", {"--output", out, "/a\"b=" + (dir_ / "b.js").string()}, "printable ASCII"},
  };
  for (const auto& c : cases) {
    const testing::ProcessResult result = bundle(c.args);
    EXPECT_NE(result.exit_code, 0) << c.name;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
    // The cases share one output path, so a table written by an earlier case would also show up in
    // the later ones.
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
  }
}

TEST_F(BundlerTest, WritesOneArrayForIdenticalFiles) {
  const std::string out = (dir_ / "table.cpp").string();
  const std::string js = (dir_ / "b.js").string();
  // Three assets hold two distinct contents, since /b.js and /copy.js name the same file. The
  // arrays may therefore run to kData1 but not to kData2.
  const testing::ProcessResult result =
      bundle({"--output", out, "--script", "/b.js", "/a.html=" + (dir_ / "a.html").string(),
              "/b.js=" + js, "/copy.js=" + js});
  // Without a successful run there is no table worth reading, so the test stops and shows the
  // bundler's error output.
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string source = read_file(out);
  EXPECT_NE(source.find("kData1"), std::string::npos);
  EXPECT_EQ(source.find("kData2"), std::string::npos) << "the copy shares the first array";
  // This hash is expected because --script names /b.js. The next one covers the inline script of
  // a.html, whose text is just "x".
  EXPECT_NE(source.find(independent_sha256_base64("b()")), std::string::npos);
  EXPECT_NE(source.find(independent_sha256_base64("x")), std::string::npos);
}

}  // namespace
}  // namespace ulmaren::assets
