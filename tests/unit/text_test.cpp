#include "platform/os/text.h"

#include <gtest/gtest.h>

namespace kivrun::os {
namespace {

TEST(Utf8ToUtf16, DecodesAndReplacesMalformedSequences) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"abc", u"abc"},
      {"\xE5\x8D\x87\xE7\xBA\xA7", u"升级"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a\xFFz", u"a\uFFFDz"},
      {"\xE5\x8D", u"\uFFFD"},             // cut short at the end
      {"\xE5\x8Dz", u"\uFFFDz"},           // cut short by an ASCII byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},       // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.in;
}

TEST(Utf16ToUtf8, RoundTripsAndReplacesLoneSurrogates) {
  EXPECT_EQ(Utf16ToUtf8(u"Quarvo版本升级\U0001F600"), "Quarvo\xE7\x89\x88\xE6\x9C\xAC\xE5\x8D\x87\xE7\xBA\xA7\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

TEST(EqualsAsciiNoCase, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(EqualsAsciiNoCase(u"KIVRUN.EXE", u"Kivrun.exe"));
  EXPECT_TRUE(EqualsAsciiNoCase(u"kivrun.exe", u"Kivrun.exe"));
  EXPECT_FALSE(EqualsAsciiNoCase(u"Kivrun (1).exe", u"Kivrun.exe"));
  // Non-ASCII letters must match exactly: Ä is not ä here.
  EXPECT_FALSE(EqualsAsciiNoCase(u"\u00C4.exe", u"\u00E4.exe"));
}

}  // namespace
}  // namespace kivrun::os
