// The developer command answers through a real process exactly as the shell's
// serving code does.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "assets/serve.hpp"
#include "test_support.hpp"
#include "ulmaren/build_settings.hpp"

namespace ulmaren::assets {
namespace {

using testing::run_process;

// Headers are kept as a list of pairs so that their order and any repeats take part in the
// comparison with the response from serve().
struct Parsed {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The format the browser-test harness reads: status line, "Name: value" lines,
// an empty line, then the body bytes; every line ends with "\n".
Parsed parse(const std::string& out) {
  Parsed parsed;
  std::size_t pos = out.find('\n');
  EXPECT_NE(pos, std::string::npos);
  parsed.status_line = out.substr(0, pos);
  ++pos;
  // A newline at the start of a line is the empty line that ends the headers. In "S\nA: b\n\nxyz"
  // pos starts at 2, moves to 7 after the one header and stops there, and the body begins at 8.
  while (pos < out.size() && out[pos] != '\n') {
    const std::size_t end = out.find('\n', pos);
    const std::string line = out.substr(pos, end - pos);
    // Splits at the first ": ", so a value may contain the same two characters again.
    const std::size_t colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << line;
    parsed.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = end + 1;
  }
  EXPECT_LT(pos, out.size() + 1) << "no empty line after the headers";
  // The body is everything that remains, so newlines and NUL bytes in it are kept.
  parsed.body = out.substr(pos + 1);
  return parsed;
}

// Calls serve() in this process with the same table and settings and compares the result with what
// the command printed, so the expected headers and bodies need not be written out here.
TEST(AssetsCommand, GetPrintsTheSameResponseAsServe) {
  const std::string origin(settings::kAppOrigin);
  // The cases cover a query with a fragment, a binary body, the bare origin and an unknown path.
  // The last still succeeds with status 200, and only its diagnostic on standard error tells it
  // apart.
  const struct {
    std::string url;
    std::string diagnostics;
  } cases[] = {
      {origin + "/main.js?x#y", ""},
      {origin + "/rnnoise_simd.wasm", ""},
      {origin + "/", ""},
      {origin + "/unknown", "Asset `unknown` not found; fallback to unknown.html\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const testing::ProcessResult result = run_process({ULMAREN_TEST_ASSETS_CLI, "get", c.url});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, c.diagnostics);

    // The command's diagnostics are compared with the literal text above, so those of this call
    // are not needed.
    std::ostringstream ignored;
    const std::optional<Response> expected =
        serve(embedded_asset_table(), {settings::kAppOrigin, settings::kContentSecurityPolicy}, c.url,
              ignored);
    // Stops before the optional is dereferenced below.
    ASSERT_TRUE(expected);
    const Parsed parsed = parse(result.out);
    EXPECT_EQ(parsed.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(parsed.headers, expected->headers);
    EXPECT_TRUE(parsed.body == expected->body) << "body of " << parsed.body.size() << " bytes differs";
  }
}

// The output must be the keys in table order, one to a line, with nothing before or after them.
TEST(AssetsCommand, ListPrintsTheKeys) {
  const testing::ProcessResult result = run_process({ULMAREN_TEST_ASSETS_CLI, "list"});
  EXPECT_EQ(result.exit_code, 0);
  std::string expected;
  for (const AssetEntry& entry : embedded_asset_table().entries) expected += std::string(entry.key) + "\n";
  EXPECT_EQ(result.out, expected);
}

TEST(AssetsCommand, RejectsBadUsage) {
  // No command, a missing URL, an unknown command and a surplus argument must all end the same
  // way.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               std::vector<std::string>{"get"},
                                               std::vector<std::string>{"fetch", "/"},
                                               std::vector<std::string>{"list", "extra"}}) {
    std::vector<std::string> argv = {ULMAREN_TEST_ASSETS_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    const testing::ProcessResult result = run_process(argv);
    EXPECT_EQ(result.exit_code, 2);
    // The usage text belongs on standard error, so a program reading standard output never takes
    // it for a response.
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("usage: ulmaren-assets get URL"), std::string::npos);
  }
}

}  // namespace
}  // namespace ulmaren::assets
