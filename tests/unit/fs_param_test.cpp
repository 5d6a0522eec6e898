#include "params/fs_param.h"

#include <gtest/gtest.h>

#include "platform/os/text.h"

namespace kivrun::params {
namespace {

struct Case {
  const char16_t* commandLine;  // after the program's own name
  const char16_t* text;         // what GetParamText renders
};

// Each line is what the product passes; the program name comes first, as the
// system gives it.
const Case kCases[] = {
    {u"", u""},
    {u"-show /x x --x", u"/show /x /x /-x"},
    {u"-mode:fast", u"/mode:\"fast\""},
    {u"/path:\"C:\\Program Files\\A\"", u"/path:\"C:\\Program Files\\A\""},
    {u"/time:12:30", u"/time:\"12:30\""},
    {u"/a:\"   \"", u"/a"},
    {u":x - /", u""},
    {u"a=b:c", u"/a:\"b=c\""},
    {u"a=b", u"/a:\"b=\""},
    {u"\"a b:c\"", u"/a b:\"c\""},
    {u"\"- x\"", u"/ x"},
    {u"/x /x", u"/x /x"},
    {u"/onbg", u"/onbg"},
    // A pair of quotes before an argument is a separator; inside one it is an
    // empty quoted stretch.
    {u"\"\"/a x\"\"y", u"/a /xy"},
    // Tabs and other control characters separate too; backslashes are plain.
    {u"\t/a\x01/b\\\"c d\"", u"/a /b\\c d"},
    // A lone quote at the end adds nothing.
    {u"/a \"", u"/a"},
    // A quote that never closes runs to the end of the line.
    {u"/a:\"x y", u"/a:\"x y\""},
    // Name and value are trimmed of characters 0-32; only one leading - or / goes.
    {u"\"  -/n  :  v  \"", u"//n:\"v\""},
};

TEST(TFsParam, RendersArgumentsAsTheProductExpects) {
  for (const Case& c : kCases) {
    const std::u16string line = std::u16string(u"\"C:\\Program Files\\Quarvo\\Kivrun.exe\" ") + c.commandLine;
    TFsParamManager manager(line);
    EXPECT_EQ(os::Utf16ToUtf8(manager.GetParamText()), os::Utf16ToUtf8(c.text))
        << "command line: " << os::Utf16ToUtf8(line);
  }
}

TEST(TFsParam, StoresLinesOfNameAndValue) {
  TFsParamManager manager(u"k.exe a=b:c -x:1 /x:1 /empty");
  const std::vector<std::u16string> expected{u"a=b=c", u"x=1", u"x=1", u"empty="};
  EXPECT_EQ(manager.Lines(), expected);
}

TEST(TFsParam, CutsValuesAt260UnitsBeforeTrimming) {
  const std::u16string value = std::u16string(258, u'v') + u"  tail";
  TFsParamManager manager(u"k.exe /n:\"" + value + u"\"");
  ASSERT_EQ(manager.Lines().size(), 1u);
  // 258 'v' and two spaces fill the 260 units; trimming removes the spaces.
  EXPECT_EQ(manager.Lines()[0], u"n=" + std::u16string(258, u'v'));
}

TEST(SplitCommandLine, FollowsTheProgramsOwnRuleNotTheCRuntimes) {
  // The C runtime would read \" as a literal quote and "" inside quotes as one.
  const auto args = SplitCommandLine(u"p.exe \"a\\\" b c\"\"d");
  const std::vector<std::u16string> expected{u"p.exe", u"a\\", u"b", u"cd"};
  EXPECT_EQ(args, expected);
}

}  // namespace
}  // namespace kivrun::params
