#include <windows.h>

#include <cstring>
#include <string>

#include "tests/zip/file_probe.h"

namespace kivrun::testing {

os::LocalTime ModifiedLocalTime(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
  SYSTEMTIME utc{}, local{};
  ::FileTimeToSystemTime(&data.ftLastWriteTime, &utc);
  ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

std::uint32_t KeptAttributes() { return os::kAttrReadOnly | os::kAttrHidden | os::kAttrSystem | os::kAttrArchive; }

namespace {

bool IsReparsePoint(const std::filesystem::path& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Wine's CreateSymbolicLinkW reports success and makes nothing. What Wine does
// show as a reparse point is a Unix symbolic link to a folder, which Wine lets a
// Windows program make by starting the Unix ln.
std::wstring UnixName(const std::filesystem::path& path) {
  using Convert = char*(CDECL*)(LPCWSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(::GetProcAddress(kernel, "wine_get_unix_file_name")));
  char* name = convert ? convert(path.c_str()) : nullptr;
  if (!name) return {};
  std::wstring out(name, name + std::strlen(name));
  ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

// Starts a Unix program and waits until `done` holds: Wine hands back a handle
// that does not wait for a Unix process, so the effect itself is watched for.
template <typename Done>
bool RunUnix(std::wstring line, Done done) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  for (int i = 0; i < 1000 && !done(); ++i) ::Sleep(10);
  return done();
}

// The Unix name of a path whose last part may be a link: taken from its
// folder's, since Wine translates a link's own path to its target's.
std::wstring UnixNameOfEntry(const std::filesystem::path& path) {
  const std::wstring folder = UnixName(path.parent_path());
  return folder.empty() ? folder : folder + L"/" + path.filename().wstring();
}

bool MakeUnixLink(const std::filesystem::path& link, const std::filesystem::path& target) {
  const std::wstring from = UnixName(target), to = UnixNameOfEntry(link);
  return !from.empty() && !to.empty() &&
         RunUnix(L"/bin/ln -s \"" + from + L"\" \"" + to + L"\"", [&] { return IsReparsePoint(link); });
}

}  // namespace

bool MakeLink(const std::filesystem::path& link, const std::filesystem::path& target, bool folder) {
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) &&
      IsReparsePoint(link)) {
    return true;
  }
  // A Unix link to a file is shown by Wine as the file itself: no such link can
  // be made that the program under test would see as one.
  return folder && MakeUnixLink(link, target);
}

void RemoveLink(const std::filesystem::path& link) {
  if (!IsReparsePoint(link)) return;
  if (::RemoveDirectoryW(link.c_str()) || ::DeleteFileW(link.c_str())) return;
  // Wine removes a Unix link through no Windows call.
  const std::wstring name = UnixNameOfEntry(link);
  if (!name.empty()) {
    RunUnix(L"/bin/rm -f \"" + name + L"\"",
            [&] { return ::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; });
  }
}

}  // namespace kivrun::testing
