#include "common/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/os/error.h"

namespace kivrun::common {
namespace {

int Sign(std::int32_t v) { return (v > 0) - (v < 0); }

TEST(CompareVersion, DecidesByTheFirstFourNumericParts) {
  struct Case {
    const char16_t* newest;
    const char16_t* installed;
    int sign;
  } cases[] = {
      {u"2.0.0.0", u"1.9.9.9", 1},
      {u"1.0.0.10", u"1.0.0.9", 1},  // numbers, not text
      {u"1.0.0.1", u"1.0.0.2", -1},
      {u"1.0.0.0.5", u"1.0.0.0", 0},  // a fifth part does not count
      {u"", u"1.0.0.0", 0},           // the query failed
      {u"1.0.0.0", u"", 0},           // no FileVersion string
      {u"1.0.0.x", u"1.0.0.0", -1},   // x counts as -1
      {u"1.0.0.1", u"1, 0, 0, 1", 1},  // "1," "0," "0," "1": -1 -1 -1 1
      {u"1.2.3", u"1.2.3", 0},
      {u"1.2.3", u"1.2.3.4", -1},  // a missing part counts as 0
      {u"1.2.3.1", u"1.2.3", 1},
      {u"1..3", u"1.0.3", -1},      // an empty part is not an integer
      {u"1.2.", u"1.2.0", -1},      // nor is an empty last part
      {u" 1.2.3.4", u"1.2.3.4", 0},  // leading blanks are skipped
      {u"1 2 3 4", u"1.2.3.4", 0},  // blanks split like dots
      {u"\"1\".2.3.4", u"1.2.3.4", 0},
      {u"$10.0.0.0", u"16.0.0.0", 0},  // hexadecimal forms
      {u"0x10.x10.0.0", u"16.16.0.0", 0},
      {u"-1.0.0.0", u"0.0.0.0", -1},
      // A difference beyond 32 bits keeps its sign.
      {u"2147483647.0.0.0", u"-2147483648.0.0.0", 1},
      {u"99999999999.0.0.0", u"0.0.0.0", -1},  // out of range: not an integer
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sign(CompareVersion(c.newest, c.installed)), c.sign)
        << os::Utf16ToUtf8(c.newest) << " vs " << os::Utf16ToUtf8(c.installed);
  }
}

TEST(CompareVersion, ReturnsTheDifferenceOfTheFirstUnequalPart) {
  EXPECT_EQ(CompareVersion(u"1.5.0.0", u"1.2.9.9"), 3);
  EXPECT_EQ(CompareVersion(u"1.0.0.1", u"1.0.0.4"), -3);
}

// A version block as a map from sub-block to UTF-16 value, with the system's
// failure codes.
class FakeVersionInfo : public os::VersionInfo {
 public:
  std::uint32_t sizeError = 0;  // nonzero: InfoSize fails with this code
  bool hasTranslation = true;
  std::map<std::u16string, std::u16string> strings;
  std::uint16_t translation[2] = {0x0804, 0x04b0};
  // Bytes before the block's end where the translation's value starts; a
  // damaged resource can leave less room than the 4 bytes it declares.
  std::size_t translationRoom = 64;
  std::u16string storage;

  std::uint32_t InfoSize(const std::u16string&) override {
    if (sizeError) {
      os::SetLastError(sizeError);
      return 0;
    }
    return 64;
  }
  bool Info(const std::u16string&, os::Bytes&) override { return true; }
  bool Query(const os::Bytes& block, const std::u16string& sub, const void*& value, std::uint32_t& length) override {
    if (sub == u"\\VarFileInfo\\Translation\\") {
      if (!hasTranslation) {
        os::SetLastError(1813);
        return false;
      }
      // Inside the block, as the system's values are.
      auto& b = const_cast<os::Bytes&>(block);
      const std::size_t at = b.size() - translationRoom;
      std::memcpy(b.data() + at, translation, std::min<std::size_t>(translationRoom, sizeof translation));
      value = b.data() + at;
      length = 4;
      return true;
    }
    auto it = strings.find(sub);
    if (it == strings.end()) return false;
    // Values point into the block, zero-terminated, as the system's do.
    auto& b = const_cast<os::Bytes&>(block);
    const std::size_t bytes = (it->second.size() + 1) * 2;
    b.assign(bytes, 0);
    std::memcpy(b.data(), it->second.data(), it->second.size() * 2);
    value = b.data();
    length = static_cast<std::uint32_t>(it->second.size() + 1);
    return true;
  }
};

TEST(ReadEXEVersionData, ReadsTheFirstTranslationsStrings) {
  FakeVersionInfo api;
  api.strings[u"\\StringFileInfo\\080404b0\\FileVersion"] = u"2.0.1.7";
  api.strings[u"\\StringFileInfo\\080404b0\\CompanyName"] = u"Quarvo";
  api.strings[u"\\StringFileInfo\\040904b0\\ProductName"] = u"other translation";
  TEXEVersionData data;
  ReadEXEVersionData(api, u"C:\\q\\Quarvo.exe", data);
  EXPECT_EQ(data.FileVersion, u"2.0.1.7");
  EXPECT_EQ(data.CompanyName, u"Quarvo");
  EXPECT_EQ(data.ProductName, u"");
}

TEST(ReadEXEVersionData, RefusesATranslationThatRunsPastTheBlock) {
  for (const std::size_t room : {std::size_t{0}, std::size_t{2}, std::size_t{3}}) {
    FakeVersionInfo api;
    api.translationRoom = room;
    api.strings[u"\\StringFileInfo\\080404b0\\FileVersion"] = u"2.0.1.7";
    TEXEVersionData data;
    try {
      ReadEXEVersionData(api, u"C:\\q\\Quarvo.exe", data);
      ADD_FAILURE() << "no error raised with " << room << " bytes left";
    } catch (const Error& e) {
      EXPECT_EQ(os::Utf16ToUtf8(e.Message()), "A call to an OS function failed");
    }
    EXPECT_EQ(data.FileVersion, u"");
  }
}

TEST(ReadEXEVersionData, RaisesTheSystemErrorWhenThereIsNoResource) {
  struct Case {
    std::uint32_t sizeError;
    bool translation;
    const char* expected;
  } cases[] = {
      {1813, true, "System Error.  Code: 1813."},
      {0, false, "System Error.  Code: 1813."},
  };
  for (const auto& c : cases) {
    FakeVersionInfo api;
    api.sizeError = c.sizeError;
    api.hasTranslation = c.translation;
    TEXEVersionData data;
    try {
      ReadEXEVersionData(api, u"C:\\q\\Quarvo.exe", data);
      ADD_FAILURE() << "no error raised";
    } catch (const Error& e) {
      EXPECT_EQ(os::Utf16ToUtf8(e.Message()).rfind(c.expected, 0), 0u) << os::Utf16ToUtf8(e.Message());
    }
  }
}

}  // namespace
}  // namespace kivrun::common
