// Writes the application icon: a square RGBA PNG, 32 x 32 unless a size is
// given (the sizes Linux launchers look for), in which every pixel is the
// opaque colour #4dabf7; or, for the Windows program's resource, an .ico of
// the same square at every size Windows asks for, the 32 x 32 entry being that
// PNG byte for byte.
//
//   ulmaren-make-icon OUTPUT.png [SIZE]
//   ulmaren-make-icon --ico OUTPUT.ico
//
// The image data is deflated with zlib: stored blocks would carry the 256 x
// 256 entry's quarter megabyte into the executable's resources and,
// uncompressed, into the Windows Installer package's icon table.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint32_t kSize = 32;
constexpr std::uint32_t kMaxSize = 1024;
constexpr std::array<std::uint8_t, 4> kPixel{0x4d, 0xab, 0xf7, 0xff};
// Small sizes for lists and title bars at 100 to 200 % scaling, 256 for
// Explorer's large views.
constexpr std::array<std::uint32_t, 8> kIcoSizes{16, 20, 24, 32, 40, 48, 64, 256};

using Bytes = std::vector<std::uint8_t>;

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_be32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(Bytes& png, std::string_view type, const Bytes& data) {
  put_be32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_start = png.size();
  png.insert(png.end(), type.begin(), type.end());
  png.insert(png.end(), data.begin(), data.end());
  put_be32(png, crc32(png.data() + type_start, png.size() - type_start));
}

// A zlib stream of the data, compressed as far as zlib goes.
Bytes zlib_deflated(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    std::cerr << "ulmaren-make-icon: zlib could not compress the image\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

Bytes make_png(std::uint32_t size) {
  Bytes header;
  put_be32(header, size);
  put_be32(header, size);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace

  Bytes raw;
  for (std::uint32_t y = 0; y < size; ++y) {
    raw.push_back(0);  // filter type None
    for (std::uint32_t x = 0; x < size; ++x) raw.insert(raw.end(), kPixel.begin(), kPixel.end());
  }

  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zlib_deflated(raw));
  put_chunk(png, "IEND", {});
  return png;
}

void put_le16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_le32(Bytes& out, std::uint32_t value) {
  put_le16(out, value & 0xFFFF);
  put_le16(out, value >> 16);
}

// An icon directory whose images are PNG streams, as Windows reads them since
// Vista: a 6-byte header, one 16-byte entry per image, then the images.
Bytes make_ico() {
  constexpr std::uint32_t kHeaderSize = 6;
  constexpr std::uint32_t kEntrySize = 16;
  Bytes directory;
  put_le16(directory, 0);  // reserved
  put_le16(directory, 1);  // icon (2 would be a cursor)
  put_le16(directory, static_cast<std::uint32_t>(kIcoSizes.size()));
  Bytes images;
  std::uint32_t offset = kHeaderSize + kEntrySize * static_cast<std::uint32_t>(kIcoSizes.size());
  for (const std::uint32_t size : kIcoSizes) {
    const Bytes png = make_png(size);
    directory.push_back(static_cast<std::uint8_t>(size == 256 ? 0 : size));  // 0 means 256
    directory.push_back(static_cast<std::uint8_t>(size == 256 ? 0 : size));
    directory.push_back(0);  // no palette
    directory.push_back(0);  // reserved
    put_le16(directory, 1);  // colour planes
    put_le16(directory, 32);  // bits per pixel
    put_le32(directory, static_cast<std::uint32_t>(png.size()));
    put_le32(directory, offset);
    offset += static_cast<std::uint32_t>(png.size());
    images.insert(images.end(), png.begin(), png.end());
  }
  directory.insert(directory.end(), images.begin(), images.end());
  return directory;
}

bool write_file(const std::string& path, const Bytes& bytes) {
  const std::string temp = path + ".tmp";
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return out && std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

// "48" -> 48; nullopt unless a whole number from 1 to kMaxSize.
std::optional<std::uint32_t> parse_size(std::string_view text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string_view::npos) return {};
  const auto size = static_cast<std::uint32_t>(std::stoul(std::string(text)));
  if (size == 0 || size > kMaxSize) return {};
  return size;
}

int main(int argc, char** argv) {
  const bool ico = argc == 3 && std::string_view(argv[1]) == "--ico";
  const std::optional<std::uint32_t> size = argc == 3 && !ico ? parse_size(argv[2]) : std::optional(kSize);
  if (argc < 2 || argc > 3 || !size) {
    std::cerr << "usage: ulmaren-make-icon OUTPUT.png [SIZE from 1 to " << kMaxSize << "]\n"
                 "       ulmaren-make-icon --ico OUTPUT.ico\n";
    return 2;
  }
  const std::string path = ico ? argv[2] : argv[1];
  if (!write_file(path, ico ? make_ico() : make_png(*size))) {
    std::cerr << "ulmaren-make-icon: cannot write " << path << "\n";
    return 1;
  }
  return 0;
}
