/*
 * Tests JsonReader, which parses one UTF-16 JSON text with TryParse and then answers dotted member
 * paths through IntByPath and TextByPath, each returning the caller's default when the path leads
 * nowhere usable. The tests cover how each JSON type converts to an integer or to text, how path
 * names are matched, which inputs are refused outright, and that a failed parse leaves nothing
 * readable. They also cover the caps the parser keeps, kMaxDepth for nesting and kMaxTextLength
 * for input size, and that an object with many members still parses quickly. Parsed and U8 are
 * small helpers for setup and readable failure messages.
 */
#include "platform/json/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/os/text.h"

namespace kivrun::json {
namespace {

// Used only to print UTF-16 text in gtest failure messages.
std::string U8(const std::u16string& s) { return os::Utf16ToUtf8(s); }

// EXPECT rather than ASSERT: a text that fails to parse is reported, but the reader is still
// returned, so the case goes on and reads defaults.
JsonReader Parsed(const std::u16string& text) {
  JsonReader r;
  EXPECT_TRUE(r.TryParse(text)) << U8(text);
  return r;
}

// Numbers truncate toward zero (1.9 gives 1, -1.9 gives -1), and strings holding a number convert
// the same way: "1234567e-4" is 123.4567, which gives 123. true and false give 1 and 0, and null
// gives 0. Objects, arrays, non-numeric strings, padded strings and anything outside the 64-bit
// range give the default, -1.
TEST(JsonReader, CodeConvertsByItsType) {
  struct Case {
    const char16_t* code;  // the member's JSON text; nullptr: no member
    std::int64_t expected;
  } cases[] = {
      {u"0", 0},
      {u"7", 7},
      {u"-12", -12},
      {u"9223372036854775807", INT64_MAX},
      {u"-9223372036854775808", INT64_MIN},
      {u"1.9", 1},
      {u"-1.9", -1},
      {u"0.5", 0},
      {u"2.5e1", 25},
      {u"\"0\"", 0},
      {u"\"42\"", 42},
      {u"\"-3.7\"", -3},
      {u"\"+8\"", 8},
      {u"\".5\"", 0},
      {u"\"5.\"", 5},
      {u"\"1e3\"", 1000},
      {u"\"0.07E2\"", 7},
      {u"\"1234567e-4\"", 123},
      {u"\"0e99999999999\"", 0},
      {u"\"-9223372036854775808\"", INT64_MIN},
      {u"\"9007199254740993\"", 9007199254740993},  // beyond a double's exact range
      {u"true", 1},
      {u"false", 0},
      {u"null", 0},
      {nullptr, -1},
      {u"{}", -1},
      {u"{\"Code\":0}", -1},
      {u"[]", -1},
      {u"[0]", -1},
      {u"\"\"", -1},
      {u"\"abc\"", -1},
      {u"\"0x10\"", -1},
      {u"\" 1\"", -1},
      {u"\"1 \"", -1},
      {u"\"1e\"", -1},
      {u"\".\"", -1},
      {u"\"-\"", -1},
      {u"\"nan\"", -1},
      {u"\"inf\"", -1},
      // No 64-bit integer of their own: the default, never a wrapped value.
      {u"9223372036854775808", -1},
      {u"18446744073709551615", -1},
      {u"1e19", -1},
      {u"-1e19", -1},
      {u"1e300", -1},
      {u"\"9223372036854775808\"", -1},
      {u"\"1e19\"", -1},
      {u"\"99999999999999999999\"", -1},
  };
  for (const auto& c : cases) {
    // "Other":5 comes first, so a lookup that took the wrong member would return 5 rather than the
    // expected value. The no-member case still has a sibling, so it tests a real miss rather than
    // an empty object.
    const std::u16string text =
        c.code ? u"{\"Other\":5,\"Code\":" + std::u16string(c.code) + u"}" : u"{\"Other\":5}";
    JsonReader r = Parsed(text);
    EXPECT_EQ(r.IntByPath(u"Code", -1), c.expected) << U8(text);
  }
}

// Strings come back unescaped. Every other value comes back as compact JSON text: 2.0 becomes "2",
// 1e30 becomes "1e+30", whitespace is dropped and member order is kept.
TEST(JsonReader, TextMembersConvertByTheirType) {
  struct Case {
    const char16_t* value;  // nullptr: no member
    const char16_t* expected;
  } cases[] = {
      {nullptr, u"<default>"},
      {u"\"2.0.1.7\"", u"2.0.1.7"},
      {u"\"\"", u""},
      {u"\"a|b|c\"", u"a|b|c"},
      {u"\"修复若干问题\"", u"修复若干问题"},
      {u"\"\\u4fee\\n\\\"q\\\" \\ud83d\\ude00\"", u"修\n\"q\" \U0001F600"},
      {u"null", u"null"},
      {u"true", u"true"},
      {u"false", u"false"},
      {u"7", u"7"},
      {u"-7", u"-7"},
      {u"18446744073709551615", u"18446744073709551615"},
      {u"2.5", u"2.5"},
      {u"2.0", u"2"},
      {u"0.1", u"0.1"},
      {u"1e30", u"1e+30"},
      {u"{ \"b\" : 1, \"a\" : [1, \"x\", null] }", u"{\"b\":1,\"a\":[1,\"x\",null]}"},
      {u"[]", u"[]"},
      {u"{\"t\":\"中\"}", u"{\"t\":\"中\"}"},
  };
  for (const auto& c : cases) {
    // LatestVersion sits one level down inside Data, so each case also walks a two-part path. When
    // the member is absent, Data is left empty.
    const std::u16string text =
        c.value ? u"{\"Data\":{\"LatestVersion\":" + std::u16string(c.value) + u"}}" : u"{\"Data\":{}}";
    JsonReader r = Parsed(text);
    EXPECT_EQ(U8(r.TextByPath(u"Data.LatestVersion", u"<default>")), U8(c.expected)) << U8(text);
  }
}

// Names are case-sensitive and a dot always splits them. "." therefore splits into two empty names
// and reaches the 9 under "":{"":9}. "Data.Dot" finds nothing, because it looks for Dot inside
// Data.
TEST(JsonReader, PathsMatchMemberNamesExactly) {
  JsonReader r = Parsed(
      uR"({"Code":0,"code":5,"Data":{"DownloadUrl":"http://h/p.zip","Inner":{"X":3},"List":[{"X":4}]},)"
      uR"("Flat":"s","Data.Dot":1,"":{"":9},"Dup":1,"Dup":2})");
  struct Case {
    const char16_t* path;
    std::int64_t expected;
  } cases[] = {
      {u"Code", 0},
      {u"code", 5},
      {u"CODE", -1},
      {u"Data.Inner.X", 3},
      {u"data.Inner.X", -1},
      {u"Data.Inner.x", -1},
      {u"Data.List.0.X", -1},  // arrays are not walked into
      {u"Data.List.X", -1},
      {u"Flat.Length", -1},    // through a text
      {u"Code.X", -1},         // through a number
      {u"Data.Dot", -1},       // a dot always separates names
      {u"Data.Inner.X.Y", -1},
      {u".", 9},               // an empty name is a name like any other
      {u"Dup", 2},             // the last of two equal names counts
  };
  for (const auto& c : cases) EXPECT_EQ(r.IntByPath(c.path, -1), c.expected) << U8(c.path);
  EXPECT_EQ(r.TextByPath(u"Data.DownloadUrl"), u"http://h/p.zip");
  EXPECT_EQ(r.TextByPath(u"Data.downloadurl"), u"");
  EXPECT_EQ(r.TextByPath(u"Data.Missing", u"d"), u"d");
  // An object reached by TextByPath comes back as its compact JSON text.
  EXPECT_EQ(r.TextByPath(u"Data.Inner"), u"{\"X\":3}");
  // Duplicates stay in the object's text as they came.
  JsonReader d = Parsed(u"{\"o\":{\"a\":1,\"a\":2}}");
  EXPECT_EQ(d.TextByPath(u"o"), u"{\"a\":1,\"a\":2}");
}

// One leading BOM and surrounding whitespace are allowed. Refused: empty or blank text, two BOMs,
// anything after the value, comments, NaN, a leading zero, 1e400 (beyond a double), a raw tab
// inside a string and an escaped lone surrogate.
TEST(JsonReader, AcceptsOnlyOneCompleteJsonValue) {
  struct Case {
    std::u16string text;
    bool parses;
  } cases[] = {
      {u"{\"Code\":0}", true},
      {u"\xFEFF{\"Code\":0}", true},
      {u" \r\n\t{\"Code\":0} \r\n", true},
      {u"[1,2]", true},
      {u"0", true},
      {u"", false},
      {u"\xFEFF", false},
      {u"\xFEFF\xFEFF{}", false},
      {u"   ", false},
      {u"<html><body>Service Unavailable</body></html>", false},
      {u"{\"Code\":0}x", false},
      {u"{\"Code\":0}{}", false},
      {u"{\"Code\":0", false},
      {u"{\"Code\":0,}", false},
      {u"{'Code':0}", false},
      {u"{\"Code\":01}", false},
      {u"{\"Code\":1e400}", false},
      {u"{\"a\":\"\\ud800\"}", false},  // half a surrogate pair
      {u"{\"a\":\"tab\there\"}", false},
      {u"{\"Code\":0} // note", false},
      {u"{\"Code\":NaN}", false},
  };
  for (const auto& c : cases) {
    JsonReader r;
    EXPECT_EQ(r.TryParse(c.text), c.parses) << U8(c.text);
  }
}

// The second text lacks its closing brace. After that failure, even the first text's Code and
// LatestVersion read as defaults.
TEST(JsonReader, FailedParseForgetsTheEarlierText) {
  JsonReader r;
  ASSERT_TRUE(r.TryParse(u"{\"Code\":0,\"Data\":{\"LatestVersion\":\"2.0\"}}"));
  ASSERT_FALSE(r.TryParse(u"{\"Code\":0,\"Data\":{\"LatestVersion\":\"3.0\"}"));
  EXPECT_EQ(r.IntByPath(u"Code", -1), -1);
  EXPECT_EQ(r.TextByPath(u"Data.LatestVersion"), u"");
  ASSERT_TRUE(r.TryParse(u"{\"Code\":4}"));
  EXPECT_EQ(r.IntByPath(u"Code", -1), 4);
  EXPECT_EQ(r.TextByPath(u"Data.LatestVersion", u"none"), u"none");

  JsonReader fresh;  // nothing parsed yet
  EXPECT_EQ(fresh.IntByPath(u"Code", -1), -1);
  EXPECT_EQ(fresh.TextByPath(u"Code", u"d"), u"d");
}

TEST(JsonReader, LoneSurrogatesInTheTextBecomeReplacementCharacters) {
  std::u16string text = u"{\"a\":\"x?y\"}";
  text[7] = u'\xD800';
  JsonReader r = Parsed(text);
  EXPECT_EQ(r.TextByPath(u"a"), u"x\xFFFDy");
}

// Wraps inner in depth openers and depth closers: Nested(2, '[', ']', u"1") gives "[[1]]".
std::u16string Nested(std::size_t depth, char16_t open, char16_t close, std::u16string_view inner) {
  return std::u16string(depth, open) + std::u16string(inner) + std::u16string(depth, close);
}

// kMaxDepth containers are accepted and one more is refused, for arrays and for objects alike.
TEST(JsonReader, CapsNestingDepth) {
  JsonReader r;
  EXPECT_TRUE(r.TryParse(Nested(kMaxDepth, u'[', u']', u"1")));
  EXPECT_FALSE(r.TryParse(Nested(kMaxDepth + 1, u'[', u']', u"1")));

  std::u16string objects;
  for (std::size_t i = 0; i < kMaxDepth; ++i) objects += u"{\"a\":";
  objects += u"7" + std::u16string(kMaxDepth, u'}');
  EXPECT_TRUE(r.TryParse(objects));
  // Walking a.a.a.a passes four of the kMaxDepth objects, so the text returned is the remaining
  // kMaxDepth - 4 levels around the 7.
  std::u16string inner;  // what is left below four levels
  for (std::size_t i = 0; i < kMaxDepth - 4; ++i) inner += u"{\"a\":";
  inner += u"7" + std::u16string(kMaxDepth - 4, u'}');
  EXPECT_EQ(r.TextByPath(u"a.a.a.a"), inner);
  // One more enclosing object puts the text one level past the cap.
  EXPECT_FALSE(r.TryParse(u"{\"a\":" + objects + u"}"));

  // Far deeper than any stack could recurse: refused, not crashed.
  EXPECT_FALSE(r.TryParse(Nested(500000, u'[', u']', u"")));
  EXPECT_FALSE(r.TryParse(Nested(200000, u'{', u'}', u"")));
}

TEST(JsonReader, CapsTextLength) {
  // Whitespace padding keeps the value itself small: only the length decides.
  std::u16string text = u"{\"Code\":0}";
  // Pads the text to exactly kMaxTextLength UTF-16 code units, the units size() counts. One more
  // space must be refused.
  text.append(kMaxTextLength - text.size(), u' ');
  JsonReader r;
  EXPECT_TRUE(r.TryParse(text));
  text.push_back(u' ');
  EXPECT_FALSE(r.TryParse(text));
}

TEST(JsonReader, WideObjectsParse) {
  // Many members in one object: were each member inserted through a search of
  // the object, this would run for many seconds instead of milliseconds.
  std::u16string text = u"{";
  // Builds 60000 members m0 to m59999, with only m0 set to 2, followed by Code as the last member.
  // This checks lookups at both ends of a wide object.
  for (int i = 0; i < 60000; ++i) text += u"\"m" + os::AsciiToUtf16(std::to_string(i)) + u"\":" + (i ? u"1," : u"2,");
  text += u"\"Code\":3}";
  // Keeps the text within the length cap, so a failure here cannot come from length alone.
  ASSERT_LE(text.size(), kMaxTextLength);
  JsonReader r = Parsed(text);
  EXPECT_EQ(r.IntByPath(u"m0", -1), 2);
  EXPECT_EQ(r.IntByPath(u"Code", -1), 3);
}

}  // namespace
}  // namespace kivrun::json
