// Build-time bundler: compresses the page files with brotli, records the SHA-256
// hashes the content security policy needs and writes the C++ source of the
// read-only asset table.
//
//   ulmaren-asset-bundler --output FILE.cpp [--script KEY]... KEY=PATH...
//
// --script names, in order, the script files whose hashes every HTML response
// lists; each KEY=PATH adds one table entry. Keys whose name ends with ".html"
// also get the hashes of their script elements' text.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_table.hpp"
#include "html_scripts.hpp"

namespace {

struct Asset {
  std::string key;
  std::filesystem::path source;
  std::string content;
  std::string compressed;
  std::size_t data_index = 0;  // identical contents share one array
};

struct Options {
  std::filesystem::path output;
  std::vector<std::string> script_keys;
  std::vector<Asset> assets;
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--output" || arg == "--script") {
      if (i + 1 >= argc) fail(std::string(arg) + " needs a value");
      if (arg == "--output") {
        options.output = argv[++i];
      } else {
        options.script_keys.emplace_back(argv[++i]);
      }
      continue;
    }
    const std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == arg.size()) {
      fail("expected KEY=PATH, got \"" + std::string(arg) + "\"");
    }
    Asset asset;
    asset.key = arg.substr(0, eq);
    asset.source = std::string(arg.substr(eq + 1));
    options.assets.push_back(std::move(asset));
  }
  if (options.output.empty()) fail("missing --output");
  if (options.assets.empty()) fail("no assets given");
  for (std::size_t i = 0; i < options.assets.size(); ++i) {
    const std::string& key = options.assets[i].key;
    if (!key.starts_with('/')) fail("key \"" + key + "\" does not begin with \"/\"");
    for (std::size_t j = 0; j < i; ++j) {
      if (options.assets[j].key == key) fail("key \"" + key + "\" given twice");
    }
  }
  for (const std::string& script : options.script_keys) {
    bool known = false;
    for (const Asset& asset : options.assets) known = known || asset.key == script;
    if (!known) fail("script \"" + script + "\" is not one of the assets");
  }
  return options;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read " + path.string());
  return content;
}

// Every request decompresses its file again, so decoding speed counts more than
// the last percent of size: qualities 10 and 11 shrink the RNNoise module by
// about 1.5% but make it decode more than half again as slowly.
constexpr int kQuality = 9;

// Each file gets the smallest window that holds it whole, so serving never
// needs a decoder ring buffer larger than the file itself.
int window_bits_for(std::size_t size) {
  int bits = BROTLI_MIN_WINDOW_BITS;
  while (bits < BROTLI_MAX_WINDOW_BITS && (std::size_t{1} << bits) - 16 < size) ++bits;
  return bits;
}

bool is_text_key(std::string_view key) {
  return key.ends_with(".html") || key.ends_with(".css") || key.ends_with(".js");
}

std::string compress(const Asset& asset) {
  std::string out(BrotliEncoderMaxCompressedSize(asset.content.size()), '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(kQuality, window_bits_for(asset.content.size()),
                             is_text_key(asset.key) ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             asset.content.size(),
                             reinterpret_cast<const std::uint8_t*>(asset.content.data()),
                             &out_size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("brotli could not compress " + asset.source.string());
  }
  out.resize(out_size);

  // A table that does not decode would only show up at run time as a missing file.
  std::string check(asset.content.size(), '\0');
  std::size_t check_size = check.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const std::uint8_t*>(out.data()),
                              &check_size, reinterpret_cast<std::uint8_t*>(check.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      check_size != asset.content.size() || check != asset.content) {
    fail("brotli round trip failed for " + asset.source.string());
  }
  return out;
}

std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return text;
}

// A C++ string literal for arbitrary bytes: printable ASCII as itself, the rest
// as three-digit octal escapes (which, unlike hex escapes, never swallow the
// next character), wrapped into adjacent literals.
void write_bytes_literal(std::ostream& out, std::string_view bytes) {
  constexpr std::size_t kLineWidth = 96;
  std::size_t column = 0;
  out << "\n    \"";
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    if (column >= kLineWidth) {
      out << "\"\n    \"";
      column = 0;
    }
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\' && byte != '?') {
      out << ch;
      column += 1;
    } else {
      const char escape[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                             static_cast<char>('0' + ((byte >> 3) & 7)),
                             static_cast<char>('0' + (byte & 7))};
      out.write(escape, sizeof escape);
      column += 4;
    }
  }
  out << "\"";
}

// Keys and hashes are written as plain literals; keys are checked to need no escape.
std::string cpp_literal(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\' || c == '?') {
      fail("key \"" + std::string(text) + "\" must be printable ASCII");
    }
  }
  return "\"" + std::string(text) + "\"";
}

std::string generate(Options& options) {
  std::ostringstream out;
  out << "// Generated by ulmaren-asset-bundler from the page files; do not edit.\n"
         "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
         "#include \"assets/asset_table.hpp\"\n\n"
         "namespace ulmaren::assets {\nnamespace {\n\n";

  std::vector<const Asset*> data_owners;
  for (Asset& asset : options.assets) {
    asset.data_index = data_owners.size();
    for (std::size_t i = 0; i < data_owners.size(); ++i) {
      if (data_owners[i]->compressed == asset.compressed) asset.data_index = i;
    }
    if (asset.data_index == data_owners.size()) {
      data_owners.push_back(&asset);
      // One byte more than the data: a string literal carries its terminating NUL.
      out << "// " << asset.key << "\nconstexpr std::uint8_t kData" << asset.data_index << "["
          << asset.compressed.size() + 1 << "] =";
      write_bytes_literal(out, asset.compressed);
      out << ";\n\n";
    }
  }

  out << "constexpr AssetEntry kEntries[] = {\n";
  for (const Asset& asset : options.assets) {
    out << "    {" << cpp_literal(asset.key) << ", std::span<const std::uint8_t>(kData"
        << asset.data_index << ", " << asset.compressed.size() << "), " << asset.content.size()
        << "},\n";
  }
  out << "};\n\n";

  std::string script_hashes = "{}";
  if (!options.script_keys.empty()) {
    out << "constexpr std::string_view kScriptFileHashes[] = {\n";
    for (const std::string& key : options.script_keys) {
      for (const Asset& asset : options.assets) {
        if (asset.key == key) out << "    \"" << sha256_base64(asset.content) << "\",  // " << key << "\n";
      }
    }
    out << "};\n\n";
    script_hashes = "kScriptFileHashes";
  }

  std::vector<std::string> html_rows;
  std::size_t html_index = 0;
  for (const Asset& asset : options.assets) {
    if (!asset.key.ends_with(".html")) continue;
    const std::vector<std::string> scripts = ulmaren::tools::script_element_texts(asset.content);
    std::string hashes = "{}";
    if (!scripts.empty()) {
      const std::string name = "kHtmlScripts" + std::to_string(html_index++);
      out << "constexpr std::string_view " << name << "[] = {\n";
      for (const std::string& script : scripts) out << "    \"" << sha256_base64(script) << "\",\n";
      out << "};\n\n";
      hashes = name;
    }
    html_rows.push_back("    {" + cpp_literal(asset.key) + ", " + hashes + "},\n");
  }
  std::string html_hashes = "{}";
  if (!html_rows.empty()) {
    out << "constexpr HtmlScriptHashes kHtmlHashes[] = {\n";
    for (const std::string& row : html_rows) out << row;
    out << "};\n\n";
    html_hashes = "kHtmlHashes";
  }

  out << "constexpr AssetTable kTable{kEntries, " << script_hashes << ", " << html_hashes
      << "};\n\n}  // namespace\n\n"
         "const AssetTable& embedded_asset_table() { return kTable; }\n\n"
         "}  // namespace ulmaren::assets\n";
  return out.str();
}

// Written beside the target and renamed over it, so a failed run never leaves a
// half-written source for the next build to compile.
void write_atomically(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) fail("cannot write " + temp.string());
  }
  std::filesystem::rename(temp, path);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (sodium_init() < 0) fail("libsodium could not be initialised");
    Options options = parse_options(argc, argv);
    for (Asset& asset : options.assets) {
      asset.content = read_file(asset.source);
      if (asset.content.size() > ulmaren::assets::kMaxAssetSize) {
        fail(asset.source.string() + " is larger than an asset may be");
      }
      asset.compressed = compress(asset);
    }
    write_atomically(options.output, generate(options));
  } catch (const std::exception& error) {
    std::cerr << "ulmaren-asset-bundler: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
