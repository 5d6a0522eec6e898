// Program entry: harden the process, create the form, run start-up, and (once
// an update is due) the message loop.
#include <windows.h>

#include "app/form2.h"
#include "platform/os/error.h"
#include "platform/os/os.h"
#include "platform/os/win32/handle.h"

namespace {

// The updater runs elevated from a folder that may hold other files: no DLL may
// be picked up from the current directory or the program's folder by name.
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

class Win32Application final : public kivrun::app::Application {
 public:
  void CloseForm() override { closed_ = true; }
  void Terminate() override { terminated_ = true; }
  void Minimize() override {}
  void ShowError(const std::u16string& message) override {
    ::MessageBoxW(nullptr, kivrun::os::win32::W(message), L"Kivrun", MB_OK | MB_ICONERROR);
  }
  bool Ended() const { return closed_ || terminated_; }

 private:
  bool closed_ = false;
  bool terminated_ = false;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  RestrictDllSearch();
  Win32Application application;
  kivrun::app::TForm2 form(kivrun::os::SystemPlatform(), application);
  form.FormCreate(nullptr);
  try {
    form.FormShow(nullptr);
  } catch (const std::exception& e) {
    application.ShowError(kivrun::MessageOf(e));
  }
  return 0;
}
