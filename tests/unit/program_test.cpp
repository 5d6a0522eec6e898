// The program's run as the entry drives it, with a desktop of the test's own:
// whichever way the run ends, no job outlives the form it uses. Built for the
// host (under ASan in host-asan, which reports a job that reaches a destroyed
// form) and for Windows, where it runs under Wine.
#include "app/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fake_platform.h"
#include "form_fakes.h"
#include "platform/os/error.h"
#include "platform/scene/headless/headless_window.h"
#include "ui/window_assets.h"

namespace kivrun::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetwork;
using testing::FakePlatform;

const std::u16string kBase = u"C:\\Program Files\\Quarvo\\";
const std::u16string kLaunch = u"\"" + kBase + u"Quarvo.exe\" -show -oemid:106 ";

// The updater as started from the product folder, beside the product at
// `installed` when one is given.
void PlaceUpdater(FakePlatform& os, const char16_t* installed = nullptr) {
  os.process.moduleFileName = kBase + u"Kivrun.exe";
  os.process.commandLine = u"\"" + kBase + u"Kivrun.exe\"";
  if (installed) {
    os.files.files[kBase + u"Quarvo.exe"] = {'M', 'Z'};
    os.versions.fileVersions[kBase + u"Quarvo.exe"] = installed;
  }
}

// A flag that threads can wait on, for a while at most.
class Signal {
 public:
  void Raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [this] { return raised_; });
  }
  bool Raised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// A window whose showing fails, as a font or the renderer might fail, once
// the download it shows is under way; it tells when it is destroyed.
class FailingWindow final : public scene::UpdateWindow {
 public:
  FailingWindow(Signal& downloading, Signal& destroyed)
      : UpdateWindow(ui::WindowAssets(), scene::SystemFontSource()), downloading_(downloading), destroyed_(destroyed) {}
  ~FailingWindow() override { destroyed_.Raise(); }

  void Show() override {
    EXPECT_TRUE(downloading_.WaitFor(20s));
    throw Error("The window cannot be shown.");
  }
  void Close() override { closed_ = true; }
  void Minimize() override {}
  bool Closed() const override { return closed_; }

 private:
  Signal& downloading_;
  Signal& destroyed_;
  bool closed_ = false;
};

class TestDesktop final : public Desktop {
 public:
  TestDesktop(Signal& downloading, Signal& destroyed) : downloading_(downloading), destroyed_(destroyed) {}
  std::unique_ptr<scene::UpdateWindow> OpenWindow(bool& onScreen) override {
    onScreen = screen;
    if (!screen) return std::make_unique<scene::HeadlessWindow>(ui::WindowAssets());
    return std::make_unique<FailingWindow>(downloading_, destroyed_);
  }
  void RunMessageLoop() override { ++loops; }
  void Quit() override { ++quits; }
  void ShowError(const std::u16string& message) override { errors.push_back(message); }

  bool screen = true;  // false: no desktop at hand, as in a service session
  int loops = 0;
  int quits = 0;
  std::vector<std::u16string> errors;

 private:
  Signal& downloading_;
  Signal& destroyed_;
};

TEST(RunProgram, AWindowThatFailsToShowWhileTheDownloadRunsOutlivesTheDownload) {
  FakePlatform os;
  PlaceUpdater(os);
  FakeNetwork network;
  Signal downloading, windowGone;
  bool windowWentDuringTheDownload = false;
  // No product installed: the update is due and its download starts before
  // the window is shown.
  network.scripts.push_back(FakeNetwork::Reply(
      R"({"Code":0,"Data":{"LatestVersion":"2.0","DownloadUrl":"http://h/p.zip","UpdateContent":"notes"}})"));
  network.scripts.push_back([&](const std::u16string&, net::BodySink& sink, net::WorkEvents* events,
                                net::Transfer& transfer) -> net::GetResult {
    events->WorkBegin(transfer, 4);
    sink.Write(std::vector<std::uint8_t>{'a', 'b'});
    events->Work(transfer, 2);
    downloading.Raise();
    // The showing fails meanwhile. Whatever the run does on its way out, the
    // window (and the form before it) must still be there when the download
    // goes on and fails.
    windowWentDuringTheDownload = windowGone.WaitFor(300ms);
    throw Error("Connection reset by peer.");
  });
  TestDesktop desktop(downloading, windowGone);
  FormSettings settings{u"update.example", "", false, {}, {}};

  EXPECT_EQ(RunProgram(os.platform, desktop, network, settings), 0);

  EXPECT_FALSE(windowWentDuringTheDownload);
  EXPECT_TRUE(windowGone.Raised());
  // The download ended as a failure does, and its step was dropped unrun.
  ASSERT_FALSE(os.debug.lines.empty());
  EXPECT_EQ(os.debug.lines.back(), u"[Quarvo] DownloadScreen Error:Connection reset by peer.");
  EXPECT_EQ(desktop.errors, std::vector<std::u16string>{u"The window cannot be shown."});
  EXPECT_EQ(desktop.loops, 0);
  EXPECT_TRUE(os.process.started.empty());
  EXPECT_EQ(os.files.files.count(kBase + u"QVOInstall.data.partial"), 0u);
}

TEST(RunProgram, WithoutAnUpdateStartsTheProductAndShowsNoWindow) {
  FakePlatform os;
  PlaceUpdater(os, u"2.0.0.0");
  FakeNetwork network;
  network.scripts.push_back(FakeNetwork::Reply(R"({"Code":0,"Data":{"LatestVersion":"2.0"}})"));
  Signal unused, windowGone;
  TestDesktop desktop(unused, windowGone);
  FormSettings settings{u"update.example", "", false, {}, {}};

  EXPECT_EQ(RunProgram(os.platform, desktop, network, settings), 0);

  EXPECT_EQ(os.process.started, std::vector<std::u16string>{kLaunch});
  EXPECT_EQ(desktop.loops, 0);
  EXPECT_EQ(desktop.quits, 1);
  EXPECT_TRUE(desktop.errors.empty());
  EXPECT_TRUE(windowGone.Raised());
}

TEST(RunProgram, WithoutAScreenAnUpdateDueStartsTheInstalledProductAndFetchesNothing) {
  FakePlatform os;
  PlaceUpdater(os, u"1.0.0.0");
  FakeNetwork network;
  network.scripts.push_back(FakeNetwork::Reply(
      R"({"Code":0,"Data":{"LatestVersion":"2.0","DownloadUrl":"http://h/p.zip","UpdateContent":"notes"}})"));
  // Were the download posted, a worker could pick it up before the run ends
  // and hold the product back until the whole package had arrived.
  network.scripts.push_back(FakeNetwork::Body({"PK"}, 2));
  Signal unused, windowGone;
  TestDesktop desktop(unused, windowGone);
  desktop.screen = false;
  FormSettings settings{u"update.example", "", false, {}, {}};

  EXPECT_EQ(RunProgram(os.platform, desktop, network, settings), 0);

  EXPECT_EQ(network.urls.size(), 1u);  // the query alone
  EXPECT_EQ(os.process.started, std::vector<std::u16string>{kLaunch});
  EXPECT_EQ(os.debug.lines.back(), u"[Quarvo] no window to show the update in; the installed version starts");
  for (const auto& [path, bytes] : os.files.files) {
    EXPECT_EQ(path.find(u"QVOInstall"), std::u16string::npos) << os::Utf16ToUtf8(path);
  }
  EXPECT_EQ(desktop.loops, 0);
  EXPECT_TRUE(desktop.errors.empty());
}

}  // namespace
}  // namespace kivrun::app
