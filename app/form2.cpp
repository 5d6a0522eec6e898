#include "app/form2.h"

#include <string>

#include "params/fs_param.h"
#include "platform/os/error.h"

namespace kivrun::app {
namespace {

std::u16string Quoted(const std::u16string& path) { return u"\"" + path + u"\""; }

}  // namespace

TForm2::TForm2(os::Platform& platform, Application& application) : platform_(platform), application_(application) {}

void TForm2::FormCreate(void* /*sender*/) {}

std::u16string TForm2::BaseFolder() const { return os::FolderOf(platform_.process.ModuleFileName()); }

void TForm2::FormShow(void* /*sender*/) {
  if (!EnsureOwnName()) return;

  paramText = params::TFsParamManager(platform_.process.CommandLine()).GetParamText();

  const std::u16string base = BaseFolder();
  const std::u16string showSwitch = u" -show -oemid:";
  launchCmd = Quoted(base + kProductFileName) + showSwitch + os::AsciiToUtf16(std::to_string(kOemId)) + u" " +
              paramText;
  // "onbg" (background start) drops only the switch that we put behind the
  // path: the spaces around it stay, and the path and pass-through are untouched.
  if (paramText.find(u"onbg") != std::u16string::npos) {
    launchCmd.erase(Quoted(base + kProductFileName).size() + 1, 5);
  }

  WriteTlsLibraries();

  if (!NeedUpdate()) {
    platform_.process.Start(launchCmd);
    CloseButtonClick(nullptr);
    return;
  }
}

bool TForm2::EnsureOwnName() {
  const std::u16string self = platform_.process.ModuleFileName();
  if (os::EqualsAsciiNoCase(os::FileNameOf(self), kOwnFileName)) return true;
  // A copy saved under another name (a browser's "Kivrun (1).exe") takes its
  // proper name; when that name is taken, the file already there is started.
  const std::u16string proper = os::FolderOf(self) + kOwnFileName;
  platform_.files.Rename(self, proper);
  platform_.process.Start(Quoted(proper));
  CloseButtonClick(nullptr);
  return false;
}

void TForm2::WriteTlsLibraries() {
  static constexpr struct {
    const char16_t* resource;
    const char16_t* file;
  } kLibraries[] = {{u"LIBEAY32", u"libeay32.dll"}, {u"SSLEAY32", u"ssleay32.dll"}};
  for (const auto& lib : kLibraries) {
    // A missing resource is a broken build and reaches the error box; a file
    // that cannot be written (another process holds it) is passed over.
    const auto bytes = platform_.resources.Load(u"CONFIG", lib.resource);
    try {
      platform_.files.WriteWhole(BaseFolder() + lib.file, bytes);
    } catch (const Error&) {
    }
  }
}

bool TForm2::NeedUpdate() { return false; }

void TForm2::CloseButtonClick(void* /*sender*/) {
  application_.CloseForm();
  application_.Terminate();
}

void TForm2::MinButtonClick(void* /*sender*/) { application_.Minimize(); }

}  // namespace kivrun::app
