// The generated window icon, decoded with zlib rather than by the generator's
// own code: 32 x 32 RGBA, every pixel opaque #4dabf7.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>
#include <string>

#include "test_support.hpp"

namespace ulmaren::assets {
namespace {

std::uint32_t be32(const std::string& s, std::size_t pos) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[pos])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[pos + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[pos + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[pos + 3]));
}

int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

TEST(Icon, IsA32By32OpaqueAccentSquare) {
  const std::string png = testing::read_file(ULMAREN_TEST_ICON);
  ASSERT_GE(png.size(), 8u);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1A\n", 8));

  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = 0, interlace = -1;
  std::string idat;
  bool ended = false;
  for (std::size_t pos = 8; pos + 12 <= png.size() && !ended;) {
    const std::uint32_t length = be32(png, pos);
    ASSERT_LE(pos + 12 + length, png.size());
    const std::string type = png.substr(pos + 4, 4);
    const std::string data = png.substr(pos + 8, length);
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
      idat += data;
    } else if (type == "IEND") {
      ended = true;
    }
    pos += 12 + length;
  }
  EXPECT_TRUE(ended);
  ASSERT_EQ(width, 32u);
  ASSERT_EQ(height, 32u);
  ASSERT_EQ(bit_depth, 8);
  ASSERT_EQ(colour_type, 6) << "RGBA";
  ASSERT_EQ(interlace, 0);

  const std::size_t stride = 32 * 4;
  std::string raw((stride + 1) * 32, '\0');
  uLongf raw_size = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                       reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
            Z_OK);
  ASSERT_EQ(raw_size, raw.size());

  std::vector<int> previous(stride, 0);
  std::vector<int> row(stride, 0);
  for (std::size_t y = 0; y < 32; ++y) {
    const int filter = static_cast<unsigned char>(raw[y * (stride + 1)]);
    for (std::size_t x = 0; x < stride; ++x) {
      const int value = static_cast<unsigned char>(raw[y * (stride + 1) + 1 + x]);
      const int left = x >= 4 ? row[x - 4] : 0;
      const int up = previous[x];
      const int up_left = x >= 4 ? previous[x - 4] : 0;
      const int predictor = filter == 0   ? 0
                            : filter == 1 ? left
                            : filter == 2 ? up
                            : filter == 3 ? (left + up) / 2
                                          : paeth(left, up, up_left);
      ASSERT_LE(filter, 4);
      row[x] = (value + predictor) & 0xFF;
    }
    for (std::size_t x = 0; x < 32; ++x) {
      EXPECT_EQ(row[x * 4], 0x4d);
      EXPECT_EQ(row[x * 4 + 1], 0xab);
      EXPECT_EQ(row[x * 4 + 2], 0xf7);
      EXPECT_EQ(row[x * 4 + 3], 0xff) << "opaque at " << x << "," << y;
    }
    previous = row;
  }
}

}  // namespace
}  // namespace ulmaren::assets
