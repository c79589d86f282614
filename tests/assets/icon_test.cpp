// The generated window icon, decoded with zlib rather than by the generator's
// own code: 32 x 32 RGBA, every pixel opaque #4dabf7.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <string>

#include "test_support.hpp"

namespace ulmaren::assets {
namespace {

// Decodes the icon generator's output step by step: the PNG chunks are walked and their CRCs
// checked, the image data is inflated, the row filters are undone, and the pixels are compared
// with the accent colour. One test does this for the window icon; the other runs the generator to
// make an ICO file and passes each image in its directory to the same PNG check. be32 reads PNG's
// big-endian numbers and le the ICO file's little-endian ones; neither checks bounds, so callers
// test the length first.
std::uint32_t be32(const std::string& s, std::size_t pos) {
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
  // signed.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[pos])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[pos + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[pos + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[pos + 3]));
}

// PNG's Paeth predictor: of left (a), above (b) and upper left (c), the one nearest to a + b - c
// wins, ties going to a, then b. For 10, 20, 12 the estimate is 18, the distances are 8, 2 and 6,
// and the result is 20.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

// Checks that `png` is a `size` x `size` RGBA image, every pixel opaque #4dabf7.
void expect_accent_square(const std::string& png, std::uint32_t size) {
  // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
  ASSERT_GE(png.size(), 8u);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1A\n", 8));

  // The starting values differ from the wanted ones, -1 for interlace where 0 is expected, so a
  // PNG without an IHDR chunk fails below.
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = 0, interlace = -1;
  std::string idat;
  bool ended = false;
  // Besides its data a chunk takes 12 bytes: length, type and CRC, four each.
  for (std::size_t pos = 8; pos + 12 <= png.size() && !ended;) {
    const std::uint32_t length = be32(png, pos);
    // The length comes from the file itself, so it is checked before the data and the CRC behind
    // it are read.
    ASSERT_LE(pos + 12 + length, png.size());
    const std::string type = png.substr(pos + 4, 4);
    const std::string data = png.substr(pos + 8, length);
    // The CRC covers type and data but not the length field; the inner call's result seeds the
    // outer one.
    const auto crc = static_cast<std::uint32_t>(
        crc32(crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4),
              reinterpret_cast<const Bytef*>(data.data()), length));
    EXPECT_EQ(crc, be32(png, pos + 8 + length)) << type << " chunk CRC";
    if (type == "IHDR") {
      ASSERT_EQ(length, 13u);
      width = be32(data, 0);
      height = be32(data, 4);
      bit_depth = static_cast<unsigned char>(data[8]);
      colour_type = static_cast<unsigned char>(data[9]);
      interlace = static_cast<unsigned char>(data[12]);
    } else if (type == "IDAT") {
      // The compressed stream may be split over several IDAT chunks and can only be inflated once
      // joined in order.
      idat += data;
    } else if (type == "IEND") {
      ended = true;
    }
    pos += 12 + length;
  }
  EXPECT_TRUE(ended);
  ASSERT_EQ(width, size);
  ASSERT_EQ(height, size);
  ASSERT_EQ(bit_depth, 8);
  ASSERT_EQ(colour_type, 6) << "RGBA";
  ASSERT_EQ(interlace, 0);

  // Each row has one filter byte in front of its pixels: for size 32 the stride is 128 and the raw
  // data 32 * 129 = 4128 bytes.
  const std::size_t stride = std::size_t{size} * 4;
  std::string raw((stride + 1) * size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, so too long a stream
  // fails in uncompress and too short a one in the comparison after it.
  uLongf raw_size = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                       reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
            Z_OK);
  ASSERT_EQ(raw_size, raw.size());

  std::vector<int> previous(stride, 0);
  std::vector<int> row(stride, 0);
  for (std::size_t y = 0; y < size; ++y) {
    const int filter = static_cast<unsigned char>(raw[y * (stride + 1)]);
    for (std::size_t x = 0; x < stride; ++x) {
      const int value = static_cast<unsigned char>(raw[y * (stride + 1) + 1 + x]);
      // Filters work on bytes, so the left neighbour is the same channel of the previous pixel,
      // four bytes back, and zero for the first pixel.
      const int left = x >= 4 ? row[x - 4] : 0;
      const int up = previous[x];
      const int up_left = x >= 4 ? previous[x - 4] : 0;
      const int predictor = filter == 0   ? 0
                            : filter == 1 ? left
                            : filter == 2 ? up
                            : filter == 3 ? (left + up) / 2
                                          : paeth(left, up, up_left);
      ASSERT_LE(filter, 4);
      // Filter sums wrap modulo 256: a value of 0xFF with predictor 2 gives 1.
      row[x] = (value + predictor) & 0xFF;
    }
    for (std::size_t x = 0; x < size; ++x) {
      ASSERT_EQ(row[x * 4], 0x4d);
      ASSERT_EQ(row[x * 4 + 1], 0xab);
      ASSERT_EQ(row[x * 4 + 2], 0xf7);
      ASSERT_EQ(row[x * 4 + 3], 0xff) << "opaque at " << x << "," << y;
    }
    previous = row;
  }
}

TEST(Icon, IsA32By32OpaqueAccentSquare) {
  expect_accent_square(testing::read_file(ULMAREN_TEST_ICON), 32);
}

// Starts at the last byte, which is the most significant: 20 01 read as two bytes gives 0x0120.
// The result holds at most four bytes.
std::uint32_t le(const std::string& s, std::size_t pos, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
  return value;
}

// The Windows program's icon resource: the same square at the sizes Windows
// asks for, its 32 x 32 image being the window icon's PNG itself.
TEST(Icon, WindowsIconHoldsEverySizeOfTheSameSquare) {
  const std::string ico_path = std::string(ULMAREN_TEST_ICON) + ".test.ico";
  const auto made = testing::run_process({ULMAREN_TEST_MAKE_ICON, "--ico", ico_path});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string ico = testing::read_file(ico_path);
  std::remove(ico_path.c_str());

  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u) << "an icon, not a cursor";
  const std::uint32_t count = le(ico, 4, 2);
  // The directory follows the 6-byte header with 16 bytes for each image, so eight images need 134
  // bytes before any image data.
  ASSERT_GE(ico.size(), 6 + 16 * std::size_t{count});
  std::vector<std::uint32_t> sizes;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * std::size_t{i};
    // One byte cannot hold 256, so the format writes it as 0.
    const std::uint32_t width = le(ico, entry, 1) == 0 ? 256 : le(ico, entry, 1);
    EXPECT_EQ(le(ico, entry + 1, 1) == 0 ? 256 : le(ico, entry + 1, 1), width);
    EXPECT_EQ(le(ico, entry + 6, 2), 32u) << "bits per pixel";
    const std::uint32_t length = le(ico, entry + 8, 4);
    const std::uint32_t offset = le(ico, entry + 12, 4);
    ASSERT_LE(std::size_t{offset} + length, ico.size());
    const std::string image = ico.substr(offset, length);
    SCOPED_TRACE(width);
    expect_accent_square(image, width);
    if (width == 32) {
      EXPECT_EQ(image, testing::read_file(ULMAREN_TEST_ICON));
    }
    sizes.push_back(width);
  }
  // Compared as a vector, so the order of the directory and the absence of duplicates are checked
  // too.
  const std::vector<std::uint32_t> wanted{16, 20, 24, 32, 40, 48, 64, 256};
  EXPECT_EQ(sizes, wanted);
}

}  // namespace
}  // namespace ulmaren::assets
