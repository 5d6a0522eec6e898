#include "app/form2.h"

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "platform/os/error.h"

namespace kivrun::app {
namespace {

using testing::FakeApplication;
using testing::FakePlatform;

const std::u16string kBase = u"C:\\Program Files\\Quarvo\\";

struct Started {
  FakePlatform os;
  FakeApplication application;
  TForm2 form{os.platform, application};

  explicit Started(const std::u16string& args, const std::u16string& base = kBase,
                   const std::u16string& self = u"Kivrun.exe") {
    os.process.moduleFileName = base + self;
    os.process.commandLine = u"\"" + base + self + u"\"" + (args.empty() ? u"" : u" " + args);
    form.FormCreate(nullptr);
    form.FormShow(nullptr);
  }
};

TEST(FormShow, BuildsTheLaunchCommand) {
  struct Case {
    const char16_t* args;
    const char16_t* base;
    const char16_t* launch;
  } cases[] = {
      {u"", u"C:\\Q\\", u"\"C:\\Q\\Quarvo.exe\" -show -oemid:106 "},
      {u"/onbg", u"C:\\Q\\", u"\"C:\\Q\\Quarvo.exe\"  -oemid:106 /onbg"},
      {u"/mode:onbg", u"C:\\Q\\", u"\"C:\\Q\\Quarvo.exe\"  -oemid:106 /mode:\"onbg\""},
      {u"/ONBG", u"C:\\Q\\", u"\"C:\\Q\\Quarvo.exe\" -show -oemid:106 /ONBG"},
      {u"-x:1 y", u"C:\\Q\\", u"\"C:\\Q\\Quarvo.exe\" -show -oemid:106 /x:\"1\" /y"},
      // Only the switch goes, never part of the folder's name.
      {u"/onbg", u"C:\\a -show b\\", u"\"C:\\a -show b\\Quarvo.exe\"  -oemid:106 /onbg"},
  };
  for (const auto& c : cases) {
    Started s(c.args, c.base);
    EXPECT_EQ(os::Utf16ToUtf8(s.form.launchCmd), os::Utf16ToUtf8(c.launch)) << os::Utf16ToUtf8(c.args);
  }
}

TEST(FormShow, WritesBothLibrariesThenStartsTheProductAndCloses) {
  Started s(u"/onbg");
  EXPECT_EQ(s.os.files.files[kBase + u"libeay32.dll"], (os::Bytes{'M', 'Z', 1}));
  EXPECT_EQ(s.os.files.files[kBase + u"ssleay32.dll"], (os::Bytes{'M', 'Z', 2}));
  ASSERT_EQ(s.os.process.started.size(), 1u);
  EXPECT_EQ(s.os.process.started[0], s.form.launchCmd);
  EXPECT_EQ(s.form.paramText, u"/onbg");
  EXPECT_EQ(s.application.closed, 1);
  EXPECT_EQ(s.application.terminated, 1);
}

TEST(FormShow, PassesOverALibraryFileThatCannotBeWritten) {
  FakePlatform os;
  os.files.locked.insert(kBase + u"libeay32.dll");
  os.files.files[kBase + u"libeay32.dll"] = {'o', 'l', 'd'};
  os.process.moduleFileName = kBase + u"Kivrun.exe";
  FakeApplication application;
  TForm2 form(os.platform, application);
  form.FormShow(nullptr);
  EXPECT_EQ(os.files.files[kBase + u"libeay32.dll"], (os::Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(os.files.files[kBase + u"ssleay32.dll"], (os::Bytes{'M', 'Z', 2}));
  EXPECT_EQ(os.process.started.size(), 1u);
}

TEST(FormShow, AMissingLibraryResourceReachesTheCaller) {
  FakePlatform os;
  os.resources.byName.erase(u"CONFIG/SSLEAY32");
  FakeApplication application;
  TForm2 form(os.platform, application);
  EXPECT_THROW(form.FormShow(nullptr), Error);
  EXPECT_TRUE(os.process.started.empty());
  EXPECT_EQ(application.closed, 0);
}

TEST(FormShow, ProperNameIgnoresTheCaseOfAsciiLetters) {
  for (const char16_t* self : {u"KIVRUN.EXE", u"kivrun.exe", u"Kivrun.exe"}) {
    Started s(u"", kBase, self);
    EXPECT_EQ(s.os.process.started.size(), 1u);
    EXPECT_NE(s.os.process.started[0].find(u"Quarvo.exe"), std::u16string::npos);
  }
}

TEST(FormShow, AnotherNameRenamesItselfAndRestartsWithoutArguments) {
  FakePlatform os;
  os.process.moduleFileName = kBase + u"Kivrun (1).exe";
  os.process.commandLine = u"\"" + kBase + u"Kivrun (1).exe\" /onbg";
  os.files.files[kBase + u"Kivrun (1).exe"] = {'e', 'x', 'e'};
  FakeApplication application;
  TForm2 form(os.platform, application);
  form.FormShow(nullptr);
  EXPECT_EQ(os.files.files.count(kBase + u"Kivrun (1).exe"), 0u);
  EXPECT_EQ(os.files.files[kBase + u"Kivrun.exe"], (os::Bytes{'e', 'x', 'e'}));
  ASSERT_EQ(os.process.started.size(), 1u);
  EXPECT_EQ(os.process.started[0], u"\"" + kBase + u"Kivrun.exe\"");
  EXPECT_EQ(os.files.files.count(kBase + u"libeay32.dll"), 0u);
  EXPECT_EQ(application.closed, 1);
  EXPECT_EQ(application.terminated, 1);
}

TEST(FormShow, AnotherNameBesideAnExistingKivrunStartsThatOne) {
  FakePlatform os;
  os.process.moduleFileName = kBase + u"copy.exe";
  os.files.files[kBase + u"copy.exe"] = {'n', 'e', 'w'};
  os.files.files[kBase + u"Kivrun.exe"] = {'o', 'l', 'd'};
  FakeApplication application;
  TForm2 form(os.platform, application);
  form.FormShow(nullptr);
  EXPECT_EQ(os.files.files[kBase + u"copy.exe"], (os::Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(os.files.files[kBase + u"Kivrun.exe"], (os::Bytes{'o', 'l', 'd'}));
  ASSERT_EQ(os.process.started.size(), 1u);
  EXPECT_EQ(os.process.started[0], u"\"" + kBase + u"Kivrun.exe\"");
}

}  // namespace
}  // namespace kivrun::app
