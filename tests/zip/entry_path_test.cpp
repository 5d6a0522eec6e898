/*
 * Table-driven tests of two checks on zip entry names. RelativeDestination turns a name into a
 * backslash path below the destination, or nullopt when the name would climb out.
 * IsPlainWindowsPath refuses names that Windows would read as something other than a plain file.
 * Each failure prints the name in UTF-8.
 */
#include "platform/zip/entry_path.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/os/text.h"

namespace kivrun::zip {
namespace {

TEST(RelativeDestination, KeepsEveryEntryBelowTheDestination) {
  struct Case {
    std::u16string_view name;
    std::optional<std::u16string_view> expected;  // nullopt: outside, skipped
  };
  // Drive letters, leading separators and UNC prefixes are stripped rather than refused. Dots and
  // empty parts drop out, and ".." cancels a part before it. For example, "a/../../outside.txt"
  // goes up to the root with the first ".." and then out with the second, giving nullopt.
  const Case cases[] = {
      {u"readme.txt", u"readme.txt"},
      {u"bin/tool.dll", u"bin\\tool.dll"},
      {u"bin\\tool.dll", u"bin\\tool.dll"},
      {u"bin/", u"bin"},
      {u"C:\\Windows\\evil.dll", u"Windows\\evil.dll"},
      {u"c:evil.dll", u"evil.dll"},
      {u"\\\\server\\share\\x.txt", u"server\\share\\x.txt"},
      {u"/etc/passwd", u"etc\\passwd"},
      {u"\\C:\\D:/x.txt", u"x.txt"},
      {u"./a/./b//c.txt", u"a\\b\\c.txt"},
      {u"a/b/../c.txt", u"a\\c.txt"},
      {u"a/../b.txt", u"b.txt"},
      {u"./", u""},
      {u"../outside.txt", std::nullopt},
      {u"..\\outside.txt", std::nullopt},
      {u"a/../../outside.txt", std::nullopt},
      {u"C:..\\outside.txt", std::nullopt},
      {u"/../outside.txt", std::nullopt},
      {u"a/b/../../../outside.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = RelativeDestination(c.name);
    // ASSERT stops the case here, so *c.expected is never read when expected is nullopt.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << os::Utf16ToUtf8(c.name);
    if (got) {
      EXPECT_EQ(*got, *c.expected) << os::Utf16ToUtf8(c.name);
    }
  }
}

TEST(IsPlainWindowsPath, RefusesNamesWindowsWouldReadOtherwise) {
  struct Case {
    std::u16string_view relative;
    bool plain;
  };
  // Device names (CON, NUL, AUX, PRN, COM1-9, LPT1-9) are refused even with an extension, inside a
  // folder, with a superscript digit or with a space before the dot. CONSOLE and COM10 pass.
  // Colons, wildcards, quotes, pipes, control characters and a trailing dot or space in any part
  // are refused.
  const Case cases[] = {
      {u"", true},
      {u"bin\\tool.dll", true},
      {u"\u4E2D\u6587\\\u8BF4\u660E.txt", true},
      {u"con.txt.bak", false},
      {u".hidden", true},
      {u"a..b", true},
      {u"CONSOLE.txt", true},
      {u"COM10", true},
      {u"file.txt:stream", false},
      {u"a<b", false},
      {u"what?", false},
      {u"star*", false},
      {u"pipe|", false},
      {u"quote\"", false},
      {u"tab\there", false},
      {u"trailing.", false},
      {u"...", false},
      {u"bin.\\x.dll", false},
      {u"trailing ", false},
      {u"CON", false},
      {u"nul.txt", false},
      {u"dir\\Aux", false},
      {u"com1.log", false},
      {u"LPT9", false},
      {u"COM\u00B9", false},
      {u"prn .txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPlainWindowsPath(c.relative), c.plain) << os::Utf16ToUtf8(c.relative);
  }
}

}  // namespace
}  // namespace kivrun::zip
