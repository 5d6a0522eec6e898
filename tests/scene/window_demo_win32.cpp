// Opens the real update window with sample content, for a manual look and for
// the window test that drives it with xdotool under Wine.
//
//   scene_window_demo [--events] [--snapshot <png>] [--animate] [--flood <n>]
//
//   --events     print what happens: the window's place, clicks, the end
//   --snapshot   also write the headless render of the same content
//   --animate    run the progress bar 0..100 % over and over
//   --flood n    a worker thread posts n progress steps at full speed; print
//                how long the main thread took to show them all
//
// The close button closes the window, the minimise button minimises it, and
// the action button only reports its click.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "demo_content.h"
#include "platform/os/text.h"
#include "platform/scene/desktop_window.h"
#include "platform/scene/headless/headless_window.h"
#include "ui/window_assets.h"

namespace {

bool events = false;

void Report(const char* format, ...) {
  if (!events) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// Work for the message loop, run from a thread timer the loop dispatches.
std::function<void()> tick;
void CALLBACK OnTick(HWND, UINT, UINT_PTR, DWORD) {
  if (tick) tick();
}

std::u16string Percent(int n) { return u"升级中，请稍后..." + kivrun::os::AsciiToUtf16(std::to_string(n)) + u"%"; }

}  // namespace

int main(int argc, char** argv) {
  // Plain line feeds: the lines are read by a shell script.
  _setmode(_fileno(stdout), _O_BINARY);
  const char* snapshot = nullptr;
  bool animate = false;
  int flood = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--events")) {
      events = true;
    } else if (!std::strcmp(argv[i], "--snapshot") && i + 1 < argc) {
      snapshot = argv[++i];
    } else if (!std::strcmp(argv[i], "--animate")) {
      animate = true;
    } else if (!std::strcmp(argv[i], "--flood") && i + 1 < argc) {
      flood = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: scene_window_demo [--events] [--snapshot <png>] [--animate] [--flood <n>]\n");
      return 2;
    }
  }
  try {
    auto window = kivrun::scene::CreateDesktopWindow(kivrun::ui::WindowAssets());
    kivrun::scene::demo::ShowSample(*window);
    window->CloseButton.OnClick = [&] {
      Report("click CloseButton\n");
      window->Close();
    };
    window->MinButton.OnClick = [&] {
      Report("click MinButton\n");
      window->Minimize();
    };
    window->cancelButton.OnClick = [&] { Report("click cancelButton\n"); };
    window->OnClosedBySystem = [] { Report("closed by the system\n"); };

    if (snapshot) {
      kivrun::scene::HeadlessWindow headless(kivrun::ui::WindowAssets());
      kivrun::scene::demo::ShowSample(headless);
      headless.SavePng(snapshot);
    }
    kivrun::scene::Scene& scene = window->GetScene();
    Report("missing glyphs: %d %d %d %d\n", scene.MissingGlyphs(scene.Object("Text1")),
           scene.MissingGlyphs(scene.Object("versionHint")), scene.MissingGlyphs(scene.Object("Hint")),
           scene.MissingGlyphs(*kivrun::scene::Scene::Part(scene.Object("cancelButton"), "text")));

    window->Show();
    if (HWND hwnd = ::FindWindowW(L"TForm2", L"Form2")) {
      RECT r{}, work{};
      ::GetWindowRect(hwnd, &r);
      ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
      Report("shown %ld %ld %ld %ld workarea %ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top,
             work.left, work.top, work.right, work.bottom);
    }
    if (flood > 0) {
      // A worker posts progress steps as fast as it can, the way a fast
      // download does; each step changes the bar and the status line on the
      // main thread, and the window paints whenever the queue runs dry.
      static int done = 0;
      static std::chrono::steady_clock::time_point start;
      static kivrun::scene::UpdateWindow* target = nullptr;
      static int total = 0;
      target = window.get();
      total = flood;
      WNDCLASSW wc{};
      wc.lpszClassName = L"SceneDemoSteps";
      wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m != WM_APP) return ::DefWindowProcW(h, m, w, l);
        ++done;
        target->ProgressBar1.SetValue(static_cast<float>(done * 100 / total));
        target->Hint.SetText(Percent(done * 100 / total));
        if (done == total) {
          const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
          std::printf("flood: %d steps in %lld us (%.1f us each)\n", total, static_cast<long long>(us.count()),
                      static_cast<double>(us.count()) / total);
          std::fflush(stdout);
        }
        return 0;
      };
      ::RegisterClassW(&wc);
      HWND steps = ::CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
      start = std::chrono::steady_clock::now();
      std::thread([steps, flood] {
        for (int i = 0; i < flood; ++i) ::PostMessageW(steps, WM_APP, 0, 0);
      }).detach();
    }
    if (animate) {
      int percent = 0;
      tick = [&] {
        percent = (percent + 1) % 101;
        window->ProgressBar1.SetValue(static_cast<float>(percent));
        window->Hint.SetText(Percent(percent));
      };
      ::SetTimer(nullptr, 0, 50, &OnTick);
    }
    const int code = kivrun::scene::RunMessageLoop();
    Report("loop ended %d\n", code);
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scene_window_demo: %s\n", e.what());
    return 1;
  }
}
