// Fuzz target for the URL-to-response function: whatever the URL, the answer is
// one of the table's files with the right headers, or "nothing" for a table
// without index.html, and at most one diagnostic line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>

#include "assets/asset_table.hpp"
#include "assets/serve.hpp"
#include "ulmaren/build_settings.hpp"

namespace {

using ulmaren::assets::AssetEntry;
using ulmaren::assets::AssetTable;
using ulmaren::assets::Response;

// Aborting is how a broken invariant reaches the fuzzer, which records the input that caused it.
// Unlike assert, this also works in builds that define NDEBUG.
void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::string compress(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  // Holds the buffer's capacity going in and the length of the stream coming out. The resize below
  // cuts off the unused tail.
  std::size_t size = out.size();
  check(BrotliEncoderCompress(5, 16, BROTLI_MODE_GENERIC, text.size(),
                              reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != 0,
        "brotli compresses the fixture");
  out.resize(size);
  return out;
}

// A table without index.html, with corrupt entries: requests either hit a good
// file or get no answer at all.
struct BrokenTable {
  // Members are initialised in the order they are declared, so the strings must stand before the
  // entries that point into them. A copy of this struct would have entries still pointing into the
  // original's strings.
  std::string page = "<p>page</p>";
  std::string page_stream = compress(page);
  std::string garbage = "definitely not brotli";
  // The first entry is sound. The second is not a Brotli stream at all, and the third is a valid
  // stream recorded one byte too long: the page has 11 bytes and the entry says 12.
  std::vector<AssetEntry> entries = {
      {"/page.html", {reinterpret_cast<const std::uint8_t*>(page_stream.data()), page_stream.size()}, page.size()},
      {"/docs/index.html", {reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()}, 40},
      {"/short.js", {reinterpret_cast<const std::uint8_t*>(page_stream.data()), page_stream.size()}, page.size() + 1},
  };
  AssetTable table{entries, {}, {}};
};

// Decompressed contents of the embedded table, computed once through serve()
// itself by asking for each key directly.
const std::vector<std::string>& embedded_bodies() {
  // Bodies are stored in the order of the table's entries, so an index into this list also finds
  // the entry's key.
  static const std::vector<std::string> bodies = [] {
    std::vector<std::string> out;
    for (const AssetEntry& entry : ulmaren::assets::embedded_asset_table().entries) {
      std::ostringstream diagnostics;
      // The policy can be empty because only the body of the response is kept.
      auto response = ulmaren::assets::serve(ulmaren::assets::embedded_asset_table(),
                                             {ulmaren::settings::kAppOrigin, ""}, entry.key, diagnostics);
      check(response.has_value() && diagnostics.str().empty(), "every key serves itself");
      out.push_back(std::move(response->body));
    }
    return out;
  }();
  return bodies;
}

// No diagnostic is fine. If there is one, its only newline must be its last character, so a URL
// containing newlines cannot spread over several lines, and its length must stay under 8256 bytes
// however long the URL is.
void check_diagnostics(const std::string& text) {
  if (text.empty()) return;
  check(text.starts_with("Asset `"), "diagnostic starts with its text");
  check(text.ends_with(".html\n"), "diagnostic ends with its text");
  check(text.find('\n') == text.size() - 1, "exactly one diagnostic line");
  check(text.size() < 2 * 4 * 1024 + 64, "diagnostic stays short");
}

// The flags start false, so a missing header fails the same way as one with a wrong value. For the
// policy only its presence is checked, and it must match `html` both ways.
void check_headers(const Response& response, bool html) {
  bool origin = false;
  bool type = false;
  bool policy = false;
  for (const auto& [name, value] : response.headers) {
    if (name == "Access-Control-Allow-Origin") origin = value == ulmaren::settings::kAppOrigin;
    if (name == "Content-Type") type = value == response.mime_type;
    if (name == "Content-Security-Policy") policy = true;
    // A CR or LF taken over from the URL would let one header value start another header.
    check(value.find_first_of("\r\n") == std::string::npos, "header values are single lines");
  }
  check(origin && type, "origin and type headers");
  check(policy == html, "policy exactly on HTML");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input may be empty or hold NUL bytes, so the length travels with the pointer.
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const ulmaren::assets::ServeConfig config{ulmaren::settings::kAppOrigin,
                                            ulmaren::settings::kContentSecurityPolicy};
  {
    std::ostringstream diagnostics;
    const auto response =
        ulmaren::assets::serve(ulmaren::assets::embedded_asset_table(), config, url, diagnostics);
    // A URL that matches no key must still get an answer from this table.
    check(response.has_value(), "the embedded table always answers");
    check(response->status == 200, "status 200");
    const auto& bodies = embedded_bodies();
    bool known = false;
    bool html = false;
    // The loop does not stop at the first match, because several keys can share one body, as the
    // two wasm names do. The page counts as HTML if one of the matching keys ends in .html.
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (response->body == bodies[i]) {
        known = true;
        html = html || ulmaren::assets::embedded_asset_table().entries[i].key.ends_with(".html");
      }
    }
    check(known, "the body is one of the table's files");
    check_headers(*response, html);
    check_diagnostics(diagnostics.str());
  }
  {
    // Static, so the fixture is compressed once per process and not for every input.
    static const BrokenTable broken;
    std::ostringstream diagnostics;
    const auto response = ulmaren::assets::serve(broken.table, config, url, diagnostics);
    // No answer is allowed here, but an answer must be the one page that unpacks correctly. That
    // page is HTML, so its headers must include the policy.
    if (response) check(response->body == broken.page, "only the good file is ever served");
    if (response) check_headers(*response, true);
    check_diagnostics(diagnostics.str());
  }
  // libFuzzer expects 0 from a target that has handled its input.
  return 0;
}
