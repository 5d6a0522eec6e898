/*
 * Implements the end-to-end helpers with plain Win32 calls: host paths on drive Z:, fresh product
 * folders, whole-file reads, and processes that are started, waited on and killed. Running owns
 * the two handles CreateProcessW fills in and closes both when it goes, killing a process that is
 * still running. TakeMessageBox, WaitForStarts and WaitUntilNoneRuns repeat their check until a
 * steady_clock deadline, sleeping between tries, so a slow start under Wine costs time only up to
 * the time-out.
 */
#include "e2e_support.h"

#include <tlhelp32.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace kivrun::e2e {

std::wstring HostPath(const char* linuxPath) {
  // Each byte is widened on its own, not decoded as UTF-8; "/tmp/a.exe" becomes "Z:\tmp\a.exe".
  std::wstring out = L"Z:";
  for (const char* p = linuxPath; *p; ++p) out.push_back(*p == '/' ? L'\\' : static_cast<wchar_t>(*p));
  return out;
}

std::wstring MakeProductFolder(const std::wstring& name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // Wine reuses process ids from run to run: the clock keeps folders apart.
  static unsigned counter = 0;
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  // GetTempPathW ends its result in a backslash, so the name is appended directly.
  std::wstring root = std::wstring(temp) + L"kivrun-e2e-" + std::to_wstring(now.QuadPart) + L"-" +
                      std::to_wstring(++counter) + L"\\";
  while (!CreateDirectoryW(root.c_str(), nullptr)) root.insert(root.size() - 1, L"x");
  std::wstring folder = root + name + L"\\";
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

bool CopyInto(const std::wstring& file, const std::wstring& folder, const std::wstring& asName) {
  // FALSE lets the copy overwrite a file already at the target.
  return CopyFileW(file.c_str(), (folder + asName).c_str(), FALSE) != 0;
}

std::string ReadAll(const std::wstring& path) {
  // Sharing write as well lets a file that another process still holds open for writing, such as a
  // start record, be read; a file that cannot be opened reads as "".
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string data;
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) data.append(buffer, n);
  CloseHandle(h);
  return data;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

Running::Running(const std::wstring& folder, const std::wstring& exe, const std::wstring& args) {
  // The program path is quoted so that a folder such as "a -show b" stays one argument; a space
  // and args follow only when args is not empty.
  std::wstring line = L"\"" + folder + exe + L"\"" + (args.empty() ? L"" : L" " + args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si, &info_)) {
    // After a failed start info_ is zeroed, so Started() is false and Wait and the destructor do
    // nothing.
    info_ = {};
  }
}

Running::~Running() {
  if (!Started()) return;
  // A zero wait only asks whether the process has ended; one still running is killed with exit
  // code 99.
  if (WaitForSingleObject(info_.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(info_.hProcess, 99);
  CloseHandle(info_.hThread);
  CloseHandle(info_.hProcess);
}

int Running::Wait(std::chrono::milliseconds timeout) {
  if (!Started()) return -1;
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(info_.hProcess, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0) {
    GetExitCodeProcess(info_.hProcess, &code);
  } else {
    // Reached on time-out or on a failed wait; the process is killed so it cannot outlive the
    // test, and -1 is returned.
    TerminateProcess(info_.hProcess, 99);
    code = static_cast<DWORD>(-1);
  }
  return static_cast<int>(code);
}

int RunAndWait(const std::wstring& folder, const std::wstring& exe, const std::wstring& args,
               std::chrono::milliseconds timeout) {
  // The temporary is destroyed after Wait, which has already killed a late process, so the
  // destructor only closes handles.
  return Running(folder, exe, args).Wait(timeout);
}

std::wstring TakeMessageBox(DWORD id, std::chrono::milliseconds timeout) {
  struct Search {
    DWORD id;
    HWND found;
  } search{id, nullptr};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!search.found && std::chrono::steady_clock::now() < deadline) {
    // The captureless lambda converts to the callback type; the Search struct travels through
    // LPARAM.
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
          auto* s = reinterpret_cast<Search*>(param);
          DWORD owner = 0;
          wchar_t cls[16] = {};
          GetWindowThreadProcessId(window, &owner);
          GetClassNameW(window, cls, 16);
          // "#32770" is the dialog class message boxes use; windows of other processes, other
          // classes or hidden ones are passed over.
          if (owner != s->id || lstrcmpW(cls, L"#32770") != 0 || !IsWindowVisible(window)) return TRUE;
          s->found = window;
          // Returning FALSE stops the enumeration at the first match.
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (!search.found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!search.found) return {};
  // A message box's text is the static control with the id 0xFFFF.
  wchar_t text[2048] = {};
  // Text beyond 2048 characters is cut off.
  GetDlgItemTextW(search.found, 0xFFFF, text, 2048);
  // Posting rather than sending keeps this thread from blocking on the box's thread.
  PostMessageW(search.found, WM_COMMAND, IDOK, 0);
  return text;
}

std::vector<std::wstring> WaitForStarts(const std::wstring& folder, std::size_t count,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<std::wstring> lines;
    // The whole file is read and its lines counted afresh on each try.
    std::istringstream in(ReadAll(folder + L"Quarvo.starts.txt"));
    std::string utf8;
    while (std::getline(in, utf8)) {
      // The first call measures the wide length and the second converts; an empty line yields an
      // empty string.
      const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
      std::wstring w(static_cast<std::size_t>(n), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
      lines.push_back(std::move(w));
    }
    // At the deadline whatever lines exist are returned, possibly fewer than count, so callers
    // check the size.
    if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool WaitUntilNoneRuns(const std::wstring& folder, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool running = false;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
      PROCESSENTRY32W entry{};
      entry.dwSize = sizeof entry;
      for (BOOL more = Process32FirstW(snapshot, &entry); more && !running; more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        // Processes that cannot be opened are skipped.
        if (!process) continue;
        wchar_t image[MAX_PATH * 2] = {};
        DWORD size = MAX_PATH * 2;
        // Because folder ends in a backslash, a longer image path whose first folder.size()
        // characters match, case-insensitively, lies inside it.
        if (QueryFullProcessImageNameW(process, 0, image, &size) && size > folder.size() &&
            CompareStringOrdinal(image, static_cast<int>(folder.size()), folder.c_str(),
                                 static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL) {
          // Only WAIT_TIMEOUT counts as running; a process that has ended but still has open
          // handles does not.
          running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
        }
        CloseHandle(process);
      }
      CloseHandle(snapshot);
    }
    // A failed snapshot also counts as none running.
    if (!running) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string Narrow(const std::wstring& s) {
  // The same measure-then-convert pattern as in WaitForStarts, toward UTF-8.
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace kivrun::e2e
