// Serving a page-file request: URL to key, the fallback chain and its
// diagnostic line, MIME types and the response headers.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "assets/asset_table.hpp"
#include "assets/serve.hpp"
#include "test_support.hpp"
#include "ulmaren/build_settings.hpp"

namespace ulmaren::assets {
namespace {

using testing::independent_sha256_base64;
using testing::read_file;
using testing::TestTable;

// Sends URLs through serve against the program's embedded table and against small ones built with
// TestTable, then checks body, MIME type, headers and diagnostic text together. serve_url makes
// the request and captures its diagnostics, expect_response holds the checks for a successful
// answer, and run_table_cases also handles rows where nothing can be served. The policy tests
// build the expected header by adding hash sources to the configured policy; for the embedded page
// those hashes are computed from the served bodies by independent_sha256_base64.
const ServeConfig kConfig{settings::kAppOrigin, settings::kContentSecurityPolicy};

struct Served {
  // Empty when nothing could be served; that case has no status code of its own.
  std::optional<Response> response;
  std::string diagnostics;
};

// A new stream for each call means that diagnostics holds the lines of this request alone.
Served serve_url(const AssetTable& table, std::string_view url) {
  std::ostringstream diagnostics;
  Served served;
  served.response = serve(table, kConfig, url, diagnostics);
  served.diagnostics = diagnostics.str();
  return served;
}

// Names are compared exactly, including case. A repeated header fails the test but does not stop
// it, and the last value is returned; a missing one gives nullopt, which differs from an empty
// value.
std::optional<std::string> header(const Response& response, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& [key, v] : response.headers) {
    if (key == name) {
      EXPECT_FALSE(value.has_value()) << "header " << name << " appears twice";
      value = v;
    }
  }
  return value;
}

// The path is appended as it is, without escaping, so rows can send raw bytes, even a NUL, and ""
// gives the bare origin.
std::string app(std::string_view path) { return std::string(settings::kAppOrigin) + std::string(path); }

// The page files as they are on disk, before the bundler saw them.
std::string page_file(std::string_view name) {
  // These two are compared with the source folder, the wasm file with its own configured path, and
  // any other name with the page's build output.
  if (name == "index.html" || name == "style.css") {
    return read_file(std::filesystem::path(ULMAREN_TEST_PAGE_SRC) / name);
  }
  if (name == "rnnoise.wasm") return read_file(ULMAREN_TEST_RNNOISE_WASM);
  return read_file(std::filesystem::path(ULMAREN_TEST_PAGE_OUT) / name);
}

// Checks what every successful response carries.
void expect_response(const Served& served, std::string_view body, std::string_view mime,
                     bool with_policy, std::string_view diagnostics) {
  // Guards the dereference below: on failure the helper returns here and the caller carries on.
  ASSERT_TRUE(served.response.has_value());
  const Response& response = *served.response;
  EXPECT_EQ(response.status, 200);
  // EXPECT_TRUE on the comparison keeps a mismatch from printing both bodies, which can be whole
  // scripts or binary data.
  EXPECT_TRUE(response.body == body) << "body of " << response.body.size() << " bytes differs";
  EXPECT_EQ(response.mime_type, mime);
  // The type is given twice, as a field and as a header, and the two must agree. A missing header
  // also fails, as nullopt never equals a string.
  EXPECT_EQ(header(response, "Content-Type"), std::string(mime));
  EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), std::string(settings::kAppOrigin));
  // Only the presence of the policy is checked here; the two tests about policy hashes compare its
  // text.
  EXPECT_EQ(header(response, "Content-Security-Policy").has_value(), with_policy);
  EXPECT_EQ(served.diagnostics, diagnostics);
}

struct EmbeddedCase {
  std::string name;
  std::string url;
  std::string file;  // the page file whose bytes come back
  std::string mime;
  bool policy;
  // The complete expected text with its newline; empty means that nothing may be logged.
  std::string diagnostics;
};

// A request that finds its file logs nothing. One that does not logs a single line naming the
// first fallback, path plus .html, even when a later one is served: /voice-settings names
// voice-settings.html although index.html comes back. Every fallback row therefore expects the
// policy and text/html as well.
TEST(ServeEmbedded, AnswersEveryKindOfRequest) {
  const std::string replacement = "\xEF\xBF\xBD";
  // Names in the log are made printable: invalid UTF-8 becomes the replacement character, control
  // characters become escapes such as \x0a, and valid non-ASCII text stays. For %C3%28%FF, C3
  // lacks its second byte and is replaced, 28 is "(", and FF is replaced.
  const std::vector<EmbeddedCase> cases = {
      {"bare origin", app(""), "index.html", "text/html", true, ""},
      {"root", app("/"), "index.html", "text/html", true, ""},
      {"index.html", app("/index.html"), "index.html", "text/html", true, ""},
      {"query and fragment", app("/main.js?x=1&y=/2#frag?z"), "main.js", "text/javascript", false, ""},
      {"fragment before query", app("/main.js#a?b"), "main.js", "text/javascript", false, ""},
      {"style sheet", app("/style.css"), "style.css", "text/css", false, ""},
      {"noise gate worklet", app("/noisegate-worklet.js"), "noisegate-worklet.js", "text/javascript", false, ""},
      {"rnnoise worklet", app("/rnnoise-worklet.js"), "rnnoise-worklet.js", "text/javascript", false, ""},
      {"wasm", app("/rnnoise.wasm"), "rnnoise.wasm", "application/wasm", false, ""},
      {"simd wasm", app("/rnnoise_simd.wasm"), "rnnoise.wasm", "application/wasm", false, ""},
      {"trailing slash", app("/main.js/"), "main.js", "text/javascript", false, ""},
      {"empty components", app("/main.js//"), "main.js", "text/javascript", false, ""},
      {"percent-encoded name", app("/%6Dain%2Ejs"), "main.js", "text/javascript", false, ""},
      {"encoded slash", app("/%2Fstyle.css"), "style.css", "text/css", false, ""},
      {"dot component", app("/./style.css"), "style.css", "text/css", false, ""},
      {"explicit port", "https://" + std::string(settings::kAppHost) + ":443/style.css", "style.css", "text/css", false, ""},
      {"bare path", "/style.css", "style.css", "text/css", false, ""},
      {"unknown path without extension", app("/voice-settings"), "index.html", "text/html", true,
       "Asset `voice-settings` not found; fallback to voice-settings.html\n"},
      {"fallback to .html", app("/index"), "index.html", "text/html", true,
       "Asset `index` not found; fallback to index.html\n"},
      // A fallback is labelled as what it is, not as what the request's extension claims.
      {"mistyped script", app("/mian.js"), "index.html", "text/html", true,
       "Asset `mian.js` not found; fallback to mian.js.html\n"},
      {"dot-dot is never resolved", app("/x/../main.js"), "index.html", "text/html", true,
       "Asset `x/../main.js` not found; fallback to x/../main.js.html\n"},
      {"double slash", app("//"), "index.html", "text/html", true,
       "Asset `` not found; fallback to .html\n"},
      {"valid UTF-8 kept", app("/%D0%B3%D0%BE%D0%BB%D0%BE%D1%81"), "index.html", "text/html", true,
       "Asset `голос` not found; fallback to голос.html\n"},
      {"invalid UTF-8 replaced", app("/%C3%28%FF"), "index.html", "text/html", true,
       "Asset `" + replacement + "(" + replacement + "` not found; fallback to " + replacement + "(" +
           replacement + ".html\n"},
      {"raw invalid UTF-8", app("/\xE2\x82"), "index.html", "text/html", true,
       "Asset `" + replacement + "` not found; fallback to " + replacement + ".html\n"},
      {"broken escapes", app("/%zz%4"), "index.html", "text/html", true,
       "Asset `%zz%4` not found; fallback to %zz%4.html\n"},
      {"encoded NUL", app("/main.js%00"), "index.html", "text/html", true,
       "Asset `main.js\\x00` not found; fallback to main.js\\x00.html\n"},
      {"raw NUL", app(std::string_view("/a\0b", 4)), "index.html", "text/html", true,
       "Asset `a\\x00b` not found; fallback to a\\x00b.html\n"},
      {"newline cannot forge a log line", app("/a%0AAsset%20%60b"), "index.html", "text/html", true,
       "Asset `a\\x0aAsset `b` not found; fallback to a\\x0aAsset `b.html\n"},
  };
  for (const EmbeddedCase& c : cases) {
    // The checks fail inside expect_response, whose lines are the same for all rows; the trace
    // adds which row it was.
    SCOPED_TRACE(c.name + ": " + c.url);
    expect_response(serve_url(embedded_asset_table(), c.url), page_file(c.file), c.mime, c.policy,
                    c.diagnostics);
  }
}

// Only the logged name is cut, to 1024 characters and "...". The .html of the fallback is added
// after the cut, so it stays visible in the line.
TEST(ServeEmbedded, OverlongPathIsServedAndLoggedCut) {
  const std::string long_name(100000, 'a');
  const Served served = serve_url(embedded_asset_table(), app("/" + long_name));
  const std::string shown = std::string(1024, 'a') + "...";
  expect_response(served, page_file("index.html"), "text/html", true,
                  "Asset `" + shown + "` not found; fallback to " + shown + ".html\n");
}

// The text of each <script> element, found without the bundler's parser.
std::vector<std::string> script_texts(const std::string& html) {
  // A plain text search: it knows lower-case tags only and takes the first > as the end of the
  // opening tag. That suits the project's own index.html, not HTML in general.
  std::vector<std::string> texts;
  for (std::size_t pos = html.find("<script"); pos != std::string::npos;
       pos = html.find("<script", pos + 1)) {
    // If no > follows, open_end is npos, and a search starting there finds nothing either; both
    // are tested before they are used as positions.
    const std::size_t open_end = html.find('>', pos);
    const std::size_t close = html.find("</script>", open_end);
    if (open_end == std::string::npos || close == std::string::npos) break;
    texts.push_back(html.substr(open_end + 1, close - open_end - 1));
  }
  return texts;
}

// Returns at least one part and keeps empty ones: "a; b" split at "; " gives "a" and "b", and ""
// gives one empty part. The separator must not be empty, or the search would find it at the same
// place forever.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(separator, start)) != std::string_view::npos;
       start = end + separator.size()) {
    parts.emplace_back(text.substr(start, end - start));
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

// The configured policy with `sources` appended to its script-src directive,
// which already holds 'self' in every build.
std::string with_script_sources(std::string_view configured, const std::string& sources) {
  // Rebuilds the policy directive by directive, so order and spacing stay the same. With "
  // 'sha256-A1='" as sources, "default-src 'none'; script-src 'self'" becomes "default-src 'none';
  // script-src 'self' 'sha256-A1='".
  std::string out;
  for (const std::string& directive : split(configured, "; ")) {
    if (!out.empty()) out += "; ";
    out += directive;
    // The trailing space makes this match the whole directive name and not a longer one such as
    // script-src-elem.
    if (directive.starts_with("script-src ")) {
      EXPECT_NE(directive.find(" 'self'"), std::string::npos);
      // Added without a separator, so `sources` has to begin with a space.
      out += sources;
    }
  }
  return out;
}

TEST(ServeEmbedded, PolicyListsTheHashesOfTheServedScripts) {
  // Returns a copy of the body, since the Served it comes from is gone after the statement.
  // value() throws if nothing was served, which ends the test as a failure.
  const auto served_body = [](std::string_view path) {
    return serve_url(embedded_asset_table(), app(path)).response.value().body;
  };
  const Served index = serve_url(embedded_asset_table(), app("/"));
  ASSERT_TRUE(index.response);
  const std::optional<std::string> policy = header(*index.response, "Content-Security-Policy");
  ASSERT_TRUE(policy);

  // The final comparison covers the whole header, so the order here matters: the three script
  // files first, in this order, then the texts of the page's script elements.
  std::vector<std::string> expected_hashes;
  for (const char* script : {"/main.js", "/noisegate-worklet.js", "/rnnoise-worklet.js"}) {
    expected_hashes.push_back(independent_sha256_base64(served_body(script)));
  }
  const std::vector<std::string> inline_scripts = script_texts(index.response->body);
  // ASSERT is needed because the next line reads element 0.
  ASSERT_EQ(inline_scripts.size(), 1u) << "index.html has one script element";
  EXPECT_EQ(inline_scripts[0], "");
  for (const std::string& text : inline_scripts) expected_hashes.push_back(independent_sha256_base64(text));
  EXPECT_EQ(expected_hashes.back(), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");  // SHA-256 of ""

  // Every configured directive comes back in its place; script-src gains the
  // hash sources, in order, after its configured sources.
  std::string sources;
  // Each source brings its own leading space and quotes, as with_script_sources expects.
  for (const std::string& hash : expected_hashes) sources += " 'sha256-" + hash + "'";
  EXPECT_EQ(*policy, with_script_sources(settings::kContentSecurityPolicy, sources));
}

struct TableCase {
  std::string name;
  std::string url;
  std::optional<std::string> body;  // nullopt: nothing can be served
  // Also decides whether a policy is expected; it is not looked at when body is nullopt.
  std::string mime;
  std::string diagnostics;
};

// Runs every row against one table. It ties the policy to the MIME type, so it fits only tables
// where each text/html answer comes from an .html file.
void run_table_cases(const AssetTable& table, const std::vector<TableCase>& cases) {
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.url);
    const Served served = serve_url(table, c.url);
    // A request without an answer must still leave its diagnostic line.
    if (!c.body) {
      EXPECT_FALSE(served.response.has_value());
      EXPECT_EQ(served.diagnostics, c.diagnostics);
      continue;
    }
    expect_response(served, *c.body, c.mime, c.mime == "text/html", c.diagnostics);
  }
}

// The order of the chain is the path itself, path.html, path/index.html and finally /index.html.
// For /docs the first two keys are absent and /docs/index.html is served, while the log names
// docs.html, the first fallback tried.
TEST(ServeTable, FallbackChainFindsHtmlFilesAndFolders) {
  TestTable table;
  table.add("/index.html", "<p>index</p>")
      .add("/about.html", "<p>about</p>")
      .add("/docs/index.html", "<p>docs</p>")
      .add("/app.js", "app()");
  run_table_cases(table.table(),
                  {
                      {"direct", app("/about.html"), "<p>about</p>", "text/html", ""},
                      {"name.html", app("/about"), "<p>about</p>", "text/html",
                       "Asset `about` not found; fallback to about.html\n"},
                      {"folder index", app("/docs"), "<p>docs</p>", "text/html",
                       "Asset `docs` not found; fallback to docs.html\n"},
                      {"folder with slash", app("/docs/"), "<p>docs</p>", "text/html",
                       "Asset `docs` not found; fallback to docs.html\n"},
                      {"folder index direct", app("/docs/index.html"), "<p>docs</p>", "text/html", ""},
                      {"last resort", app("/nothing/here"), "<p>index</p>", "text/html",
                       "Asset `nothing/here` not found; fallback to nothing/here.html\n"},
                      {"script", app("/app.js"), "app()", "text/javascript", ""},
                  });
}

// The last argument of add_raw is the recorded size, and a stream must decompress to exactly that
// many bytes. The script has 17, so recording 18 or 16 makes a good stream unusable. Such an entry
// is passed over like a missing key, with the same log line, and the chain goes on to the next
// candidate.
TEST(ServeTable, EntryThatFailsToDecompressCountsAsAbsent) {
  const std::string script = "console.log('ok')";
  const std::string stream = testing::brotli_compress(script);
  TestTable table;
  table.add("/index.html", "<p>index</p>")
      .add_raw("/garbage.js", "this is not brotli", script.size())
      .add_raw("/truncated.js", stream.substr(0, stream.size() / 2), script.size())
      .add_raw("/shorter.js", stream, script.size() + 1)
      .add_raw("/longer.js", stream, script.size() - 1)
      .add_raw("/huge.js", stream, kMaxAssetSize + 1)
      .add_raw("/page", "broken", 10)
      .add("/page.html", "<p>page</p>")
      .add_raw("/docs.html", "broken", 10)
      .add("/docs/index.html", "<p>docs</p>");
  // Good for these names because none needs escaping or cutting in the log.
  const auto fallback = [](std::string_view path) {
    return "Asset `" + std::string(path) + "` not found; fallback to " + std::string(path) + ".html\n";
  };
  run_table_cases(table.table(),
                  {
                      {"not a brotli stream", app("/garbage.js"), "<p>index</p>", "text/html", fallback("garbage.js")},
                      {"truncated stream", app("/truncated.js"), "<p>index</p>", "text/html", fallback("truncated.js")},
                      {"stream shorter than recorded", app("/shorter.js"), "<p>index</p>", "text/html", fallback("shorter.js")},
                      {"stream longer than recorded", app("/longer.js"), "<p>index</p>", "text/html", fallback("longer.js")},
                      {"absurd recorded size", app("/huge.js"), "<p>index</p>", "text/html", fallback("huge.js")},
                      {"corrupt first key, next one good", app("/page"), "<p>page</p>", "text/html", fallback("page")},
                      {"corrupt .html, folder index good", app("/docs"), "<p>docs</p>", "text/html", fallback("docs")},
                  });
}

// Without a usable index.html the chain can end with no response. The root is looked up as
// index.html, which is why its log line names index.html.html. Files that are present are still
// served.
TEST(ServeTable, NothingToServeWithoutIndexHtml) {
  TestTable without_index;
  without_index.add("/app.js", "app()").add("/about.html", "<p>about</p>");
  run_table_cases(without_index.table(),
                  {
                      {"present file still served", app("/app.js"), "app()", "text/javascript", ""},
                      {"root", app("/"), std::nullopt, "",
                       "Asset `index.html` not found; fallback to index.html.html\n"},
                      {"unknown path", app("/missing"), std::nullopt, "",
                       "Asset `missing` not found; fallback to missing.html\n"},
                  });

  // An index.html that cannot be decompressed gives the same outcome and log line as one that is
  // not there.
  TestTable corrupt_index;
  corrupt_index.add_raw("/index.html", "broken", 100);
  run_table_cases(corrupt_index.table(),
                  {{"corrupt index.html", app("/"), std::nullopt, "",
                    "Asset `index.html` not found; fallback to index.html.html\n"}});
}

// Binary signatures override a misleading name, and .svg alone among these names keeps its type
// against wasm content. Text that looks like HTML or JSON changes nothing: the extension still
// decides.
TEST(ServeTable, SniffedBinaryTypeBeatsTheExtensionExceptForSvg) {
  // The lengths are given because both contents hold zero bytes, where a plain literal would end:
  // 8 bytes here, and 16 below for the PNG signature plus the first chunk's length and type.
  const std::string wasm("\0asm\x01\0\0\0", 8);
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
  TestTable table;
  table.add("/index.html", "<p>index</p>")
      .add("/picture.txt", png)
      .add("/module.js", wasm)
      .add("/module.bin", wasm)
      .add("/drawing.svg", wasm)
      .add("/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>")
      .add("/looks-like-html.css", "<!DOCTYPE html><html></html>")
      .add("/looks-like-json.txt", "{\"a\": 1}");
  run_table_cases(table.table(),
                  {
                      {"png named .txt", app("/picture.txt"), png, "image/png", ""},
                      {"wasm named .js", app("/module.js"), wasm, "application/wasm", ""},
                      {"wasm named .bin", app("/module.bin"), wasm, "application/wasm", ""},
                      {"svg is never sniffed", app("/drawing.svg"), wasm, "image/svg+xml", ""},
                      {"svg text", app("/icon.svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml", ""},
                      {"text kinds do not decide", app("/looks-like-html.css"), "<!DOCTYPE html><html></html>", "text/css", ""},
                      {"json text named .txt", app("/looks-like-json.txt"), "{\"a\": 1}", "text/plain", ""},
                  });
}

// Extensions are matched exactly, so JS is not js, and only the last path component counts: the
// dot in /v1.2/readme does not start an extension.
TEST(ServeTable, EveryExtensionOfTheTable) {
  const std::map<std::string, std::string> extensions = {
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"png", "text/html"},  // not in the table: anything else is text/html
      {"JS", "text/html"},
  };
  // No signature matches this text, so the extension alone decides the type.
  const std::string content = "plain words";
  TestTable table;
  table.add("/index.html", "<p>index</p>").add("/plain", content).add("/v1.2/readme", content);
  // Files and rows both come from the map, so a new extension needs only one new entry there.
  for (const auto& [ext, mime] : extensions) table.add("/file." + ext, content);
  std::vector<TableCase> cases = {
      {"no extension", "/plain", content, "text/html", ""},
      {"dot in a folder name", "/v1.2/readme", content, "text/html", ""},
  };
  for (const auto& [ext, mime] : extensions) cases.push_back({ext, "/file." + ext, content, mime, ""});
  const AssetTable& assets = table.table();
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Served served = serve_url(assets, c.url);
    // Here the policy follows the .html name, not the type: /plain and /file.png are labelled
    // text/html too but must come without one. run_table_cases would expect it for them, so this
    // test has its own loop.
    expect_response(served, content, c.mime, c.url.ends_with(".html"), "");
  }
}

// The policy lists the table's script hashes first, then those recorded for the HTML file that is
// served. A file with none recorded, /bare.html, gets the shared ones only.
TEST(ServeTable, PolicyCarriesTheHashesOfTheServedHtmlFile) {
  TestTable table;
  table.add("/index.html", "<p>index</p>")
      .add("/other.html", "<p>other</p>")
      .add("/bare.html", "<p>bare</p>")
      .script_hashes({"A1=", "B2=", "C3="})
      .html_hashes("/index.html", {"I1="})
      .html_hashes("/other.html", {"O1=", "O2="});
  const AssetTable& assets = table.table();
  // `hashes` holds just the part that differs between pages, with the leading space it needs when
  // appended.
  const struct {
    std::string url;
    std::string hashes;
  } cases[] = {
      {"/", " 'sha256-I1='"},
      {"/other.html", " 'sha256-O1=' 'sha256-O2='"},
      {"/bare.html", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Served served = serve_url(assets, c.url);
    ASSERT_TRUE(served.response);
    const std::optional<std::string> policy = header(*served.response, "Content-Security-Policy");
    ASSERT_TRUE(policy);
    // Comparing the complete header also catches hashes of another page: /other.html must list O1=
    // and O2= but not I1=.
    EXPECT_EQ(*policy, with_script_sources(settings::kContentSecurityPolicy,
                                           " 'sha256-A1=' 'sha256-B2=' 'sha256-C3='" + c.hashes));
  }
}

}  // namespace
}  // namespace ulmaren::assets
