/*
 * Answers a request by turning its URL into a table key, decompressing the matching entry and
 * wrapping the bytes in a response with headers. serve tries up to four keys in turn, and the
 * first entry that both exists and decodes wins. The MIME type and the policy header then follow
 * from that entry's key, not from the request.
 */
#include "assets/serve.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "assets/content_policy.hpp"
#include "assets/decompress.hpp"
#include "assets/mime.hpp"
#include "assets/request_path.hpp"

namespace ulmaren::assets {
namespace {

// Paths come from outside; a diagnostic shows at most this much of one.
constexpr std::size_t kMaxLoggedPath = 1024;

// The result points at the element in table.entries, not at a copy, so that storage must outlive
// its use.
const AssetEntry* find_entry(const AssetTable& table, std::string_view key) {
  const auto it = std::find_if(table.entries.begin(), table.entries.end(),
                               [&](const AssetEntry& entry) { return entry.key == key; });
  return it == table.entries.end() ? nullptr : &*it;
}

// Writes the path readably: control characters are escaped so that a request
// cannot forge or split log lines, and an overlong path is cut.
void write_path(std::ostream& out, std::string_view path) {
  bool cut = false;
  if (path.size() > kMaxLoggedPath) {
    // Steps back over UTF-8 continuation bytes so that the cut does not split a character: if a
    // three-byte character starts at byte 1023, end moves from 1024 to 1023 and the character is
    // left out whole.
    std::size_t end = kMaxLoggedPath;
    while (end > 0 && (static_cast<std::uint8_t>(path[end]) & 0xC0) == 0x80) --end;
    path = path.substr(0, end);
    cut = true;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Start of the run not yet written. For "a", a line feed and "b", the output is "a", then the
  // four characters \x0a, then "b".
  std::size_t plain_start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(path[i]);
    if (byte >= 0x20 && byte != 0x7F) continue;
    out.write(path.data() + plain_start, static_cast<std::streamsize>(i - plain_start));
    const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    out.write(escape, sizeof escape);
    plain_start = i + 1;
  }
  out.write(path.data() + plain_start, static_cast<std::streamsize>(path.size() - plain_start));
  if (cut) out << "...";
}

std::span<const std::string_view> inline_hashes_of(const AssetTable& table, std::string_view key) {
  for (const HtmlScriptHashes& html : table.html_hashes) {
    if (html.html_key == key) return html.inline_script_hashes;
  }
  return {};
}

}  // namespace

std::optional<Response> serve(const AssetTable& table, const ServeConfig& config,
                              std::string_view url, std::ostream& diagnostics) {
  const std::string path = request_path(url, config.origin);

  std::string key;
  // The 16 spare bytes cover the leading "/", the longest suffix, "/index.html" with 11
  // characters, and the separator form_key adds and removes at the end.
  key.reserve(path.size() + 16);
  std::string body;
  const AssetEntry* served = nullptr;
  const auto try_key = [&](std::string_view candidate_path, std::string_view suffix) {
    form_key(candidate_path, suffix, key);
    const AssetEntry* entry = find_entry(table, key);
    // An entry that does not decode counts as not found, so the next candidate gets its turn.
    if (entry != nullptr && decompress_entry(*entry, body)) served = entry;
    return served != nullptr;
  };

  if (!try_key(path, "")) {
    diagnostics << "Asset `";
    write_path(diagnostics, path);
    diagnostics << "` not found; fallback to ";
    write_path(diagnostics, path);
    diagnostics << ".html\n";
    // The order is the precedence, and short-circuiting matters: a further attempt after a success
    // would overwrite body.
    if (!try_key(path, ".html") && !try_key(path, "/index.html") && !try_key("index.html", "")) {
      return std::nullopt;
    }
  }

  Response response;
  response.status = 200;
  // The type follows the file actually served: a fallback to index.html is
  // labelled as the HTML it is, whatever extension the request carried.
  const std::string_view served_key = served->key;
  // served_key stays usable after this move because served refers to the table, not to body. The
  // sniffing below reads response.body and so has to come after it.
  response.body = std::move(body);
  response.mime_type = mime_type(
      std::span(reinterpret_cast<const std::uint8_t*>(response.body.data()), response.body.size()),
      served_key);
  response.headers.reserve(3);
  response.headers.emplace_back("Content-Type", response.mime_type);
  response.headers.emplace_back("Access-Control-Allow-Origin", config.origin);
  if (served_key.ends_with(".html")) {
    response.headers.emplace_back(
        "Content-Security-Policy",
        content_security_policy(config.policy, table.script_file_hashes,
                                inline_hashes_of(table, served_key)));
  }
  return response;
}

}  // namespace ulmaren::assets
