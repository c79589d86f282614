/*
 * Supplies the asset tests with file contents, reference digests, Brotli streams and a hand-made
 * AssetTable. TestTable first gathers owned strings through its chained adders; table() then
 * builds views into that storage and returns a reference to its own table. The TestTable must
 * therefore outlive every use of the result, and anything added later needs a fresh table() call.
 */
#include "test_support.hpp"

#include <brotli/encode.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ulmaren::assets::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

// Each three bytes form 24 bits, cut into four 6-bit indexes; one or two bytes left over are
// padded with "=". For "Ma" v is 0x4D6100, which gives the indexes 19, 22 and 4, so "TWE=".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise become negative and index outside the alphabet.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

std::string independent_sha256_base64(std::string_view bytes) {
  return base64(independent_sha256(bytes));
}

std::string brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  // Goes in as the buffer's capacity and comes back as the length of the stream, to which the
  // buffer is then cut.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

TestTable& TestTable::add(std::string key, std::string_view content) {
  return add_raw(std::move(key), brotli_compress(content), content.size());
}

TestTable& TestTable::add_raw(std::string key, std::string compressed, std::size_t size) {
  stored_.push_back({std::move(key), std::move(compressed), size});
  return *this;
}

TestTable& TestTable::script_hashes(std::vector<std::string> hashes) {
  script_hashes_ = std::move(hashes);
  return *this;
}

TestTable& TestTable::html_hashes(std::string html_key, std::vector<std::string> hashes) {
  html_hashes_.emplace_back(std::move(html_key), std::move(hashes));
  return *this;
}

// Everything derived is cleared and built again, because stored_ may have grown since the last
// call: moving a short string can move its characters too, which leaves older views dangling.
const AssetTable& TestTable::table() {
  entries_.clear();
  for (const Stored& s : stored_) entries_.push_back({s.key, as_bytes(s.compressed), s.size});
  script_views_.assign(script_hashes_.begin(), script_hashes_.end());
  html_views_.clear();
  html_entries_.clear();
  for (const auto& [key, hashes] : html_hashes_) html_views_.emplace_back(hashes.begin(), hashes.end());
  // Both lists were filled in the same order, so index i pairs a key with its own views.
  for (std::size_t i = 0; i < html_hashes_.size(); ++i) {
    html_entries_.push_back({html_hashes_[i].first, html_views_[i]});
  }
  table_ = {entries_, script_views_, html_entries_};
  return table_;
}

}  // namespace ulmaren::assets::testing
