#include "platform/os/win32/system_library.h"

#include "platform/os/error.h"
#include "platform/os/os.h"

namespace kivrun::os::win32 {

SystemLibrary::SystemLibrary(const wchar_t* name) : name_(U(name)) {
  // By its full path: a bare name would be matched against the modules already
  // loaded, whatever folder they came from.
  wchar_t folder[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) throw Error(u"Cannot load " + name_ + u". " + SystemMessage(::GetLastError()));
  const std::u16string path = U(folder, n) + u"\\" + name_;
  // The flag keeps the DLLs it imports to System32 too (msasn1.dll, which
  // crypt32.dll imports, is no KnownDLL). Vista and 7 without KB2533623 refuse
  // the flag: there the altered search order looks in the DLL's own folder,
  // System32, first.
  module_.reset(::LoadLibraryExW(W(path), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!module_ && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    module_.reset(::LoadLibraryExW(W(path), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  }
  if (!module_) throw Error(u"Cannot load " + path + u". " + SystemMessage(::GetLastError()));
}

FARPROC SystemLibrary::Address(const char* function) const {
  const FARPROC address = ::GetProcAddress(module_.get(), function);
  if (!address) throw Error(u"Cannot load " + name_ + u": " + AsciiToUtf16(function) + u" is missing.");
  return address;
}

}  // namespace kivrun::os::win32
