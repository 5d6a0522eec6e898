// The start-up road of the real Kivrun.exe: its own name, the product's command
// line and the two TLS library files.
#include <gtest/gtest.h>

#include <thread>

#include "e2e_support.h"

namespace kivrun::e2e {
namespace {

const std::wstring kKivrun = HostPath(KIVRUN_E2E_KIVRUN);
const std::wstring kQuarvo = HostPath(KIVRUN_E2E_QUARVO_1_0);

// A product folder holding the sample product and the updater under `self`.
std::wstring Install(const std::wstring& name, const std::wstring& self = L"Kivrun.exe") {
  const std::wstring folder = MakeProductFolder(name);
  EXPECT_TRUE(CopyInto(kKivrun, folder, self));
  EXPECT_TRUE(CopyInto(kQuarvo, folder, L"Quarvo.exe"));
  return folder;
}

std::wstring Product(const std::wstring& folder) { return L"\"" + folder + L"Quarvo.exe\""; }

TEST(Startup, StartsTheProductWithThePassThroughArguments) {
  struct Case {
    const wchar_t* folderName;
    const wchar_t* args;
    const wchar_t* tail;  // what follows the quoted product path
  } cases[] = {
      {L"plain", L"", L" -show -oemid:106 "},
      {L"bg", L"/onbg", L"  -oemid:106 /onbg"},
      {L"upper", L"/ONBG", L" -show -oemid:106 /ONBG"},
      {L"a -show b", L"/onbg", L"  -oemid:106 /onbg"},
      {L"args", L"-mode:fast \"/path:C:\\Program Files\\A\" x", L" -show -oemid:106 /mode:\"fast\" /path:\"C:\\Program Files\\A\" /x"},
      // Characters outside the ANSI code page must survive the start.
      {L"\u4ea7\u54c1 \u03a9\u03c8 \u30c6\u30b9\u30c8", L"", L" -show -oemid:106 "},
  };
  for (const Case& c : cases) {
    const std::wstring folder = Install(c.folderName);
    EXPECT_EQ(RunAndWait(folder, L"Kivrun.exe", c.args), 0);
    const auto starts = WaitForStarts(folder, 1);
    ASSERT_EQ(starts.size(), 1u) << Narrow(c.folderName);
    EXPECT_EQ(Narrow(starts[0]), Narrow(Product(folder) + c.tail));
  }
}

TEST(Startup, ProperNameIgnoresTheCaseOfAsciiLetters) {
  for (const wchar_t* self : {L"KIVRUN.EXE", L"kivrun.exe"}) {
    const std::wstring folder = Install(L"case", self);
    EXPECT_EQ(RunAndWait(folder, self, L"/x"), 0);
    const auto starts = WaitForStarts(folder, 1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(Narrow(starts[0]), Narrow(Product(folder) + L" -show -oemid:106 /x"));
    EXPECT_TRUE(Exists(folder + self));
  }
}

TEST(Startup, AnotherNameTakesTheProperNameAndRestartsWithoutArguments) {
  const std::wstring folder = Install(L"renamed", L"Kivrun (1).exe");
  EXPECT_EQ(RunAndWait(folder, L"Kivrun (1).exe", L"/onbg"), 0);
  // The restarted copy sees no arguments, so the product gets the show switch.
  const auto starts = WaitForStarts(folder, 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(Narrow(starts[0]), Narrow(Product(folder) + L" -show -oemid:106 "));
  EXPECT_FALSE(Exists(folder + L"Kivrun (1).exe"));
  EXPECT_TRUE(Exists(folder + L"Kivrun.exe"));
}

TEST(Startup, AnotherNameBesideAnExistingKivrunStartsThatOne) {
  // The sample product stands in for the Kivrun.exe already there, so its
  // record shows which file was started and with what.
  const std::wstring folder = Install(L"taken", L"copy.exe");
  ASSERT_TRUE(CopyInto(kQuarvo, folder, L"Kivrun.exe"));
  EXPECT_EQ(RunAndWait(folder, L"copy.exe", L"/a"), 0);
  const auto starts = WaitForStarts(folder, 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(Narrow(starts[0]), Narrow(L"\"" + folder + L"Kivrun.exe\""));
  EXPECT_TRUE(Exists(folder + L"copy.exe"));
  EXPECT_FALSE(Exists(folder + L"libeay32.dll"));
  EXPECT_FALSE(Exists(folder + L"ssleay32.dll"));
}

TEST(Startup, WritesTheTlsLibrariesBesideItself) {
  const std::wstring folder = Install(L"libs");
  // Older copies are replaced whole.
  HANDLE h = CreateFileW((folder + L"ssleay32.dll").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n = 0;
  WriteFile(h, "stale contents that are longer than nothing", 44, &n, nullptr);
  CloseHandle(h);
  EXPECT_EQ(RunAndWait(folder, L"Kivrun.exe", L""), 0);
  EXPECT_EQ(ReadAll(folder + L"libeay32.dll"), ReadAll(HostPath(KIVRUN_E2E_LIBEAY32)));
  EXPECT_EQ(ReadAll(folder + L"ssleay32.dll"), ReadAll(HostPath(KIVRUN_E2E_SSLEAY32)));
  EXPECT_GT(ReadAll(folder + L"libeay32.dll").size(), 100000u);
}

TEST(Startup, ALibraryHeldOpenKeepsItsContentsAndStartUpGoesOn) {
  const std::wstring folder = Install(L"held");
  const std::wstring lib = folder + L"libeay32.dll";
  HANDLE h = CreateFileW(lib.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  WriteFile(h, "held", 4, &n, nullptr);
  EXPECT_EQ(RunAndWait(folder, L"Kivrun.exe", L""), 0);
  CloseHandle(h);
  EXPECT_EQ(ReadAll(lib), "held");
  EXPECT_EQ(ReadAll(folder + L"ssleay32.dll"), ReadAll(HostPath(KIVRUN_E2E_SSLEAY32)));
  EXPECT_EQ(WaitForStarts(folder, 1).size(), 1u);
}

}  // namespace
}  // namespace kivrun::e2e
