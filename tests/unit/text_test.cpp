/*
 * Table-driven tests of the UTF-8/UTF-16 converters and the ASCII character helpers, each case
 * printing its input when it fails. The character rules run twice, once with a char16_t and once
 * with a plain char, so both argument types must agree at every range boundary.
 */
#include "platform/os/text.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/os/ascii.h"

namespace kivrun::os {
namespace {

// The expected counts of U+FFFD differ by case. A valid lead cut short yields one replacement. An
// overlong, surrogate or out-of-range sequence yields one replacement per byte: two, three and
// four here.
TEST(Utf8ToUtf16, DecodesAndReplacesMalformedSequences) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"abc", u"abc"},
      {"\xE5\x8D\x87\xE7\xBA\xA7", u"升级"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a\xFFz", u"a\uFFFDz"},
      {"\xE5\x8D", u"\uFFFD"},                            // cut short at the end
      {"\xE5\x8Dz", u"\uFFFDz"},                          // cut short by an ASCII byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  // Streaming c.in names the failing input in the test output.
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.in;
}

TEST(Utf16ToUtf8, RoundTripsAndReplacesLoneSurrogates) {
  // The emoji comes in as a surrogate pair and must come out as one 4-byte sequence, not two
  // 3-byte ones.
  EXPECT_EQ(Utf16ToUtf8(u"Quarvo版本升级\U0001F600"),
            "Quarvo\xE7\x89\x88\xE6\x9C\xAC\xE5\x8D\x87\xE7\xBA\xA7\xF0\x9F\x98\x80");
  // A lone high surrogate becomes EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

TEST(EqualsAsciiNoCase, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(EqualsAsciiNoCase(u"KIVRUN.EXE", u"Kivrun.exe"));
  EXPECT_TRUE(EqualsAsciiNoCase(u"kivrun.exe", u"Kivrun.exe"));
  EXPECT_FALSE(EqualsAsciiNoCase(u"Kivrun (1).exe", u"Kivrun.exe"));
  // Non-ASCII letters must match exactly: Ä is not ä here.
  EXPECT_FALSE(EqualsAsciiNoCase(u"\u00C4.exe", u"\u00E4.exe"));
}

// The neighbours of every range, and look-alikes outside ASCII: a full-width
// digit, a superscript, a byte that is negative as a plain char.
TEST(AsciiRules, DigitsLettersAndHexStopAtTheirRanges) {
  // A hex value of -1 means the character is not a hex digit. The lower field is what ToLowerAscii
  // must return.
  struct Case {
    char16_t c;
    bool digit, letter;
    int hex;
    char16_t lower;
  } cases[] = {
      {u'/', false, false, -1, u'/'},
      {u'0', true, false, 0, u'0'},
      {u'9', true, false, 9, u'9'},
      {u':', false, false, -1, u':'},
      {u'@', false, false, -1, u'@'},
      {u'A', false, true, 10, u'a'},
      {u'F', false, true, 15, u'f'},
      {u'G', false, true, -1, u'g'},
      {u'Z', false, true, -1, u'z'},
      {u'[', false, false, -1, u'['},
      {u'`', false, false, -1, u'`'},
      {u'a', false, true, 10, u'a'},
      {u'f', false, true, 15, u'f'},
      {u'g', false, true, -1, u'g'},
      {u'z', false, true, -1, u'z'},
      {u'{', false, false, -1, u'{'},
      {u'\uFF10', false, false, -1, u'\uFF10'},
      {u'\u00B9', false, false, -1, u'\u00B9'},
      {u'\u00C4', false, false, -1, u'\u00C4'},
      {u'\u0130', false, false, -1, u'\u0130'},
  };
  for (const auto& c : cases) {
    // Generic lambda, so the same expectations apply to whichever character type is passed.
    const auto check = [&](auto ch) {
      const auto code = static_cast<int>(c.c);
      EXPECT_EQ(IsAsciiDigit(ch), c.digit) << code;
      EXPECT_EQ(IsAsciiLetter(ch), c.letter) << code;
      EXPECT_EQ(HexDigitValue(ch), c.hex) << code;
      // The expected lowercase is cast to the argument's type, so the char form compares as a
      // char.
      EXPECT_EQ(ToLowerAscii(ch), static_cast<decltype(ch)>(c.lower)) << code;
    };
    check(c.c);
    // Only units below 0x80 are narrowed, since higher ones would not survive the cast to char
    // unchanged.
    if (c.c < 0x80) check(static_cast<char>(c.c));  // the byte rules agree with the UTF-16 ones
  }
  // As a signed char, 0xB9 is -71, and it must still count as neither a digit nor a hex digit.
  const char high = static_cast<char>(0xB9);  // negative where char is signed
  EXPECT_FALSE(IsAsciiDigit(high));
  EXPECT_EQ(HexDigitValue(high), -1);
  // The bytes C3 84 of Ä pass through untouched, while C and Z are lowered.
  EXPECT_EQ(LowerAscii("Chunked\xC3\x84Z"), "chunked\xC3\x84z");
}

TEST(AsciiRules, HexBytesRoundTripAndRefuseAnythingElse) {
  // The output is expected in lowercase, and 9f and a0 pair each digit with a letter.
  const std::array<std::uint8_t, 4> bytes{0x00, 0x9f, 0xA0, 0xff};
  EXPECT_EQ(HexLower(bytes), "009fa0ff");
  std::array<std::uint8_t, 4> out{};
  // Lower, upper and mixed case must all parse to the same four bytes.
  for (const char16_t* text : {u"009fa0ff", u"009FA0FF", u"009Fa0fF"}) {
    ASSERT_TRUE(ParseHexBytes(std::u16string_view(text), out)) << Utf16ToUtf8(text);
    EXPECT_EQ(out, bytes);
  }
  // Refused: empty, 7 or 9 digits against the 8 that four bytes need, a non-hex g, a full-width
  // zero, a leading space and a 0x prefix.
  for (const char16_t* text :
       {u"", u"009fa0f", u"009fa0ff0", u"009fa0fg", u"009fa0f\uFF10", u" 09fa0ff", u"0x9fa0ff"}) {
    EXPECT_FALSE(ParseHexBytes(std::u16string_view(text), out)) << Utf16ToUtf8(text);
  }
  std::array<std::uint8_t, 2> two{};
  // The narrow overload reads "Ab0c" as 0xAB then 0x0C.
  ASSERT_TRUE(ParseHexBytes(std::string_view("Ab0c"), two));
  EXPECT_EQ(two, (std::array<std::uint8_t, 2>{0xAB, 0x0C}));
}

}  // namespace
}  // namespace kivrun::os
