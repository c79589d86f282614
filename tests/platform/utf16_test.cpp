// Strict UTF-8 <-> UTF-16: text either converts exactly or is refused.

#include "platform/utf16.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ulmaren::platform {
namespace {

TEST(Utf16, ValidTextRoundTrips) {
  const std::string cases[] = {
      "",
      "ur_session_token",
      "Привет, мир",                      // two-byte sequences
      "\xE2\x82\xAC 100",                 // three bytes: the euro sign
      "\xF0\x9F\x8E\xA4 \xF0\x9F\x98\x80",  // four bytes: surrogate pairs in UTF-16
      std::string("nul\0inside", 10),
      "\xEF\xBF\xBF\xF4\x8F\xBF\xBF",  // U+FFFF and U+10FFFF, the ends of the ranges
  };
  for (const auto& text : cases) {
    const auto wide = utf8_to_utf16(text);
    ASSERT_TRUE(wide.has_value()) << text;
    EXPECT_EQ(utf16_to_utf8(*wide), text) << text;
  }
  EXPECT_EQ(*utf8_to_utf16("\xF0\x9F\x8E\xA4"), std::u16string(u"\xD83C\xDFA4"));
}

TEST(Utf16, BrokenUtf8IsRefused) {
  const std::string cases[] = {
      "\x80",                  // a continuation byte alone
      "abc\xC3",               // cut after the lead byte
      "\xE2\x82",              // cut inside a three-byte sequence
      "\xC0\xAF",              // overlong "/"
      "\xE0\x80\xAF",          // overlong in three bytes
      "\xED\xA0\x80",          // an encoded high surrogate (CESU-8)
      "\xED\xBF\xBF",          // an encoded low surrogate
      "\xF4\x90\x80\x80",      // above U+10FFFF
      "\xF8\x88\x80\x80\x80",  // five-byte form
      "\xFF",
      "ok\xC3(",  // lead byte followed by a non-continuation
  };
  for (const auto& text : cases) EXPECT_FALSE(utf8_to_utf16(text).has_value()) << testing::PrintToString(text);
}

TEST(Utf16, LoneSurrogatesAreRefused) {
  const std::u16string cases[] = {
      u"\xD800",        u"a\xD83C",        // high surrogate at the end
      u"\xDC00x",       u"\xD83C\x0041",   // high surrogate followed by a letter
      u"\xDFA4\xD83C",  // pair in the wrong order
  };
  for (const auto& text : cases) EXPECT_FALSE(utf16_to_utf8(text).has_value()) << text.size();
}

}  // namespace
}  // namespace ulmaren::platform
