// Program entry: harden the process, then run the updater (app/program.h) on
// the Windows desktop: the layered window, the thread's message loop and the
// system's message box.
#include <windows.h>

#include <string>
#include <string_view>

#ifdef KIVRUN_BENCH_MARKS
#include "app/bench_marks.h"
#endif
#include "app/program.h"
#include "platform/os/error.h"
#include "platform/os/os.h"
#include "platform/os/win32/handle.h"
#include "platform/scene/desktop_window.h"
#include "platform/scene/headless/headless_window.h"
#include "ui/window_assets.h"

namespace {

// The updater runs elevated from a folder that may hold other files: no DLL may
// be picked up from the current directory or the program's folder by name.
// What the loader resolved before this point are KnownDLLs only, which always
// come from System32; every other system DLL is loaded later, by
// os::win32::SystemLibrary.
void RestrictDllSearch() {
  ::SetDllDirectoryW(L"");
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
    // Present from Windows 8, and on Vista and 7 with KB2533623.
    if (auto fn = reinterpret_cast<SetDefaultDllDirectoriesFn>(
            reinterpret_cast<void*>(::GetProcAddress(kernel, "SetDefaultDllDirectories")))) {
      fn(LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
  }
}

#ifdef KIVRUN_FAULT_STOPS
// Test builds of the fault-injection tests only; the program's own build has
// none of this. Ends the process on the spot, as a kill or a power cut would,
// when the recovery or the installation reaches the step that the environment
// variable KIVRUN_FAULT_STOP names: no handle is closed and nothing cleaned up
// by the program itself. Every step is written to the debug output.
void StopAtNamedStep(std::string_view step) {
  static const std::string stop = [] {
    wchar_t value[512] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"KIVRUN_FAULT_STOP", value, 512);
    return n > 0 && n < 512 ? kivrun::os::Utf16ToUtf8(std::u16string(value, value + n)) : std::string();
  }();
  // Each step is told, so that a test learns the order of the files.
  const std::u16string line =
      (step == stop ? u"[Quarvo] Fault stop:" : u"[Quarvo] Step:") + kivrun::os::Utf8ToUtf16(step);
  ::OutputDebugStringW(kivrun::os::win32::W(line));
  if (!stop.empty() && step == stop) ::TerminateProcess(::GetCurrentProcess(), 70);
}
#endif

class Win32Desktop final : public kivrun::app::Desktop {
 public:
  explicit Win32Desktop(kivrun::os::DebugOutput& debug) : debug_(debug) {}

  // The window, or, where no desktop is at hand (a service session, a broken
  // display), its headless twin: the road without an update needs no screen.
  std::unique_ptr<kivrun::scene::UpdateWindow> OpenWindow(bool& onScreen) override {
    try {
      onScreen = true;
      return kivrun::scene::CreateDesktopWindow(kivrun::ui::WindowAssets());
    } catch (const std::exception& e) {
      debug_.Write(u"[Quarvo] window: " + kivrun::MessageOf(e));
      onScreen = false;
      return std::make_unique<kivrun::scene::HeadlessWindow>(kivrun::ui::WindowAssets());
    }
  }
  void RunMessageLoop() override { kivrun::scene::RunMessageLoop(); }
  void Quit() override { ::PostQuitMessage(0); }
  void ShowError(const std::u16string& message) override {
    ::MessageBoxW(nullptr, kivrun::os::win32::W(message), L"Kivrun", MB_OK | MB_ICONERROR);
  }

 private:
  kivrun::os::DebugOutput& debug_;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
#ifdef KIVRUN_BENCH_MARKS
  kivrun::app::bench::Mark("entry");
#endif
  RestrictDllSearch();
  auto& platform = kivrun::os::SystemPlatform();
  Win32Desktop desktop(platform.debug);
  try {
    const auto folder = kivrun::os::FolderOf(platform.process.ModuleFileName());
    auto network = kivrun::app::SystemNetwork(folder);
    kivrun::app::FormSettings settings;
    settings.updateHost = KIVRUN_UPDATE_HOST;
    settings.packagePublicKey = KIVRUN_PACKAGE_PUBLIC_KEY;
    settings.allowUnverifiedPackages = KIVRUN_ALLOW_UNVERIFIED_PACKAGES;
#ifdef KIVRUN_FAULT_STOPS
    settings.installSteps = StopAtNamedStep;
#endif
#ifdef KIVRUN_BENCH_MARKS
    network = kivrun::app::bench::MarkedNetwork(std::move(network), folder);
    settings.installSteps = kivrun::app::bench::MarkInstallStep;
    settings.marks = kivrun::app::bench::Mark;
#endif
    return kivrun::app::RunProgram(platform, desktop, *network, settings);
  } catch (const std::exception& e) {
    desktop.ShowError(kivrun::MessageOf(e));
  }
  return 0;
}
