// The real desktop window under Wine (or Windows): what the system sees of it
// and how it ends the message loop. Pixels on screen are checked by the
// xdotool test (window_wine_test.sh); these tests drive the window through
// its messages.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/scene/desktop_window.h"
#include "ui/window_assets.h"

namespace kivrun::scene {
namespace {

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) {
      GTEST_SKIP() << "no DISPLAY: the desktop window needs an X display under Wine (e.g. Xvfb :93 and DISPLAY=:93)";
    }
    window = CreateDesktopWindow(ui::WindowAssets());
    hwnd = ::FindWindowW(L"TForm2", L"Form2");
    ASSERT_NE(hwnd, nullptr);
  }
  void TearDown() override {
    window.reset();
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {  // a quit left behind must not end the next loop
    }
  }

  // Runs `step` from inside the message loop, then the loop until it ends.
  // Returns false when the loop did not end within five seconds.
  bool RunLoopWith(std::function<void()> step) {
    pending = std::move(step);
    const UINT_PTR first = ::SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR id, DWORD) {
      ::KillTimer(nullptr, id);
      if (auto s = std::exchange(pending, nullptr)) s();
    });
    const UINT_PTR guard = ::SetTimer(nullptr, 0, 5000, [](HWND, UINT, UINT_PTR id, DWORD) {
      ::KillTimer(nullptr, id);
      timedOut = true;
      ::PostQuitMessage(99);
    });
    timedOut = false;
    RunMessageLoop();
    ::KillTimer(nullptr, first);
    ::KillTimer(nullptr, guard);
    return !timedOut;
  }

  static LPARAM Point(int x, int y) { return MAKELPARAM(x, y); }

  std::unique_ptr<UpdateWindow> window;
  HWND hwnd = nullptr;
  static inline std::function<void()> pending;
  static inline bool timedOut = false;
};

TEST_F(DesktopWindowTest, IsABorderlessLayeredPopupCentredOnTheWorkArea) {
  EXPECT_FALSE(::IsWindowVisible(hwnd));  // created hidden
  window->Show();
  EXPECT_TRUE(::IsWindowVisible(hwnd));
  const LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
  const LONG_PTR exStyle = ::GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME | WS_BORDER));
  EXPECT_TRUE(exStyle & WS_EX_LAYERED);
  EXPECT_TRUE(exStyle & WS_EX_APPWINDOW);
  EXPECT_EQ(::GetWindow(hwnd, GW_OWNER), nullptr);  // it owns its task-bar button

  RECT client{}, place{}, work{};
  ::GetClientRect(hwnd, &client);
  ::GetWindowRect(hwnd, &place);
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  EXPECT_EQ(client.right, 554);
  EXPECT_EQ(client.bottom, 394);
  EXPECT_EQ(place.left, work.left + (work.right - work.left - 554) / 2);
  EXPECT_EQ(place.top, work.top + (work.bottom - work.top - 394) / 2);
}

TEST_F(DesktopWindowTest, CloseDestroysTheWindowAndEndsTheLoop) {
  window->Show();
  ASSERT_TRUE(RunLoopWith([&] { window->Close(); }));
  EXPECT_FALSE(::IsWindow(hwnd));
  EXPECT_TRUE(window->Closed());
  // Controls stay safe to use once the window is gone.
  window->Hint.SetText(u"更新任务已取消");
  window->Close();
}

TEST_F(DesktopWindowTest, SystemCloseEndsTheLoopAndIsReported) {
  int reported = 0;
  window->OnClosedBySystem = [&] { ++reported; };
  window->Show();
  ASSERT_TRUE(RunLoopWith([&] { ::PostMessageW(hwnd, WM_CLOSE, 0, 0); }));
  EXPECT_FALSE(::IsWindow(hwnd));
  EXPECT_EQ(reported, 1);
}

TEST_F(DesktopWindowTest, ClickOnAButtonRunsItsCallbackOnRelease) {
  std::vector<std::string> clicks;
  window->cancelButton.OnClick = [&] { clicks.push_back("cancel"); };
  window->MinButton.OnClick = [&] { clicks.push_back("min"); };
  window->CloseButton.OnClick = [&] {
    clicks.push_back("close");
    window->Close();
  };
  window->Show();
  ASSERT_TRUE(RunLoopWith([&] {
    for (auto [x, y] : {std::pair{277, 334}, {476, 43}, {511, 43}}) {
      ::PostMessageW(hwnd, WM_MOUSEMOVE, 0, Point(x, y));
      ::PostMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, Point(x, y));
      ::PostMessageW(hwnd, WM_LBUTTONUP, 0, Point(x, y));
    }
  }));
  EXPECT_EQ(clicks, (std::vector<std::string>{"cancel", "min", "close"}));
}

TEST_F(DesktopWindowTest, MinimisesAndRestores) {
  window->Show();
  // The pointer over the minimise button, as when it was clicked.
  ::SendMessageW(hwnd, WM_MOUSEMOVE, 0, Point(476, 43));
  const Node* minimise = window->GetScene().HitTest(476, 43);
  ASSERT_NE(minimise, nullptr);
  EXPECT_TRUE(minimise->isMouseOver);
  window->Minimize();
  EXPECT_TRUE(::IsIconic(hwnd));
  ::ShowWindow(hwnd, SW_RESTORE);  // what the task-bar button does
  EXPECT_FALSE(::IsIconic(hwnd));
  EXPECT_TRUE(::IsWindowVisible(hwnd));
  // Restored under a pointer that moved on meanwhile: no button looks hovered.
  EXPECT_FALSE(minimise->isMouseOver);
}

// The program's window definition with a task-bar icon that does not decode:
// its failure comes after the window exists and has registered itself.
class BrokenIconAssets final : public AssetSource {
 public:
  BrokenIconAssets() {
    const auto form = ui::WindowAssets().Find(kFormFile);
    form_.assign(form.begin(), form.end());
    const std::string from = R"("icon": "logo.png")", to = R"("icon": "broken.png")";
    const auto at = form_.find(from);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) form_.replace(at, from.size(), to);
  }
  std::span<const std::uint8_t> Find(std::string_view name) const override {
    if (name == kFormFile) return {reinterpret_cast<const std::uint8_t*>(form_.data()), form_.size()};
    if (name == "broken.png") return broken_;
    return ui::WindowAssets().Find(name);
  }

 private:
  std::string form_;
  static constexpr std::uint8_t broken_[] = {0x89, 'P', 'N', 'G', 0, 0, 0, 0};
};

TEST(DesktopWindow, AFailureAfterCreationLeavesNoWindowBehind) {
  if (::GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) GTEST_SKIP() << "no DISPLAY";
  const BrokenIconAssets assets;
  EXPECT_ANY_THROW(CreateDesktopWindow(assets));
  // No window is left whose messages would reach the object that is gone,
  // and its destruction asked no loop to end.
  EXPECT_EQ(::FindWindowW(L"TForm2", L"Form2"), nullptr);
  MSG msg;
  EXPECT_FALSE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  // A window made afterwards works as ever.
  auto window = CreateDesktopWindow(ui::WindowAssets());
  EXPECT_NE(::FindWindowW(L"TForm2", L"Form2"), nullptr);
}

}  // namespace
}  // namespace kivrun::scene
