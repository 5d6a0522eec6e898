// Program entry: harden the process, create the scheduler, the window and the
// form, run start-up and, when an update is due, the message loop. The form is
// destroyed only after the scheduler has waited for its jobs.
#include <windows.h>

#include <string>
#include <string_view>

#include "app/form2.h"
#ifdef KIVRUN_BENCH_MARKS
#include "app/bench_marks.h"
#endif
#include "app/window_controls.h"
#include "platform/jobs/workers.h"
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

// The window, or, where no desktop is at hand (a service session, a broken
// display), its headless twin: the road without an update needs no screen.
std::unique_ptr<kivrun::scene::UpdateWindow> CreateWindowOrHeadless(bool& onScreen, kivrun::os::DebugOutput& debug) {
  try {
    onScreen = true;
    return kivrun::scene::CreateDesktopWindow(kivrun::ui::WindowAssets());
  } catch (const std::exception& e) {
    debug.Write(u"[Quarvo] window: " + kivrun::MessageOf(e));
    onScreen = false;
    return std::make_unique<kivrun::scene::HeadlessWindow>(kivrun::ui::WindowAssets());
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

class Win32Application final : public kivrun::app::Application {
 public:
  Win32Application(kivrun::scene::UpdateWindow& window, kivrun::jobs::Workers& workers)
      : window_(window), workers_(workers) {}
  void CloseForm() override {
    closed_ = true;
    // Steps already queued must not reach the controls of a closed window.
    workers_.Stop();
    window_.Close();
  }
  void Terminate() override {
    closed_ = true;
    workers_.Stop();
    ::PostQuitMessage(0);
  }
  void Minimize() override { window_.Minimize(); }
  void ShowError(const std::u16string& message) override {
    ::MessageBoxW(nullptr, kivrun::os::win32::W(message), L"Kivrun", MB_OK | MB_ICONERROR);
  }
  bool Closed() const { return closed_; }

 private:
  kivrun::scene::UpdateWindow& window_;
  kivrun::jobs::Workers& workers_;
  bool closed_ = false;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
#ifdef KIVRUN_BENCH_MARKS
  kivrun::app::bench::Mark("entry");
#endif
  RestrictDllSearch();
  auto& platform = kivrun::os::SystemPlatform();
  auto& workers = kivrun::jobs::Global();
#ifdef KIVRUN_BENCH_MARKS
  kivrun::app::bench::Mark("scheduler");
#endif
  try {
    bool onScreen = false;
    auto window = CreateWindowOrHeadless(onScreen, platform.debug);
    kivrun::app::WindowControls controls(*window);
    Win32Application application(*window, workers);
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
    kivrun::app::bench::Mark("form");
    network = kivrun::app::bench::MarkedNetwork(std::move(network), folder);
    settings.installSteps = kivrun::app::bench::MarkInstallStep;
    settings.marks = kivrun::app::bench::Mark;
#endif
    kivrun::app::TForm2 form(platform, application, *network, workers, controls.controls, settings);
    window->cancelButton.OnClick = [&form] { form.cancelButtonClick(nullptr); };
    window->CloseButton.OnClick = [&form] { form.CloseButtonClick(nullptr); };
    window->MinButton.OnClick = [&form] { form.MinButtonClick(nullptr); };
    window->OnClosedBySystem = [&application] { application.Terminate(); };

    form.FormCreate(nullptr);
    bool updateDue = false;
    try {
      form.FormShow(nullptr);
      updateDue = !application.Closed();
    } catch (const std::exception& e) {
      // As the framework does for an error while a form is shown: report it,
      // then open the window idle; its close button ends the program.
      application.ShowError(kivrun::MessageOf(e));
    }
    if (!application.Closed() && onScreen) {
      window->Show();
      kivrun::scene::RunMessageLoop();
    } else if (updateDue) {
      // An update is due and no window can show it. Ending quietly would leave
      // the user with neither the update nor the product: the product starts
      // as it is, and the update is offered again at its next start.
      application.CloseForm();
      workers.Shutdown();
      platform.debug.Write(u"[Quarvo] no window to show the update in; the installed version starts");
      platform.process.Start(form.launchCmd);
    }
    // The window is gone; running jobs end before the form they use does.
    workers.Shutdown();
  } catch (const std::exception& e) {
    workers.Shutdown();
    ::MessageBoxW(nullptr, kivrun::os::win32::W(kivrun::MessageOf(e)), L"Kivrun", MB_OK | MB_ICONERROR);
  }
  return 0;
}
