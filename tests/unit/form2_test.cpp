// TForm2 on the host: start-up, the version query, the download and its
// package checks, the countdown and the action button, against fakes of the
// operating system, the network and the window, with the real scheduler.
#include "app/form2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "fake_platform.h"
#include "form_fakes.h"
#include "platform/net/crypto.h"
#include "platform/os/error.h"

namespace kivrun::app {
namespace {

using testing::FakeApplication;
using testing::FakeNetwork;
using testing::FakePlatform;
using testing::FormWindow;

// Install folder for every Harness: the module name, the product's executable, the libraries, the
// journal and the package paths are all built by appending to it, so the expected paths in the
// assertions must use the same prefix.
const std::u16string kBase = u"C:\\Program Files\\Quarvo\\";
// The exact address the form is expected to request for the version query, built from the
// settings' host; tests compare both the recorded URLs and the logged "Url:" line with it,
// character for character.
const std::u16string kUrl = u"https://update.example:1011/v1/oem/clientVersion?oemId=106";
// Real-time bound for every RunUntil: a condition that never comes true makes RunUntil return
// false after this long, so the ASSERT fails instead of the test hanging.
constexpr auto kWait = std::chrono::seconds(10);

// Expected texts are written as UTF-8 literals, so the form's UTF-16 values are converted before
// comparing, which also gives readable gtest failure messages.
std::string Utf8(const std::u16string& s) { return os::Utf16ToUtf8(s); }

// Converts a whole recorded history, such as every status text, so one EXPECT_EQ can check both
// its order and its length.
std::vector<std::string> Utf8All(const std::vector<std::u16string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(Utf8(s));
  return out;
}

// Members are destroyed bottom-up: the scheduler shuts down (and waits for its
// jobs) before the form and everything the jobs use go away.
struct Harness {
  // Preloaded by each test with files, links, locks, version strings and process details, and read
  // back afterwards for started processes, pauses and debug lines.
  FakePlatform os;
  FakeApplication application;
  FakeNetwork network;
  // Records every status text in hints and every progress value set, and holds the button captions
  // that cancelButtonClick dispatches on.
  FormWindow ui;
  // Only the host is set, and it is what the query URL is built from; tests that need a build key
  // or unverified packages change these fields before their first Form() call, because the form is
  // constructed from them then.
  FormSettings settings{u"update.example", "", false, {}, {}};
  // Built lazily so that a test can finish arranging the platform and network before the
  // constructor sees them.
  std::unique_ptr<TForm2> form;
  // Delayed steps fall due when a test moves this clock.
  jobs::ManualClock clock;
  // Runs the jobs the form posts; its delayed steps wait on clock, so they fall due only when a
  // test calls Advance.
  jobs::Workers workers{clock};

  // By default the updater runs under its proper name from kBase, and its command line is just its
  // quoted path, so the self-name guard in FormShow passes; tests of the rename and rollback roads
  // overwrite both values.
  Harness() {
    os.process.moduleFileName = kBase + u"Kivrun.exe";
    os.process.commandLine = u"\"" + kBase + u"Kivrun.exe\"";
  }
  // The first call builds the form with references to every member, and later calls return the
  // same object; tests that use h.form-> directly depend on an earlier Form() call having run.
  TForm2& Form() {
    // All six references must outlive the form, which the member order guarantees.
    if (!form) form = std::make_unique<TForm2>(os.platform, application, network, workers, ui.window, settings);
    return *form;
  }
  // Drives the workers until done returns true or kWait passes; the result says which.
  bool RunUntil(const std::function<bool()>& done) { return workers.RunUntil(done, kWait); }
  // Whether the status line has shown text at some time: a later step may
  // already have replaced it.
  bool Shown(std::u16string_view text) const {
    // hints holds every text the status line was given, in order, never just the current one.
    return std::find(ui.hints.begin(), ui.hints.end(), text) != ui.hints.end();
  }
  // The platform's debug output, in the order it was written, converted for comparison with UTF-8
  // literals.
  std::vector<std::string> Debug() const {
    std::vector<std::string> lines;
    for (const auto& l : os.debug.lines) lines.push_back(Utf8(l));
    return lines;
  }
};

// --- start-up -------------------------------------------------------------------

TEST(FormShow, BuildsTheLaunchCommand) {
  // One launch case: arguments given after a program token, the install folder, and the whole
  // expected command. For example, "/onbg" removes "-show" and leaves its surrounding spaces,
  // hence the double space, while "/ONBG" keeps "-show", so the match is case-sensitive; "-x:1 y"
  // becomes /x:"1" /y.
  struct Case {
    // The text placed after "k.exe " on the command line; only these arguments reappear in the
    // launch command.
    const char16_t* args;
    // The folder of the running module; the launch command quotes the product's path inside it,
    // spaces and all.
    const char16_t* base;
    // The expected value of launchCmd, compared whole, including its trailing space when there are
    // no arguments.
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
  // A fresh Harness per case, so no files, scripts or records carry over between cases.
  for (const auto& c : cases) {
    Harness h;
    // The module keeps its proper file name, so only the folder changes and the self-name guard
    // does not rename or restart.
    h.os.process.moduleFileName = std::u16string(c.base) + u"Kivrun.exe";
    h.os.process.commandLine = u"k.exe " + std::u16string(c.args);
    h.os.files.files[std::u16string(c.base) + u"Quarvo.exe"] = {'M', 'Z'};
    h.os.versions.fileVersions[std::u16string(c.base) + u"Quarvo.exe"] = u"1.0.0.0";
    // A reply with a non-zero Code yields no version, which NeedUpdate treats as nothing to
    // install while the product is present.
    h.network.scripts.push_back(FakeNetwork::Reply(R"({"Code":1})"));
    h.Form().FormShow(nullptr);
    // The arguments are printed on failure, so the failing case can be identified.
    EXPECT_EQ(Utf8(h.form->launchCmd), Utf8(c.launch)) << Utf8(c.args);
    // Exactly one process start, and it is the very command the form built.
    ASSERT_EQ(h.os.process.started.size(), 1u);
    EXPECT_EQ(h.os.process.started[0], h.form->launchCmd);
    // Closing and termination happen once each after the launch.
    EXPECT_EQ(h.application.closed, 1);
    EXPECT_EQ(h.application.terminated, 1);
  }
}

// The two TLS libraries are written beside the updater from its resources and handed to the
// network only when both writes are the program's own and stay held; otherwise the query runs
// without them and every attempt fails like a failed load.
TEST(FormShow, UsesTheTlsLibrariesOnlyWhenBothAreItsOwnAndHeld) {
  const std::u16string libeay = kBase + u"libeay32.dll", ssleay = kBase + u"ssleay32.dll";
  // The message each of the three query attempts logs when no library was handed over.
  const std::string loadError = "[Quarvo] GetLastestVersion()Error:Could not load SSL library.";
  struct Case {
    const char* name;
    const std::u16string* locked;    // held by another process, with older contents
    const std::u16string* replaced;  // changed by another process after the write
    const std::u16string* link;      // a link to a system file, planted in its place
  } cases[] = {
      {"both written", nullptr, nullptr, nullptr},
      {"libeay32 held", &libeay, nullptr, nullptr},
      {"ssleay32 changed before the hold", nullptr, &ssleay, nullptr},
      // Written as a file of its own: the link goes, its target is never written.
      {"libeay32 is a link", nullptr, nullptr, &libeay},
  };
  // Target of the planted link; its bytes must survive unchanged.
  const std::u16string systemFile = u"C:\\Windows\\System32\\system.dll";
  for (const auto& c : cases) {
    Harness h;
    h.os.files.files[kBase + u"Quarvo.exe"] = {'M', 'Z'};
    h.os.versions.fileVersions[kBase + u"Quarvo.exe"] = u"1.0.0.0";
    // A file held by another process with older contents: the write cannot replace it, so it keeps
    // "old" and the libraries are not used.
    if (c.locked) {
      h.os.files.locked.insert(*c.locked);
      h.os.files.files[*c.locked] = {'o', 'l', 'd'};
    }
    // The file layer swaps in other bytes after the form's write and before it opens the file to
    // hold it, so the held contents differ from the resource.
    if (c.replaced) h.os.files.replacedBeforeOpen[*c.replaced] = {'M', 'Z', 9};
    // A link at the library's path pointing at a system file: the write removes the link and
    // writes its own file, so this case still counts as ours.
    if (c.link) {
      h.os.files.files[systemFile] = {'s', 'y', 's'};
      h.os.files.links[*c.link] = systemFile;
    }
    // The same version as the installed product, so the only effect of the query is the log line
    // and the launch.
    h.network.scripts.push_back(FakeNetwork::Reply(R"({"Code":0,"Data":{"LatestVersion":"1.0.0.0"}})"));
    h.Form().FormShow(nullptr);

    // The link case is absent from this expression because, per the case comment, the link is
    // replaced by a file of the program's own.
    const bool ours = !c.locked && !c.replaced;
    // librariesReady and the two library paths are what the network receives only in the accepted
    // cases.
    EXPECT_EQ(h.network.librariesReady, ours) << c.name;
    EXPECT_EQ(h.network.libraries.size(), ours ? 2u : 0u) << c.name;
    if (ours) {
      EXPECT_EQ(h.Debug().back(), "[Quarvo] GetLastestVersion OK:") << c.name;
    } else {
      // Nothing is loaded: every attempt fails as a failed load does.
      EXPECT_EQ(h.Debug(), (std::vector<std::string>{"[Quarvo] GetLastestVersion Url:" + Utf8(kUrl), loadError,
                                                     loadError, loadError}))
          << c.name;
      // One 2000 ms pause after each failed attempt, the last one included, so three failures give
      // three pauses.
      EXPECT_EQ(h.os.process.sleeps, (std::vector<std::uint32_t>{2000, 2000, 2000})) << c.name;
    }
    // The held file still has its original bytes: a failed write never reaches it.
    if (c.locked) {
      EXPECT_EQ(h.os.files.files[*c.locked], (os::Bytes{'o', 'l', 'd'})) << c.name;
    }
    // The system file keeps its bytes and the link no longer exists.
    if (c.link) {
      EXPECT_EQ(h.os.files.files[systemFile], (os::Bytes{'s', 'y', 's'})) << c.name;
      EXPECT_EQ(h.os.files.links.count(*c.link), 0u) << c.name;
    }
    // No update either way: the product starts.
    EXPECT_EQ(h.os.process.started, std::vector<std::u16string>{h.form->launchCmd}) << c.name;
  }
}

// The library resources are read before anything else observable: when one is missing, the error
// propagates out of FormShow with no process started, no close and no request made.
TEST(FormShow, AMissingLibraryResourceReachesTheCaller) {
  Harness h;
  // Removing a single resource name is enough to make FormShow throw.
  h.os.resources.byName.erase(u"CONFIG/SSLEAY32");
  EXPECT_THROW(h.Form().FormShow(nullptr), Error);
  EXPECT_TRUE(h.os.process.started.empty());
  EXPECT_EQ(h.application.closed, 0);
  EXPECT_TRUE(h.network.urls.empty());
}

// A product file with no entry in fileVersions makes FormShow throw before any launch; an entry
// holding an empty string is a different case, which NeedUpdate answers with false.
TEST(FormShow, AnInstalledProductWithoutVersionResourceReachesTheCaller) {
  Harness h;
  h.os.files.files[kBase + u"Quarvo.exe"] = {'M', 'Z'};
  // The reply offers a newer version, yet the missing version resource aborts the run before it
  // matters.
  h.network.scripts.push_back(FakeNetwork::Reply(R"({"Code":0,"Data":{"LatestVersion":"9.0.0.0"}})"));
  EXPECT_THROW(h.Form().FormShow(nullptr), Error);
  EXPECT_TRUE(h.os.process.started.empty());
}

// An installation killed after it had put a new Kivrun.exe in place and moved
// Quarvo.exe aside: it is rolled back before anything else, the self-name
// guard included, which then finds the restored Kivrun.exe.
TEST(FormShow, RollsBackAnInterruptedInstallationFirst) {
  // Running under a borrowed name, so the rollback must finish before the self-name guard looks
  // for a Kivrun.exe.
  Harness h;
  h.os.process.moduleFileName = kBase + u"Kivrun (1).exe";
  h.os.process.commandLine = u"\"" + kBase + u"Kivrun (1).exe\"";
  // The running program's own bytes, also kept in the .sutmp copy, so after rollback the guard
  // finds an identical copy to start.
  const os::Bytes self = {'e', 'x', 'e'};
  h.os.files.files[kBase + u"Kivrun (1).exe"] = self;
  // The new executable the interrupted installation had already put in place; rollback must
  // replace it.
  h.os.files.files[kBase + u"Kivrun.exe"] = {'n', 'e', 'w'};
  // The .sutmp files are the moved-aside originals that rollback restores under their proper
  // names.
  h.os.files.files[kBase + u"Kivrun.exe.sutmp"] = self;
  h.os.files.files[kBase + u"Quarvo.exe.sutmp"] = {'M', 'Z', 1};
  // The staged installation folder and its content are removed by the rollback.
  h.os.files.folders.insert(kBase + u"install");
  h.os.files.files[kBase + u"install\\Quarvo.exe"] = {'M', 'Z', 2};
  // The journal records the Moving phase and both file names; rolling back the two entries
  // produces the single debug line "RolledBack:2" checked below.
  h.os.files.files[kBase + u"QVOInstall.journal"] =
      fileops::EncodeJournal({fileops::JournalPhase::Moving, {{}, {{u"Kivrun.exe", true}, {u"Quarvo.exe", true}}}});
  h.Form().FormShow(nullptr);
  // Kivrun.exe again holds the running program's bytes, and Quarvo.exe its moved-aside contents
  // with the trailing 1 rather than the staged 2.
  EXPECT_EQ(h.os.files.files[kBase + u"Kivrun.exe"], self);
  EXPECT_EQ(h.os.files.files[kBase + u"Quarvo.exe"], (os::Bytes{'M', 'Z', 1}));
  for (const char16_t* gone :
       {u"Kivrun.exe.sutmp", u"Quarvo.exe.sutmp", u"install\\Quarvo.exe", u"QVOInstall.journal"}) {
    EXPECT_EQ(h.os.files.files.count(kBase + gone), 0u) << Utf8(gone);
  }
  // Nothing else is logged, because the guard's restart ends the run before the version query.
  EXPECT_EQ(h.Debug(), std::vector<std::string>{"[Quarvo] InstallJournal RolledBack:2"});
  ASSERT_EQ(h.os.process.started.size(), 1u);
  // The restart uses the proper name with no arguments, and no request was made.
  EXPECT_EQ(h.os.process.started[0], u"\"" + kBase + u"Kivrun.exe\"");
  EXPECT_TRUE(h.network.urls.empty());
}

// When the proper name is free, the copy moves itself there, starts that path without its
// arguments, and closes before writing libraries or querying.
TEST(FormShow, AnotherNameRenamesItselfAndRestartsWithoutArguments) {
  Harness h;
  h.os.process.moduleFileName = kBase + u"Kivrun (1).exe";
  h.os.process.commandLine = u"\"" + kBase + u"Kivrun (1).exe\" /onbg";
  h.os.files.files[kBase + u"Kivrun (1).exe"] = {'e', 'x', 'e'};
  h.Form().FormShow(nullptr);
  // The file is moved, not copied: the borrowed name no longer exists.
  EXPECT_EQ(h.os.files.files.count(kBase + u"Kivrun (1).exe"), 0u);
  EXPECT_EQ(h.os.files.files[kBase + u"Kivrun.exe"], (os::Bytes{'e', 'x', 'e'}));
  ASSERT_EQ(h.os.process.started.size(), 1u);
  // "/onbg" is dropped, so the restarted program sees only its quoted path.
  EXPECT_EQ(h.os.process.started[0], u"\"" + kBase + u"Kivrun.exe\"");
  // No library is written, which shows that the guard runs before the libraries are prepared.
  EXPECT_EQ(h.os.files.files.count(kBase + u"libeay32.dll"), 0u);
  EXPECT_TRUE(h.network.urls.empty());
  EXPECT_TRUE(h.application.errors.empty());
  EXPECT_EQ(h.application.closed, 1);
}

// With the proper name taken, the updater starts it only when its bytes equal its own, compared
// after the move and at full length.
TEST(FormShow, ABorrowedNameStartsOnlyAnExactCopyOfItself) {
  const os::Bytes self{'e', 'x', 'e'};
  const std::u16string proper = kBase + u"Kivrun.exe";
  struct Case {
    const char* name;
    std::optional<os::Bytes> existing;  // a Kivrun.exe already beside the copy
    std::optional<os::Bytes> replaced;  // put in place after the move, before the check
    // Whether the only process started is the proper path.
    bool started;
  } cases[] = {
      {"identical copy", self, std::nullopt, true},
      {"foreign program", os::Bytes{'m', 'a', 'l'}, std::nullopt, false},
      {"longer program", os::Bytes{'e', 'x', 'e', '!'}, std::nullopt, false},
      {"replaced after the move", std::nullopt, os::Bytes{'m', 'a', 'l'}, false},
  };
  // Each case starts from a new Harness whose only program file is the borrowed-name copy.
  for (const auto& c : cases) {
    Harness h;
    h.os.process.moduleFileName = kBase + u"Kivrun (1).exe";
    h.os.files.files[kBase + u"Kivrun (1).exe"] = self;
    if (c.existing) h.os.files.files[proper] = *c.existing;
    // The swap happens between the move and the comparison, so the comparison must read the file
    // at the proper name again rather than rely on the moved bytes.
    if (c.replaced) h.os.files.replacedBeforeOpen[proper] = *c.replaced;
    h.Form().FormShow(nullptr);
    // An identical copy is started silently; every other outcome starts nothing and reports one
    // error naming the refused path.
    if (c.started) {
      EXPECT_EQ(h.os.process.started, std::vector<std::u16string>{u"\"" + proper + u"\""}) << c.name;
      EXPECT_TRUE(h.application.errors.empty()) << c.name;
    } else {
      EXPECT_TRUE(h.os.process.started.empty()) << c.name;
      EXPECT_EQ(
          Utf8All(h.application.errors),
          std::vector<std::string>{"\"" + Utf8(proper) + "\" is not a copy of this program, so it was not started."})
          << c.name;
    }
    // Whatever was there stays; the copy keeps its name when the name is taken.
    EXPECT_EQ(h.os.files.files[proper], c.existing ? *c.existing : c.replaced ? *c.replaced : self) << c.name;
    // The copy stays under its borrowed name only when an existing file already took the proper
    // name.
    EXPECT_EQ(h.os.files.files.count(kBase + u"Kivrun (1).exe"), c.existing ? 1u : 0u) << c.name;
    EXPECT_EQ(h.os.files.files.count(kBase + u"libeay32.dll"), 0u) << c.name;
    EXPECT_TRUE(h.network.urls.empty()) << c.name;
    // Whether or not anything starts, the form closes and terminates once.
    EXPECT_EQ(h.application.closed, 1) << c.name;
    EXPECT_EQ(h.application.terminated, 1) << c.name;
  }
}

TEST(NeedUpdate, UpdatesOnlyToANewerVersionOrAMissingProduct) {
  struct Case {
    const char* reply;
    const char16_t* installed;  // nullptr: no Quarvo.exe
    // Expected result of NeedUpdate for this reply and installed version.
    bool update;
  } cases[] = {
      {R"({"Code":0,"Data":{"LatestVersion":"2.0.0.0"}})", u"1.9.9.9", true},
      {R"({"Code":0,"Data":{"LatestVersion":"1.0.0.10"}})", u"1.0.0.9", true},
      {R"({"Code":0,"Data":{"LatestVersion":"1.0.0.1"}})", u"1.0.0.2", false},
      {R"({"Code":0,"Data":{"LatestVersion":"1.0.0.0"}})", u"1.0.0.0", false},
      {R"({"Code":1})", u"1.0.0.0", false},                              // the query failed: no update
      {R"({"Code":1})", nullptr, true},                                  // no product: always the update road
      {R"({"Code":0,"Data":{"LatestVersion":"2.0.0.0"}})", u"", false},  // no FileVersion string
  };
  // Each case sets up the product and its version string, and leaves both out when installed is
  // null.
  for (const auto& c : cases) {
    Harness h;
    if (c.installed) {
      h.os.files.files[kBase + u"Quarvo.exe"] = {'M', 'Z'};
      h.os.versions.fileVersions[kBase + u"Quarvo.exe"] = c.installed;
    }
    // Hands the network an empty library set directly, so the query can run without FormShow
    // having written the libraries.
    h.network.UseLibraries({});
    h.network.scripts.push_back(FakeNetwork::Reply(c.reply));
    // The reply is printed on failure, so the failing case can be told apart.
    EXPECT_EQ(h.Form().NeedUpdate(), c.update) << c.reply;
  }
}

// --- the version query ----------------------------------------------------------

TEST(GetLastestVersion, ReadsTheReplyOnce) {
  using namespace std::string_literals;
  struct Case {
    std::string reply;
    // The version string GetLastestVersion returns; for example, Code "0" and Code null are
    // accepted while Code true is not, and a null LatestVersion comes back as the text "null".
    const char16_t* result;
    bool ok;  // the OK line is written and the fields are taken
  } cases[] = {
      {R"({"Code":0,"Data":{"LatestVersion":"2.0.1.7","DownloadUrl":"http://h/p.zip","UpdateContent":"a|b|c"}})",
       u"2.0.1.7", true},
      {R"({"Code":1})", u"", false},
      {"<html><body>Service</body></html>", u"", false},
      {R"({"Code":"0","Data":{"LatestVersion":"1.2"}})", u"1.2", true},
      {R"({"Code":null,"Data":{"LatestVersion":"1.2"}})", u"1.2", true},
      {R"({"Code":true,"Data":{"LatestVersion":"1.2"}})", u"", false},
      {R"({"Code":0,"Data":{"LatestVersion":null}})", u"null", true},
      {R"({"Code":0})", u"", true},
      // The reply ends at its first zero byte.
      {"{\"Code\":0,\"Data\":{\"LatestVersion\":\"3.0\"}}\0trailing"s, u"3.0", true},
  };
  // A reply that arrives but is refused or unparsable is not retried: only one URL is requested
  // and no pause is taken.
  for (const auto& c : cases) {
    Harness h;
    h.network.UseLibraries({});
    h.network.scripts.push_back(FakeNetwork::Reply(c.reply));
    // Set beforehand so that a refused reply can be seen to leave the fields untouched.
    h.Form().downloadUrl = u"before";
    EXPECT_EQ(Utf8(h.form->GetLastestVersion()), Utf8(c.result)) << c.reply;
    // Exactly one request, to the expected address.
    EXPECT_EQ(h.network.urls, std::vector<std::u16string>{kUrl});
    std::vector<std::string> debug{"[Quarvo] GetLastestVersion Url:" + Utf8(kUrl)};
    // The OK line appears whenever the reply is taken, even when Data is missing and the version
    // is empty.
    if (c.ok) debug.push_back("[Quarvo] GetLastestVersion OK:");
    EXPECT_EQ(h.Debug(), debug) << c.reply;
    EXPECT_TRUE(h.os.process.sleeps.empty());
    if (!c.ok) {
      EXPECT_EQ(h.form->downloadUrl, u"before");
    }
  }
}

// Each bar becomes one CRLF and empty stretches are kept, so "a|b||c" turns into
// "a\r\nb\r\n\r\nc".
TEST(GetLastestVersion, TakesTheMembersAndTurnsBarsIntoLineBreaks) {
  Harness h;
  h.network.UseLibraries({});
  h.network.scripts.push_back(FakeNetwork::Reply(
      R"({"Code":0,"Data":{"LatestVersion":"2.0.1.7","DownloadUrl":"https://h/p.zip","UpdateContent":"a|b||c","Sha256":"ab","Signature":"cw=="}})"));
  EXPECT_EQ(h.Form().GetLastestVersion(), u"2.0.1.7");
  EXPECT_EQ(h.form->downloadUrl, u"https://h/p.zip");
  EXPECT_EQ(h.form->updateContent, u"a\r\nb\r\n\r\nc");
  // The digest is stored as text without being checked here; a malformed one is refused only when
  // the download is verified.
  EXPECT_EQ(h.form->packageSha256, u"ab");
  // Without a build key a signature is no evidence of anything.
  EXPECT_FALSE(h.form->signedPackage);
  // The reply may not grow past 1 MiB; the time-outs are the product's.
  ASSERT_EQ(h.network.settings.size(), 1u);
  // The request settings the network received for the query: a body cap of 1 << 20 bytes and 10000
  // ms connect and read time-outs.
  EXPECT_EQ(h.network.settings[0].maxBodyBytes, 1u << 20);
  EXPECT_EQ(h.network.settings[0].connectTimeoutMs, 10000u);
  EXPECT_EQ(h.network.settings[0].readTimeoutMs, 10000u);
}

// Transport failures are retried up to three times with a pause after each; when all fail, the
// result is empty and the previous fields are kept.
TEST(GetLastestVersion, TriesThreeTimesWithPausesAfterEachFailure) {
  Harness h;
  h.network.UseLibraries({});
  for (int i = 0; i < 3; ++i) h.network.scripts.push_back(FakeNetwork::Fails("Connect timed out."));
  // Set before the attempts so the test can show that failure leaves it as it was.
  h.Form().downloadUrl = u"kept";
  EXPECT_EQ(h.form->GetLastestVersion(), u"");
  EXPECT_EQ(h.form->downloadUrl, u"kept");
  // The content was empty to begin with and stays empty.
  EXPECT_EQ(h.form->updateContent, u"");
  const std::vector<std::string> debug{
      "[Quarvo] GetLastestVersion Url:" + Utf8(kUrl), "[Quarvo] GetLastestVersion()Error:Connect timed out.",
      "[Quarvo] GetLastestVersion()Error:Connect timed out.", "[Quarvo] GetLastestVersion()Error:Connect timed out."};
  EXPECT_EQ(h.Debug(), debug);
  EXPECT_EQ(h.os.process.sleeps, (std::vector<std::uint32_t>{2000, 2000, 2000}));
}

// Bytes a failed attempt already delivered are discarded, so the next attempt's body is parsed on
// its own.
TEST(GetLastestVersion, ReadsOnlyTheReplyOfTheAttemptThatSucceeds) {
  Harness h;
  h.network.UseLibraries({});
  // The first attempt delivers part of a body and then breaks off.
  h.network.scripts.push_back(
      [](const std::u16string&, net::BodySink& sink, net::WorkEvents*, net::Transfer&) -> net::GetResult {
        // An unfinished JSON fragment that would break parsing if it were kept in front of the
        // next body.
        const std::string part = R"({"Code":0,"Data":{"LatestVersion":"9.9)";
        sink.Write({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()});
        throw Error("Connection Closed Gracefully.");
      });
  // The second attempt's whole reply, so the result shows that the fragment above was dropped.
  h.network.scripts.push_back(FakeNetwork::Reply(R"({"Code":0,"Data":{"LatestVersion":"2.0"}})"));
  EXPECT_EQ(h.Form().GetLastestVersion(), u"2.0");
  // A single pause, taken after the one failed attempt.
  EXPECT_EQ(h.os.process.sleeps, (std::vector<std::uint32_t>{2000}));
  EXPECT_EQ(h.Debug().back(), "[Quarvo] GetLastestVersion OK:");
}

// --- the download ---------------------------------------------------------------

const std::string kPackage(1000000, 'p');
// SHA-256 of one million 'p' bytes is computed by the fake's crypto; the tests
// that need it publish it through this helper.
std::string Sha256Hex(const std::string& bytes) {
  // A network object of its own, used only to reach the crypto library for hashing.
  FakeNetwork n;
  n.UseLibraries({});
  net::Sha256 hash(n.Library());
  hash.Update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  // Lower-case digits, high nibble first, so a byte 0xab becomes "ab".
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : hash.Final()) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 15]);
  }
  return hex;
}

// Starts the update road: no product installed, so an update is due.
void StartUpdate(Harness& h, const std::string& sha256, FakeNetwork::Script download) {
  // The reply offers version 2.0 with a download URL, notes and the given digest; with no product
  // installed an update is due, so FormShow goes on to the download.
  h.network.scripts.push_back(FakeNetwork::Reply(
      R"({"Code":0,"Data":{"LatestVersion":"2.0","DownloadUrl":"http://h/p.zip","UpdateContent":"notes|more","Sha256":")" +
      sha256 + R"("}})"));
  // The second script answers the package request.
  h.network.scripts.push_back(std::move(download));
  // FormShow returns once the download is handed to the workers; callers drive it with RunUntil.
  h.Form().FormShow(nullptr);
}

TEST(Download, ShowsTruncatedPercentagesThenSavesThePackage) {
  struct Case {
    // The body delivered in these pieces, one progress step per piece.
    std::vector<std::string> pieces;
    // The length the server declares; zero means none.
    std::int64_t declared;
    std::vector<std::string> texts;  // the status line's changes, in order
  } cases[] = {
      {std::vector<std::string>(10, std::string(100000, 'p')),
       1000000,
       {"升级中，请稍后...10%", "升级中，请稍后...20%", "升级中，请稍后...30%", "升级中，请稍后...40%",
        "升级中，请稍后...50%", "升级中，请稍后...60%", "升级中，请稍后...70%", "升级中，请稍后...80%",
        "升级中，请稍后...90%", "升级中，请稍后...100%", "下载完成，正在安装请稍后"}},
      {{"a", "bc"}, 3, {"升级中，请稍后...33%", "升级中，请稍后...100%", "下载完成，正在安装请稍后"}},
      // Whole percent in integers: in floating point 290,000 of 1,000,000 is 28.999...
      {{std::string(290000, 'p'), std::string(710000, 'p')},
       1000000,
       {"升级中，请稍后...29%", "升级中，请稍后...100%", "下载完成，正在安装请稍后"}},
      // Without a declared length the bar and the text stand still.
      {{"a", "bc"}, 0, {"下载完成，正在安装请稍后"}},
  };
  // Whole percentages are truncated: 1 of 3 bytes shows 33% and 3 of 3 shows 100%, and 290000 of
  // 1000000 shows 29% because the division is in integers.
  for (const auto& c : cases) {
    Harness h;
    std::string all;
    for (const auto& p : c.pieces) all += p;
    // The published digest is taken over the joined pieces, so the package passes verification and
    // reaches installation.
    StartUpdate(h, Sha256Hex(all), FakeNetwork::Body(c.pieces, c.declared));
    // The notes' bar has become a line break in the version text.
    EXPECT_EQ(h.ui.versionHint.Text(), u"notes\r\nmore");
    // The package is no archive: the installation after the download ends in
    // its extraction failure, and only then is nothing left running.
    ASSERT_TRUE(h.RunUntil([&] { return h.Shown(u"安装解压失败"); }));
    auto texts = c.texts;
    texts.push_back("安装解压失败");
    EXPECT_EQ(Utf8All(h.ui.hints), texts);
    // The package is saved under its final name and the .partial file no longer exists.
    const auto& package = h.os.files.files[kBase + u"QVOInstall.data"];
    EXPECT_EQ(std::string(package.begin(), package.end()), all);
    EXPECT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data.partial"), 0u);
    // The bar starts at 0, where the reset leaves it.
    if (c.declared == 0) {
      // Without a declared length, no progress value is ever set.
      EXPECT_TRUE(h.ui.progress.empty());
    }
    if (c.declared == 3) {
      // The bar receives the same truncated percentages as the text.
      EXPECT_EQ(h.ui.progress, (std::vector<float>{33, 100}));
    }
  }
}

// The query and the download get separate request settings, recorded in order.
TEST(Download, OnlyTheQueryHasADeadlineForTheWholeRequest) {
  // The query runs before the window appears and must end; a slow download
  // that still moves is left to the user, with each wait bounded as before.
  Harness h;
  // The digest of "abc" matches the body, so the run reaches installation.
  StartUpdate(h, Sha256Hex("abc"), FakeNetwork::Body({"abc"}, 3));
  ASSERT_TRUE(h.RunUntil([&] { return h.Shown(u"安装解压失败"); }));
  ASSERT_EQ(h.network.settings.size(), 2u);
  // The first settings belong to the query, with a 30000 ms deadline for the whole request; the
  // second belong to the download, with no such deadline but the same 10000 ms connect and read
  // limits.
  EXPECT_EQ(h.network.settings[0].requestTimeoutMs, 30000u);
  EXPECT_EQ(h.network.settings[1].requestTimeoutMs, 0u);
  EXPECT_EQ(h.network.settings[1].connectTimeoutMs, 10000u);
  EXPECT_EQ(h.network.settings[1].readTimeoutMs, 10000u);
}

// A cancel that arrives while the body is streaming ends the run as cancelled rather than failed,
// leaves an earlier package alone and keeps no partial file.
TEST(Download, CancelDuringTheBodyEndsAsCancelledAndKeepsTheOlderPackage) {
  Harness h;
  // A package left by an earlier run; a cancelled download must not overwrite it.
  h.os.files.files[kBase + u"QVOInstall.data"] = {'o', 'l', 'd'};
  StartUpdate(h, Sha256Hex("abc"),
              [&h](const std::u16string&, net::BodySink& sink, net::WorkEvents* events, net::Transfer& client) {
                // Declares 3 bytes, delivers 1, then raises the cancel flag so that the following
                // progress event is the first to see it.
                events->WorkBegin(client, 3);
                sink.Write(std::vector<std::uint8_t>{'a'});
                h.form->isCancel = true;  // the click lands while the body arrives
                events->Work(client, 1);
                // The result reports the disconnection after 1 byte, the shape a body ended by the
                // form's own disconnect takes.
                net::GetResult r;
                r.status = 200;
                r.disconnected = true;
                r.received = 1;
                return r;
              });
  // Waits for the cancelled status text.
  ASSERT_TRUE(h.RunUntil([&] { return h.ui.Hint.Text() == u"更新任务已取消"; }));
  // The progress event that saw the request ended the body through its sender.
  EXPECT_TRUE(h.network.disconnected);
  // The action button turns into the close caption, which the next click obeys.
  EXPECT_EQ(h.ui.cancelButton.Text(), u"关闭");
  EXPECT_EQ(h.os.files.files[kBase + u"QVOInstall.data"], (os::Bytes{'o', 'l', 'd'}));
  // Unlike a failure with a strong validator, a cancelled run leaves no .partial file to resume
  // from.
  EXPECT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data.partial"), 0u);
  // "关闭" now ends the program.
  h.form->cancelButtonClick(nullptr);
  EXPECT_EQ(h.application.closed, 1);
  EXPECT_EQ(h.application.terminated, 1);
}

// A failed download shows the network's message after a fixed prefix, logs it, keeps nothing, and
// a click on the retry caption starts the download again.
TEST(Download, AFailureShowsItsMessageAndRetryStartsAFreshRun) {
  Harness h;
  // The package request fails before any body arrives.
  StartUpdate(h, Sha256Hex("abc"), FakeNetwork::Fails("HTTP/1.1 404 Not Found"));
  ASSERT_TRUE(h.RunUntil([&] { return h.ui.cancelButton.Text() == u"重试"; }));
  // The failure text is the prefix followed by the error's message, and the debug line carries the
  // same message.
  EXPECT_EQ(Utf8(h.ui.Hint.Text()), "下载失败，Error:HTTP/1.1 404 Not Found");
  EXPECT_EQ(h.Debug().back(), "[Quarvo] DownloadScreen Error:HTTP/1.1 404 Not Found");
  EXPECT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data"), 0u);
  EXPECT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data.partial"), 0u);

  // Retry: the bar is reset, the run clears the cancel request, and the error
  // text stays until the first progress text.
  h.form->isCancel = true;
  h.ui.ProgressBar1.SetValue(40);
  // The script records the state at the moment the retried request starts.
  bool errorKeptAtStart = false;
  h.network.scripts.push_back([&h, &errorKeptAtStart](const std::u16string&, net::BodySink& sink,
                                                      net::WorkEvents* events, net::Transfer& client) {
    // Checked inside the request: the old error text is still shown and the cancel flag has
    // already been cleared.
    errorKeptAtStart = h.ui.Hint.Text() == u"下载失败，Error:HTTP/1.1 404 Not Found" && !h.form->isCancel;
    // Then serves an ordinary three-byte body.
    return FakeNetwork::Body({"abc"}, 3)(u"", sink, events, client);
  });
  // These effects happen inside the click itself, before any worker job runs: the bar is back at 0
  // and the button reads cancel again.
  h.form->cancelButtonClick(nullptr);
  EXPECT_EQ(h.ui.ProgressBar1.Value(), 0);
  EXPECT_EQ(h.ui.cancelButton.Text(), u"取消");
  ASSERT_TRUE(h.RunUntil([&] { return h.Shown(u"安装解压失败"); }));
  EXPECT_TRUE(h.Shown(u"下载完成，正在安装请稍后"));
  EXPECT_TRUE(errorKeptAtStart);
  // Each run makes its own request, so three URLs are recorded.
  EXPECT_EQ(h.network.urls.size(), 3u);  // the query, the failed run, the retry
}

// When the package file is held open, saving fails with the file layer's message, the held file
// keeps its bytes and no .partial file remains.
TEST(Download, APackageFileHeldOpenFailsWithTheFileLayersMessage) {
  Harness h;
  h.os.files.files[kBase + u"QVOInstall.data"] = {'o', 'l', 'd'};
  h.os.files.locked.insert(kBase + u"QVOInstall.data");
  StartUpdate(h, Sha256Hex("abc"), FakeNetwork::Body({"abc"}, 3));
  ASSERT_TRUE(h.RunUntil([&] { return h.ui.cancelButton.Text() == u"重试"; }));
  // rfind with position 0 is a prefix test: only the beginning of the file layer's message is
  // fixed.
  EXPECT_EQ(
      Utf8(h.ui.Hint.Text()).rfind("下载失败，Error:Cannot create file \"" + Utf8(kBase) + "QVOInstall.data\"", 0), 0u)
      << Utf8(h.ui.Hint.Text());
  EXPECT_EQ(h.os.files.files[kBase + u"QVOInstall.data"], (os::Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data.partial"), 0u);
}

// A cancel flag raised while connecting does not turn an error status into a cancellation; the
// failure is shown as it is.
TEST(Download, ACancelBeforeTheBodyStillFailsOnAnErrorStatus) {
  Harness h;
  StartUpdate(h, Sha256Hex("abc"),
              [&h](const std::u16string&, net::BodySink&, net::WorkEvents*, net::Transfer&) -> net::GetResult {
                h.form->isCancel = true;  // clicked while connecting
                // Thrown before any body, so the cancel never meets a progress event.
                throw Error("HTTP/1.1 404 Not Found");
              });
  ASSERT_TRUE(h.RunUntil([&] { return h.ui.cancelButton.Text() == u"重试"; }));
  EXPECT_EQ(Utf8(h.ui.Hint.Text()), "下载失败，Error:HTTP/1.1 404 Not Found");
}

// The same retry road, run against the real network client instead of scripts.
TEST(Download, AnEmptyAddressFailsThroughTheRealNetwork) {
  // No product and no service: the update road with an empty address, as after
  // a failed query. The real client refuses the address before any connection.
  FakePlatform os;
  // The real module path, so the folder given to SystemNetwork is the test binary's, where the
  // build put the libraries.
  os.process.moduleFileName = os::SystemPlatform().process.ModuleFileName();
  FakeApplication application;
  FormWindow ui;
  const auto network = SystemNetwork(os::FolderOf(os.process.moduleFileName));
  network->UseLibraries({});  // the build put them beside the test
  // A short connect time-out, so any real connection attempt would end within the wait.
  FormSettings settings{u"localhost", "", false, {}, {}};
  settings.client.connectTimeoutMs = 2000;
  // Declared before workers, so the workers are destroyed first; the explicit Shutdown below also
  // stops the jobs while the form and the network still exist.
  std::unique_ptr<TForm2> form;
  jobs::Workers workers;
  form = std::make_unique<TForm2>(os.platform, application, *network, workers, ui.window, settings);
  // An empty address, as a failed query would leave it.
  form->downloadUrl.clear();
  // With the retry caption showing, the click starts a download run directly, without FormShow or
  // a query.
  ui.cancelButton.SetText(u"重试");
  form->cancelButtonClick(nullptr);
  ASSERT_TRUE(workers.RunUntil([&] { return ui.cancelButton.Text() == u"重试"; }, kWait));
  // The real client rejects the empty address with this message.
  EXPECT_EQ(Utf8(ui.Hint.Text()), "下载失败，Error:Unknown Protocol");
  // Stops the jobs before the locals they use are destroyed.
  workers.Shutdown();
}

// --- resumed downloads ----------------------------------------------------------

const std::string kTenBytes = "0123456789";

// Turns stored bytes into a string, so the contents print readably when an assertion fails.
std::string Text(const os::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A run cut off after 6 of the package's 10 bytes, its answer tied to "v1".
void StartAndCut(Harness& h, std::string etag = "\"v1\"") {
  // The package is 10 bytes whose digest is published; the first run delivers 6 of them and then
  // fails with the given message, leaving a partial file tied to the etag.
  StartUpdate(h, Sha256Hex(kTenBytes),
              FakeNetwork::Serve({200, etag, 0, 10, {"012345"}, "Connection Closed Gracefully."}));
  // The run has ended once the button offers retry; the text confirms it was this failure.
  ASSERT_TRUE(h.RunUntil([&] { return h.ui.cancelButton.Text() == u"重试"; }));
  EXPECT_EQ(Utf8(h.ui.Hint.Text()), "下载失败，Error:Connection Closed Gracefully.");
}

// After a cut, retry asks for bytes from 6 on under the first validator, and the outcome depends
// on the answer. For example, "continued" shows 80% after 8 of 10 bytes, while a whole 200 body
// starts counting again from zero and shows 50% after its first piece.
TEST(Resume, RetryAsksForTheRestAndStartsAgainWhereTheServerSaysSo) {
  struct Case {
    const char* name;
    std::vector<FakeNetwork::Script> answers;  // after the cut run
    std::vector<std::string> texts;            // the status line after the click, before the installation
    bool restarted;                            // a second, plain request followed the range request
  } cases[] = {
      {"continued",
       {FakeNetwork::Serve({206, "\"v1\"", 6, 4, {"67", "89"}})},
       {"升级中，请稍后...80%", "升级中，请稍后...100%"},
       false},
      {"range ignored: the whole body",
       {FakeNetwork::Serve({200, "\"v1\"", 0, 10, {"01234", "56789"}})},
       {"升级中，请稍后...50%", "升级中，请稍后...100%"},
       false},
      {"validator changed: the whole body",
       {FakeNetwork::Serve({200, "\"v2\"", 0, 10, {"0123456789"}})},
       {"升级中，请稍后...100%"},
       false},
      {"a part of another version",
       {FakeNetwork::Serve({206, "\"v2\"", 6, 4, {"67"}}), FakeNetwork::Serve({200, "\"v2\"", 0, 10, {kTenBytes}})},
       {"升级中，请稍后...100%"},
       true},
      {"a part that starts elsewhere",
       {FakeNetwork::Serve({206, "\"v1\"", -1, 4, {"67"}}), FakeNetwork::Serve({200, "\"v1\"", 0, 10, {kTenBytes}})},
       {"升级中，请稍后...100%"},
       true},
      {"range refused",
       {FakeNetwork::Status(416, "HTTP/1.1 416 Range Not Satisfiable"),
        FakeNetwork::Serve({200, "\"v1\"", 0, 10, {kTenBytes}})},
       {"升级中，请稍后...100%"},
       true},
  };
  // The answers are moved into the network's script queue below, so the loop takes the cases by
  // non-const reference.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    StartAndCut(h);
    // Six bytes are kept under the .partial name.
    EXPECT_EQ(Text(h.os.files.files[kBase + u"QVOInstall.data.partial"]), "012345");
    // 6 of 10 bytes, so the bar reads 60.
    EXPECT_EQ(h.ui.ProgressBar1.Value(), 60);
    for (auto& answer : c.answers) h.network.scripts.push_back(answer);
    // Only the texts shown after the click are compared, so the history up to here is skipped.
    const auto historyBefore = h.ui.hints.size();
    h.form->cancelButtonClick(nullptr);
    // The bar stays where the cut left it.
    EXPECT_EQ(h.ui.ProgressBar1.Value(), 60);
    ASSERT_TRUE(h.RunUntil([&] { return h.Shown(u"安装解压失败"); }));
    auto texts = c.texts;
    // Every road ends with the finished download and then the extraction failure of a package that
    // is no archive.
    texts.push_back("下载完成，正在安装请稍后");
    texts.push_back("安装解压失败");
    EXPECT_EQ(Utf8All({h.ui.hints.begin() + static_cast<std::ptrdiff_t>(historyBefore), h.ui.hints.end()}), texts);
    EXPECT_EQ(Text(h.os.files.files[kBase + u"QVOInstall.data"]), kTenBytes);
    EXPECT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data.partial"), 0u);
    // The query, the cut run, then the range request tied to the first answer.
    ASSERT_EQ(h.network.settings.size(), c.restarted ? 4u : 3u);
    // The cut run asked for the whole body; the retry asks for a range from byte 6, tied to the
    // validator the cut run's answer carried.
    EXPECT_FALSE(h.network.settings[1].range);
    ASSERT_TRUE(h.network.settings[2].range);
    EXPECT_EQ(h.network.settings[2].range->from, 6);
    EXPECT_EQ(h.network.settings[2].range->validator, "\"v1\"");
    // When the range answer cannot be used, a plain request follows and restarts from zero.
    if (c.restarted) {
      EXPECT_FALSE(h.network.settings[3].range);
    }
  }
}

// A changed kept byte is caught only by the digest over the assembled package; after that nothing
// is kept and the next retry requests the whole body.
TEST(Resume, ATamperedKeptByteIsCaughtByTheDigestAndTheNextRetryStartsFromZero) {
  Harness h;
  StartAndCut(h);
  // Byte 1 of the kept part is altered after the cut.
  h.os.files.files[kBase + u"QVOInstall.data.partial"][1] = 'X';
  // The rest arrives as a valid continuation, so the damage cannot be seen until the whole digest
  // is checked.
  h.network.scripts.push_back(FakeNetwork::Serve({206, "\"v1\"", 6, 4, {"6789"}}));
  h.form->cancelButtonClick(nullptr);
  // The retry caption alone would be ambiguous, so the test also waits for the script queue to be
  // used up before looking for the text.
  ASSERT_TRUE(h.RunUntil([&] { return h.ui.cancelButton.Text() == u"重试" && h.network.scripts.empty(); }));
  ASSERT_TRUE(
      h.RunUntil([&] { return h.Shown(u"下载失败，Error:The package does not match its published SHA-256 digest."); }));
  // Neither the partial file nor a package remains after a digest mismatch.
  EXPECT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data.partial"), 0u);
  EXPECT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data"), 0u);

  h.network.scripts.push_back(FakeNetwork::Serve({200, "\"v1\"", 0, 10, {kTenBytes}}));
  h.form->cancelButtonClick(nullptr);
  // Checked right after the click: the bar restarts at 0 because nothing was kept.
  EXPECT_EQ(h.ui.ProgressBar1.Value(), 0);
  ASSERT_TRUE(h.RunUntil([&] { return h.Shown(u"安装解压失败"); }));
  // The last request carries no range.
  EXPECT_FALSE(h.network.settings.back().range);
  EXPECT_EQ(Text(h.os.files.files[kBase + u"QVOInstall.data"]), kTenBytes);
}

// A cut run keeps its partial file only when it can resume it: with a strong validator and no
// cancel. Here, an empty etag, a weak W/ etag and a cancel each leave nothing.
TEST(Resume, NothingIsKeptThatCannotBeContinued) {
  struct Case {
    const char* name;
    std::string etag;
    // Whether the script raises the cancel flag before the cut body is served.
    bool cancel;  // the click lands during the body, whose framing then fails it
  } cases[] = {
      {"no validator", "", false},
      {"a weak validator", "W/\"v1\"", false},
      {"cancelled", "\"v1\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The cut run of StartAndCut, but with this case's etag.
    const auto cut = FakeNetwork::Serve({200, c.etag, 0, 10, {"012345"}, "Connection Closed Gracefully."});
    StartUpdate(
        h, Sha256Hex(kTenBytes),
        [&h, &c, cut](const std::u16string& url, net::BodySink& sink, net::WorkEvents* events, net::Transfer& client) {
          // The flag is raised before the body is served, so the progress events during the body
          // see it.
          if (c.cancel) h.form->isCancel = true;
          return cut(url, sink, events, client);
        });
    ASSERT_TRUE(h.RunUntil([&] { return h.ui.cancelButton.Text() == u"重试"; }));
    // No .partial file is left after any of these cuts.
    EXPECT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data.partial"), 0u);
    h.network.scripts.push_back(FakeNetwork::Serve({200, "\"v1\"", 0, 10, {kTenBytes}}));
    h.form->cancelButtonClick(nullptr);
    // Nothing was kept, so the bar starts from 0 again instead of 60.
    EXPECT_EQ(h.ui.ProgressBar1.Value(), 0);
    ASSERT_TRUE(h.RunUntil([&] { return h.Shown(u"安装解压失败"); }));
    // And the request asks for the whole body.
    EXPECT_FALSE(h.network.settings.back().range);
  }
}

// The kept partial file is gone once the close click, the workers' shutdown and the form's
// destruction have all run.
TEST(Resume, ClosingTheWindowRemovesTheKeptPartialFile) {
  Harness h;
  StartAndCut(h);
  // A resumable partial file exists before the close.
  ASSERT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data.partial"), 1u);
  h.form->CloseButtonClick(nullptr);
  h.workers.Shutdown();
  h.form.reset();
  EXPECT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data.partial"), 0u);
}

// Every byte that arrives is kept across further failures, and each later range request still
// carries the first answer's validator.
TEST(Resume, AFailureAfterTheRetryKeepsWhatArrivedSinceAndTheFirstValidator) {
  Harness h;
  StartAndCut(h);
  // A second cut after 2 more bytes, so the partial file grows to 8 bytes.
  h.network.scripts.push_back(FakeNetwork::Serve({206, "\"v1\"", 6, 4, {"67"}, "Connection Closed Gracefully."}));
  h.form->cancelButtonClick(nullptr);
  // Waits for the retry caption after the queued script has been used, then for this run's failure
  // text.
  ASSERT_TRUE(h.RunUntil([&] { return h.ui.cancelButton.Text() == u"重试" && h.network.scripts.empty(); }));
  ASSERT_TRUE(h.RunUntil([&] { return h.ui.Hint.Text() == u"下载失败，Error:Connection Closed Gracefully."; }));
  EXPECT_EQ(Text(h.os.files.files[kBase + u"QVOInstall.data.partial"]), "01234567");
  // Refused while connecting: nothing arrived, and everything stays.
  h.network.scripts.push_back(FakeNetwork::Fails("Socket Error # 10061\r\nConnection refused."));
  h.form->cancelButtonClick(nullptr);
  // Right after the click the bar shows 80, that is 8 of 10 kept bytes.
  EXPECT_EQ(h.ui.ProgressBar1.Value(), 80);
  ASSERT_TRUE(h.RunUntil([&] { return h.ui.cancelButton.Text() == u"重试" && h.network.scripts.empty(); }));
  ASSERT_TRUE(h.RunUntil([&] { return Utf8(h.ui.Hint.Text()).find("Connection refused") != std::string::npos; }));
  // The last two bytes from offset 8 complete the package.
  h.network.scripts.push_back(FakeNetwork::Serve({206, "\"v1\"", 8, 2, {"89"}}));
  h.form->cancelButtonClick(nullptr);
  ASSERT_TRUE(h.RunUntil([&] { return h.Shown(u"安装解压失败"); }));
  // Five request settings: the query, the cut run, the range from 6, the refused range from 8 and
  // the successful range from 8.
  ASSERT_EQ(h.network.settings.size(), 5u);
  EXPECT_EQ(h.network.settings[3].range->from, 8);
  EXPECT_EQ(h.network.settings[4].range->from, 8);
  // Still the first validator, after two more failed attempts.
  EXPECT_EQ(h.network.settings[4].range->validator, "\"v1\"");
  EXPECT_EQ(Text(h.os.files.files[kBase + u"QVOInstall.data"]), kTenBytes);
}

// The package must be vouched for by a matching published digest, an https origin or the build's
// allowance for unverified packages; a wrong or malformed digest is refused even with https and
// the allowance.
TEST(Download, TakesAPackageOnlyWhenSomethingVouchesForIt) {
  // A one-byte package; the correct and the wrong digest are both computed from text.
  const std::string package = "\x72";
  const std::string digest = Sha256Hex(package);
  const std::string wrongDigest = Sha256Hex("other");
  struct Case {
    const char* name;
    // The digest published in the reply; empty means none.
    std::string sha256;
    // Whether the body is served as coming from an https origin.
    bool https;
    // The build setting that accepts a package nobody vouches for.
    bool allowUnverified;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"digest", digest, false, false, nullptr},
      {"https", "", true, false, nullptr},
      {"nothing", "", false, false, "The package cannot be verified"},
      {"allowed by the build", "", false, true, nullptr},
      {"wrong digest", wrongDigest, true, true, "The package does not match its published SHA-256 digest."},
      {"malformed digest", "xyz", true, false, "The package digest in the update service's reply"},
  };
  for (const auto& c : cases) {
    Harness h;
    // Set before the form is built from the settings.
    h.settings.allowUnverifiedPackages = c.allowUnverified;
    h.network.scripts.push_back(FakeNetwork::Reply(
        std::string(R"({"Code":0,"Data":{"LatestVersion":"2.0","DownloadUrl":"u","Sha256":")") + c.sha256 + R"("}})"));
    // Declares a length of 1 and passes this case's origin flag.
    h.network.scripts.push_back(FakeNetwork::Body({package}, 1, c.https));
    h.Form().FormShow(nullptr);
    // Either road ends with nothing running: the failed download, or the
    // failed extraction of a package that is no archive.
    ASSERT_TRUE(h.RunUntil([&] { return h.Shown(u"安装解压失败") || h.ui.cancelButton.Text() == u"重试"; })) << c.name;
    // An accepted package reaches the saved file and the installation step.
    if (c.error == nullptr) {
      EXPECT_TRUE(h.Shown(u"下载完成，正在安装请稍后")) << c.name;
      EXPECT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data"), 1u) << c.name;
    } else {
      // Checked as a prefix: only the start of each refusal message is fixed.
      EXPECT_EQ(Utf8(h.ui.Hint.Text()).rfind(std::string("下载失败，Error:") + c.error, 0), 0u)
          << c.name << ": " << Utf8(h.ui.Hint.Text());
      EXPECT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data"), 0u) << c.name;
    }
    // No road leaves a .partial file.
    EXPECT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data.partial"), 0u) << c.name;
  }
}

// --- signed releases -------------------------------------------------------------

// The key of RFC 8032's second test; the signatures below were made once with
// the OpenSSL tool and that test's secret key, over release statements of a
// one-byte package (0x72):
//   kivrun-release 1 / product=Quarvo / oem=106 / version=2.0 / sha256=4543... / size=1
// and the same with oem=107, with product=Other, and with version=1.0.0.0.
constexpr char kKey[] = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
// The one-byte package the signatures below cover.
constexpr char kSignedPackage[] = "\x72";
// The digest the signed statements name, as 64 lower-case hex digits.
constexpr char kSignedSha256[] = "454349e422f05297191ead13e21d3db520e5abef52055e4964b82fb213f593a1";
// The valid signature for version 2.0; the other three each differ from it in one field of the
// statement.
constexpr char kSigned20[] = "s3gFUD4BPdS9CigXDBGw7Hqvt3zSaPR12Bxe1ZtiChO7L5hY1S7du9xei9kH6xJjYKalCNSagwHCPazD5NppDA==";
constexpr char kSigned20ForOem107[] =
    "++aRrdK/bR8fAxJQfFTFFS2vj8bbPn4vZv+YJVmtfvUP+VdAg/Czkv4xdwD9H8hIQyVpzfzH6O4L0mV7dxFZBA==";
constexpr char kSigned20ForOther[] =
    "aGT6aA/nsu6ozfXPmFH16/gLAFxvxSmRvEncE9f6I41SYWmNCAbZVumyegynQEpc+9fT4EtnmLmjakijhUxUDQ==";
constexpr char kSigned1000[] =
    "xE7gQb/BQ6uVIyMcRWs00dNjGLCIP/K4ku2/p9PkL/6lFvFYhTdmLLeJTxP0pGx8l3vcs4fMtNZVEKcSRPBbDA==";

// A reply for the signed package. version, sha256 and size are JSON text as
// sent (so a version is quoted), signature the text of its member; an empty
// member is left out.
std::string SignedReply(const std::string& version, const std::string& signature,
                        const std::string& sha256 = std::string("\"") + kSignedSha256 + "\"",
                        const std::string& size = "1") {
  // The version is inserted as raw JSON, so callers pass it quoted; the URL and notes are fixed.
  std::string data = R"("LatestVersion":)" + version + R"(,"DownloadUrl":"http://h/p.zip","UpdateContent":"n")";
  // Empty digest, size or signature arguments leave the member out, which the refusal cases rely
  // on.
  if (!sha256.empty()) data += R"(,"Sha256":)" + sha256;
  if (!size.empty()) data += R"(,"Size":)" + size;
  if (!signature.empty()) data += R"(,"Signature":")" + signature + "\"";
  // Wraps the members in Data with Code 0, so only the signature checks can refuse the release.
  return R"({"Code":0,"Data":{)" + data + "}}";
}

// With a build key the query takes a release only when the signed statement matches the reply's
// version, digest and size. Size as a string and an upper-case digest still match, but a changed
// field, a missing member, a 63-digit digest, a size written 01, -1, 1.5 or 2^63, bad base64, or a
// version carrying a line break are refused.
TEST(GetLastestVersion, WithABuildKeyTakesOnlyTheReleaseItsStatementSigns) {
  // The published digest quoted as JSON, for the cases that change only the size.
  const std::string sha = std::string("\"") + kSignedSha256 + "\"";
  // The same digest in capitals, which is still accepted.
  std::string upper = kSignedSha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The version in the refusal message is the one the reply claimed, as the "version raised" case
  // shows.
  const std::string refusedSignature = "Release refused: the signature does not hold for Quarvo, OEM 106, version ";
  struct Case {
    const char* name;
    std::string reply;
    std::string refusal;  // empty: taken
  } cases[] = {
      {"genuine", SignedReply(R"("2.0")", kSigned20), ""},
      {"size as text, digest in capitals", SignedReply(R"("2.0")", kSigned20, "\"" + upper + "\"", R"("1")"), ""},
      {"version raised", SignedReply(R"("9.0")", kSigned20), refusedSignature + "9.0, this digest and size."},
      {"for another OEM", SignedReply(R"("2.0")", kSigned20ForOem107), refusedSignature + "2.0, this digest and size."},
      {"for another product", SignedReply(R"("2.0")", kSigned20ForOther),
       refusedSignature + "2.0, this digest and size."},
      {"another size", SignedReply(R"("2.0")", kSigned20, sha, "2"), refusedSignature + "2.0, this digest and size."},
      {"another digest", SignedReply(R"("2.0")", kSigned20, "\"" + std::string(64, 'a') + "\""),
       refusedSignature + "2.0, this digest and size."},
      {"no digest", SignedReply(R"("2.0")", kSigned20, ""), "Release refused: the reply has no Data.Sha256."},
      {"no size", SignedReply(R"("2.0")", kSigned20, sha, ""), "Release refused: the reply has no Data.Size."},
      {"no signature", SignedReply(R"("2.0")", ""), "Release refused: the reply has no Data.Signature."},
      {"no data", R"({"Code":0})", "Release refused: the reply has no Data.Sha256."},
      {"short digest", SignedReply(R"("2.0")", kSigned20, "\"" + std::string(kSignedSha256).substr(1) + "\""),
       "Release refused: Data.Sha256 is not 64 hex digits."},
      {"size with a leading zero", SignedReply(R"("2.0")", kSigned20, sha, R"("01")"),
       "Release refused: Data.Size is not a byte count."},
      {"negative size", SignedReply(R"("2.0")", kSigned20, sha, "-1"),
       "Release refused: Data.Size is not a byte count."},
      {"size with a fraction", SignedReply(R"("2.0")", kSigned20, sha, "1.5"),
       "Release refused: Data.Size is not a byte count."},
      {"size past 63 bits", SignedReply(R"("2.0")", kSigned20, sha, "9223372036854775808"),
       "Release refused: Data.Size is not a byte count."},
      {"signature not base64", SignedReply(R"("2.0")", "AAAA"),
       "Release refused: Data.Signature is not a base64 Ed25519 signature."},
      {"version with a line break", SignedReply(R"("2.0\nsize=1")", kSigned20),
       "Release refused: Data.LatestVersion holds characters a statement cannot carry."},
  };
  for (const auto& c : cases) {
    Harness h;
    // The key is set before the form is built.
    h.settings.packagePublicKey = kKey;
    h.network.UseLibraries({});
    h.network.scripts.push_back(FakeNetwork::Reply(c.reply));
    // Set beforehand so that a refused release can be seen to leave it untouched.
    h.Form().downloadUrl = u"before";
    const std::u16string result = h.form->GetLastestVersion();
    // One reply, one answer: a refused release is not tried again.
    EXPECT_EQ(h.network.urls.size(), 1u) << c.name;
    // And no pause: a refusal is not a transport failure.
    EXPECT_TRUE(h.os.process.sleeps.empty()) << c.name;
    if (c.refusal.empty()) {
      EXPECT_EQ(result, u"2.0") << c.name;
      EXPECT_EQ(h.form->downloadUrl, u"http://h/p.zip") << c.name;
      EXPECT_EQ(h.Debug().back(), "[Quarvo] GetLastestVersion OK:") << c.name;
      // An accepted release records its signed size and raw digest bytes for the download to
      // check.
      ASSERT_TRUE(h.form->signedPackage) << c.name;
      EXPECT_EQ(h.form->signedPackage->size, 1u) << c.name;
      // Re-encoded in lower-case hex to compare with the published digest.
      std::string hex;
      for (std::uint8_t b : h.form->signedPackage->sha256) {
        hex.push_back("0123456789abcdef"[b >> 4]);
        hex.push_back("0123456789abcdef"[b & 15]);
      }
      EXPECT_EQ(hex, kSignedSha256) << c.name;
    } else {
      // A refusal empties the result, keeps the earlier fields and logs the reason after the error
      // prefix.
      EXPECT_EQ(result, u"") << c.name;
      EXPECT_EQ(h.form->downloadUrl, u"before") << c.name;
      EXPECT_EQ(h.form->updateContent, u"") << c.name;
      EXPECT_FALSE(h.form->signedPackage) << c.name;
      EXPECT_EQ(h.Debug(), (std::vector<std::string>{"[Quarvo] GetLastestVersion Url:" + Utf8(kUrl),
                                                     "[Quarvo] GetLastestVersion()Error:" + c.refusal}))
          << c.name;
    }
  }
}

TEST(FormShow, WithABuildKeyARefusedOrOldReleaseStartsTheInstalledProduct) {
  struct Case {
    const char* name;
    std::string reply;
    const char* lastDebug;
  } cases[] = {
      // The genuine reply of the release installed, replayed: not newer.
      {"old release replayed", SignedReply(R"("1.0.0.0")", kSigned1000), "[Quarvo] GetLastestVersion OK:"},
      {"its version raised", SignedReply(R"("9.0")", kSigned1000),
       "[Quarvo] GetLastestVersion()Error:Release refused:"},
      {"another OEM's release", SignedReply(R"("2.0")", kSigned20ForOem107),
       "[Quarvo] GetLastestVersion()Error:Release refused:"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.settings.packagePublicKey = kKey;
    h.os.files.files[kBase + u"Quarvo.exe"] = {'M', 'Z'};
    h.os.versions.fileVersions[kBase + u"Quarvo.exe"] = u"1.0.0.0";
    h.network.scripts.push_back(FakeNetwork::Reply(c.reply));
    // Queued but unused: the only URL recorded is the query's.
    h.network.scripts.push_back(FakeNetwork::Body({kSignedPackage}, 1));
    h.Form().FormShow(nullptr);
    // The product starts as it is, the form closes, and no package is fetched.
    EXPECT_EQ(h.os.process.started, std::vector<std::u16string>{h.form->launchCmd}) << c.name;
    EXPECT_EQ(h.application.closed, 1) << c.name;
    EXPECT_EQ(h.network.urls, std::vector<std::u16string>{kUrl}) << c.name;
    // Checked as a prefix, since the refusal reasons go on after it.
    EXPECT_EQ(h.Debug().back().rfind(c.lastDebug, 0), 0u) << c.name << ": " << h.Debug().back();
    EXPECT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data"), 0u) << c.name;
  }
}

// With a build key, only bytes matching the signed digest and the signed size are taken: a byte of
// the right length but other value, an extra byte, or an empty body each fail with their own
// message.
TEST(Download, WithABuildKeyTakesOnlyTheSignedBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    const char* error;  // nullptr: taken
  } cases[] = {
      {"the signed package", {kSignedPackage}, nullptr},
      {"other bytes of its size", {"\x73"}, "The package does not match its signed SHA-256 digest."},
      {"longer", {kSignedPackage, "x"}, "The package is larger than its signed size."},
      {"cut short", {}, "The package does not have its signed size."},
  };
  for (const auto& c : cases) {
    Harness h;
    // The key is set before the form is built.
    h.settings.packagePublicKey = kKey;
    // An https origin and a published digest vouch for nothing here.
    h.network.scripts.push_back(FakeNetwork::Reply(SignedReply(R"("2.0")", kSigned20)));
    // Declares no length and marks the origin as https.
    h.network.scripts.push_back(FakeNetwork::Body(c.pieces, 0, true));
    h.Form().FormShow(nullptr);
    ASSERT_TRUE(h.RunUntil([&] { return h.Shown(u"安装解压失败") || h.ui.cancelButton.Text() == u"重试"; })) << c.name;
    if (c.error == nullptr) {
      EXPECT_TRUE(h.Shown(u"下载完成，正在安装请稍后")) << c.name;
    } else {
      EXPECT_EQ(Utf8(h.ui.Hint.Text()), std::string("下载失败，Error:") + c.error) << c.name;
      EXPECT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data"), 0u) << c.name;
    }
    EXPECT_EQ(h.os.files.files.count(kBase + u"QVOInstall.data.partial"), 0u) << c.name;
  }
}

// --- the countdown and the buttons ---------------------------------------------

TEST(Countdown, CountsDownOneSecondApartThenStartsTheProductAndCloses) {
  using namespace std::chrono_literals;
  Harness h;
  // Set directly because FormShow, which would build it, does not run here.
  h.Form().launchCmd = u"\"C:\\Q\\Quarvo.exe\" -show -oemid:106 ";
  // Starts the countdown on the workers; its steps fall due one clock second apart.
  h.form->startQuarvo();
  for (std::size_t second = 1; second <= 3; ++second) {
    // Not a tick early: a real wait of any length shows nothing new.
    h.clock.Advance(1s - 1ns);
    // The clock is 1 ns short of the tick, and 20 ms of real waiting brings no new text.
    EXPECT_FALSE(h.workers.RunUntil([&] { return h.ui.hints.size() == second; }, 20ms)) << second;
    // The missing nanosecond makes the step due.
    h.clock.Advance(1ns);
    ASSERT_TRUE(h.RunUntil([&] { return h.ui.hints.size() == second; })) << second;
    // The product starts only at the third tick, after the "0 seconds" text.
    EXPECT_EQ(h.os.process.started.empty(), second < 3) << second;
  }
  // Closing follows the start, as a later job.
  ASSERT_TRUE(h.RunUntil([&] { return h.application.closed > 0; }));
  EXPECT_EQ(Utf8All(h.ui.hints), (std::vector<std::string>{"更新完成，2秒后自动启动", "更新完成，1秒后自动启动",
                                                           "更新完成，0秒后自动启动"}));
  // " -shortcuts" is appended to the launch command, whose trailing space makes the double space.
  EXPECT_EQ(h.os.process.started, std::vector<std::u16string>{u"\"C:\\Q\\Quarvo.exe\" -show -oemid:106  -shortcuts"});
  // Termination happens once, after closing.
  EXPECT_EQ(h.application.terminated, 1);
}

TEST(Countdown, ClosingDuringItStartsNothing) {
  using namespace std::chrono_literals;
  Harness h;
  h.Form().startQuarvo();
  // One tick: the first countdown text appears.
  h.clock.Advance(1s);
  ASSERT_TRUE(h.RunUntil([&] { return h.ui.hints.size() == 1; }));
  // Stops the workers while later countdown steps are still pending.
  h.workers.Shutdown();
  // Long past the end of the countdown: nothing of it is left to run.
  h.clock.Advance(10s);
  // A condition that never holds, used only to give any leftover job 50 ms to run.
  h.workers.RunUntil([] { return false; }, 50ms);
  // Nothing was started and no further text appeared.
  EXPECT_TRUE(h.os.process.started.empty());
  EXPECT_EQ(Utf8All(h.ui.hints), (std::vector<std::string>{"更新完成，2秒后自动启动"}));
}

TEST(CancelButtonClick, DispatchesOnTheCaption) {
  Harness h;
  h.Form();
  // Two clicks on the cancel caption only raise isCancel; they neither close the form nor start a
  // request.
  h.ui.cancelButton.SetText(u"取消");
  h.form->cancelButtonClick(nullptr);
  h.form->cancelButtonClick(nullptr);
  EXPECT_TRUE(h.form->isCancel);
  EXPECT_EQ(h.application.closed, 0);
  h.ui.cancelButton.SetText(u"Cancel");  // no caption of ours: nothing happens
  h.form->cancelButtonClick(nullptr);
  EXPECT_EQ(h.application.closed, 0);
  // No click here started a download.
  EXPECT_TRUE(h.network.urls.empty());
  // The minimize button minimizes through the application.
  h.form->MinButtonClick(nullptr);
  EXPECT_EQ(h.application.minimized, 1);
  // The close button closes and terminates once.
  h.form->CloseButtonClick(nullptr);
  EXPECT_EQ(h.application.closed, 1);
  EXPECT_EQ(h.application.terminated, 1);
}

}  // namespace
}  // namespace kivrun::app
