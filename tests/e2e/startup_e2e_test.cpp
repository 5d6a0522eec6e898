// The start-up road of the real Kivrun.exe: its own name, the product's command
// line and the two TLS library files, and the libraries a standard user may
// plant beside it, which must never run inside it.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <vector>

#include "e2e_support.h"

namespace kivrun::e2e {
namespace {

const std::wstring kKivrun = HostPath(KIVRUN_E2E_KIVRUN);
const std::wstring kQuarvo = HostPath(KIVRUN_E2E_QUARVO_1_0);
const std::wstring kMarker = HostPath(KIVRUN_E2E_MARKER);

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
  // Each case in a folder of its own, all at once: they share nothing.
  std::vector<std::wstring> folders;
  std::vector<std::unique_ptr<Running>> runs;
  for (const Case& c : cases) {
    folders.push_back(Install(c.folderName));
    runs.push_back(std::make_unique<Running>(folders.back(), L"Kivrun.exe", c.args));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(runs[i]->Wait(), 0) << Narrow(cases[i].folderName);
    const auto starts = WaitForStarts(folders[i], 1);
    ASSERT_EQ(starts.size(), 1u) << Narrow(cases[i].folderName);
    EXPECT_EQ(Narrow(starts[0]), Narrow(Product(folders[i]) + cases[i].tail));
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

TEST(Startup, AnotherNameBesideAnIdenticalKivrunStartsThatOne) {
  const std::wstring folder = Install(L"taken by a copy", L"Kivrun (1).exe");
  ASSERT_TRUE(CopyInto(kKivrun, folder, L"Kivrun.exe"));
  EXPECT_EQ(RunAndWait(folder, L"Kivrun (1).exe", L"/a"), 0);
  // The copy started without arguments, and started the product.
  const auto starts = WaitForStarts(folder, 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(Narrow(starts[0]), Narrow(Product(folder) + L" -show -oemid:106 "));
  EXPECT_TRUE(Exists(folder + L"Kivrun (1).exe"));
}

bool HaveDisplay() { return GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0; }

TEST(Startup, AnotherNameBesideAForeignKivrunStartsNothingAndSaysSo) {
  if (!HaveDisplay()) GTEST_SKIP() << "the message box needs an X display (scripts/test.sh starts Xvfb)";
  // The sample product stands in for a foreign Kivrun.exe: had it been
  // started, its record would show it.
  const std::wstring folder = Install(L"taken", L"copy.exe");
  ASSERT_TRUE(CopyInto(kQuarvo, folder, L"Kivrun.exe"));
  Running kivrun(folder, L"copy.exe", L"/a");
  ASSERT_TRUE(kivrun.Started());
  const std::wstring text = TakeMessageBox(kivrun.Id());
  EXPECT_EQ(Narrow(text),
            Narrow(L"\"" + folder + L"Kivrun.exe\" is not a copy of this program, so it was not started."));
  EXPECT_EQ(kivrun.Wait(), 0);
  ASSERT_TRUE(WaitUntilNoneRuns(folder));
  EXPECT_FALSE(Exists(folder + L"Quarvo.starts.txt"));
  EXPECT_TRUE(ReadAll(folder + L"Kivrun.exe") == ReadAll(kQuarvo));
  EXPECT_TRUE(Exists(folder + L"copy.exe"));
  EXPECT_FALSE(Exists(folder + L"libeay32.dll"));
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

// --- planted libraries ---------------------------------------------------------

// Wine prefers its built-in DLLs; ctest runs these tests with WINEDLLOVERRIDES
// that make it take a DLL found on disk first, as Windows does for every DLL
// that is not a KnownDLL. Wine reads it from the environment it started with.
void ExpectNativeDllsFirst() {
  wchar_t value[512] = {};
  GetEnvironmentVariableW(L"WINEDLLOVERRIDES", value, 512);
  const std::wstring overrides = value;
  ASSERT_NE(overrides.find(L"version,crypt32,libeay32,ssleay32=n,b"), std::wstring::npos)
      << "run through ctest, which sets WINEDLLOVERRIDES for this test";
}

// The marker writes <its path>.loaded when any process loads it.
bool Loaded(const std::wstring& folder, const wchar_t* name) { return Exists(folder + name + L".loaded"); }

TEST(Startup, SystemLibrariesBesideItAreNeverUsed) {
  ExpectNativeDllsFirst();
  const std::wstring folder = Install(L"planted");
  ASSERT_TRUE(CopyInto(kMarker, folder, L"version.dll"));
  ASSERT_TRUE(CopyInto(kMarker, folder, L"crypt32.dll"));
  // The roots are read and the chain is checked for the query, the service
  // offers no release, the product's version is read, and the product starts.
  // Any call into the marker, which exports none of what these names promise,
  // ends the process.
  EXPECT_EQ(RunAndWait(folder, L"Kivrun.exe", L""), 0);
  EXPECT_EQ(WaitForStarts(folder, 1).size(), 1u);
  EXPECT_FALSE(Loaded(folder, L"crypt32.dll"));
  // Wine's own user32 imports version.dll by name, so under Wine the planted
  // one is loaded whatever the program does (Windows' user32, a KnownDLL,
  // does not); that the program never imports it is what check-imports.sh
  // shows, and the run above that it never calls it.
}

TEST(Startup, ATlsLibraryHeldOpenForReadingIsNeverLoaded) {
  ExpectNativeDllsFirst();
  // Another process reads the planted file and lets others read it too: the
  // program cannot write it, and the loader could still load it.
  const std::wstring folder = Install(L"held for reading");
  const std::wstring lib = folder + L"libeay32.dll";
  ASSERT_TRUE(CopyInto(kMarker, folder, L"libeay32.dll"));
  HANDLE held = CreateFileW(lib.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(RunAndWait(folder, L"Kivrun.exe", L""), 0);
  CloseHandle(held);
  EXPECT_FALSE(Loaded(folder, L"libeay32.dll"));
  EXPECT_TRUE(ReadAll(lib) == ReadAll(kMarker));
  EXPECT_EQ(WaitForStarts(folder, 1).size(), 1u);
}

}  // namespace
}  // namespace kivrun::e2e
