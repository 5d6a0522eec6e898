// ReadEXEVersionData against real executables through the system's version API.
#include <gtest/gtest.h>

#include "common/version.h"
#include "platform/os/error.h"

namespace kivrun::common {
namespace {

// The fixture path is built on drive Z: with forward slashes turned to backslashes. For example,
// "quarvo_2_0" gives Z:<fixtures>\quarvo_2_0\Quarvo.exe.
std::u16string Fixture(const char* name) {
  std::u16string path = u"Z:";
  // Each byte is widened unchanged to one UTF-16 unit.
  for (const char* p = KIVRUN_FIXTURES; *p; ++p) path.push_back(*p == '/' ? u'\\' : static_cast<char16_t>(*p));
  return path + u"\\" + os::AsciiToUtf16(name) + u"\\Quarvo.exe";
}

TEST(ReadEXEVersionData, ReadsTheSampleProductsStrings) {
  TEXEVersionData data;
  ReadEXEVersionData(os::SystemPlatform().versions, Fixture("quarvo_2_0"), data);
  EXPECT_EQ(data.FileVersion, u"2.0.0.0");
  EXPECT_EQ(data.CompanyName, u"Quarvo");
  EXPECT_EQ(data.ProductName, u"Quarvo");
  // A string the resource does not define stays empty.
  EXPECT_EQ(data.Comments, u"");
}

TEST(ReadEXEVersionData, AResourceWithoutFileVersionLeavesItEmpty) {
  TEXEVersionData data;
  ReadEXEVersionData(os::SystemPlatform().versions, Fixture("quarvo_nofileversion"), data);
  EXPECT_EQ(data.FileVersion, u"");
  EXPECT_EQ(data.ProductVersion, u"1.0.0.0");
}

TEST(ReadEXEVersionData, FailsWithTheSystemErrorWithoutAResourceOrAFile) {
  // One path has a file without a version resource and the other has no file at all. Both must
  // raise a system error.
  for (const std::u16string& path : {Fixture("quarvo_noversion"), Fixture("missing")}) {
    TEXEVersionData data;
    try {
      ReadEXEVersionData(os::SystemPlatform().versions, path, data);
      ADD_FAILURE() << "no error for " << os::Utf16ToUtf8(path);
    } catch (const Error& e) {
      const std::string message = os::Utf16ToUtf8(e.Message());
      // rfind with position 0 works as a starts-with test, because the code number is not fixed by
      // the test.
      EXPECT_EQ(message.rfind("System Error.  Code: ", 0), 0u) << message;
    }
  }
}

}  // namespace
}  // namespace kivrun::common
