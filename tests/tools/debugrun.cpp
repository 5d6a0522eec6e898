// debugrun: watch a program's debug output, the way a developer does on Windows.
//
// Usage
//   debugrun.exe [--timeout <ms>] [--plain-debugger] [--] <program> [arguments...]
//
// Starts the rest of its own command line, exactly as written (quotes included), as
// its debuggee and prints each string the debuggee sends to OutputDebugString as one
// UTF-8 line on stdout, stamped with the milliseconds since the debuggee was started:
//   [  2034 ms] [Quarvo] GetLastestVersion Url:https://...
// A trailing line break of a string is dropped; line breaks inside it are shown as
// \r and \n, so one string is always one line. An exception the debuggee does not
// handle is reported on stderr. debugrun exits with the debuggee's exit code; after
// --timeout it kills the debuggee, whose exit code is then 124.
//
// Under Wine (8.0) a debugger breaks the debuggee's C++ exceptions: every exception
// then makes a round trip through the debugger, after which the unwinder restores
// wrong registers and the program crashes in its catch. So under Wine, debugrun
// clears the debuggee's "being debugged" flag, which makes Wine dispatch exceptions
// inside the process as it does without a debugger; the debug strings then no longer
// come as debug events but through the system-wide DBWIN buffer that OutputDebugString
// writes when no debugger took the string, and debugrun reads them there (only its
// own debuggee's). --plain-debugger turns this off. On Windows nothing of it applies.
// Wine passes OutputDebugStringW on in the ANSI code page only, so text outside that
// code page arrives as "?": run Wine with LC_ALL=zh_CN.UTF-8 (code page 936) to see
// Chinese text. The debuggee must have debugrun's bitness.
//
// Sections: output, command line, the DBWIN reader, the debug loop, main.
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/win32/handle.h"

namespace {

using kivrun::os::win32::KernelHandle;
using Clock = std::chrono::steady_clock;

constexpr DWORD kTimeoutExitCode = 124;        // what timeout(1) reports, so scripts read it alike
constexpr DWORD kKillGraceMs = 5000;           // a killed debuggee must report its exit by then
constexpr DWORD kWx86Breakpoint = 0x4000001F;  // the loader's breakpoint in a 32-bit debuggee

// --- output ---------------------------------------------------------------------

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

// Writes whole lines, from any thread. A console takes UTF-16 (it would read UTF-8
// bytes in its own code page); a pipe or file, which test scripts see, takes UTF-8.
class LineWriter {
 public:
  explicit LineWriter(DWORD which) : handle_(GetStdHandle(which)) {
    DWORD mode = 0;
    console_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE && GetConsoleMode(handle_, &mode);
  }
  void Line(const std::wstring& text) {
    const std::wstring line = text + L"\n";
    const std::lock_guard<std::mutex> lock(mutex_);
    DWORD done = 0;
    if (console_) {
      WriteConsoleW(handle_, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
    } else if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
      const std::string bytes = ToUtf8(line);
      WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    }
  }

 private:
  std::mutex mutex_;
  HANDLE handle_;
  bool console_ = false;
};

std::wstring Stamp(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  wchar_t buf[32];
  swprintf(buf, 32, L"[%6lld ms] ", static_cast<long long>(ms));
  return buf;
}

// One debug string as one line: the usual trailing line break goes, and a line
// break inside the string is shown as \r or \n rather than breaking the line.
std::wstring OneLine(std::wstring text) {
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'\n') {
      out += L"\\n";
    } else if (c == L'\r') {
      out += L"\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// --- command line ---------------------------------------------------------------

// Skips one argument the way the C runtime splits a command line: whitespace ends
// it outside quotes; 2n backslashes before a quote are n backslashes and a quote
// that toggles, 2n+1 are n backslashes and a literal quote. The program name (the
// first argument) knows no backslash escapes.
const wchar_t* SkipArgument(const wchar_t* p, bool programName, std::wstring* value) {
  bool quoted = false;
  while (*p != 0 && (quoted || (*p != L' ' && *p != L'\t'))) {
    if (programName) {
      if (*p == L'"') {
        quoted = !quoted;
      } else if (value) {
        *value += *p;
      }
      ++p;
      continue;
    }
    std::size_t slashes = 0;
    while (*p == L'\\') {
      ++slashes;
      ++p;
    }
    if (*p == L'"') {
      if (value) value->append(slashes / 2, L'\\');
      if (slashes % 2 == 1) {
        if (value) *value += L'"';
      } else if (quoted && p[1] == L'"') {  // "" inside quotes is a literal quote
        if (value) *value += L'"';
        ++p;
      } else {
        quoted = !quoted;
      }
      ++p;
    } else {
      if (value) value->append(slashes, L'\\');
      if (slashes == 0 && *p != 0) {
        if (value) *value += *p;
        ++p;
      }
    }
  }
  return p;
}

const wchar_t* SkipBlanks(const wchar_t* p) {
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

struct Options {
  DWORD timeoutMs = INFINITE;
  bool plainDebugger = false;
  std::wstring commandLine;  // the debuggee's, verbatim
};

bool ParseOptions(const wchar_t* line, Options& options) {
  const wchar_t* p = SkipBlanks(SkipArgument(line, true, nullptr));
  for (;;) {
    std::wstring arg;
    const wchar_t* next = SkipBlanks(SkipArgument(p, false, &arg));
    if (arg == L"--") {
      p = next;
      break;
    }
    if (arg == L"--timeout") {
      std::wstring value;
      next = SkipBlanks(SkipArgument(next, false, &value));
      wchar_t* end = nullptr;
      const unsigned long ms = wcstoul(value.c_str(), &end, 10);
      if (value.empty() || *end != 0 || ms >= INFINITE) return false;
      options.timeoutMs = static_cast<DWORD>(ms);
      p = next;
      continue;
    }
    if (arg == L"--plain-debugger") {
      options.plainDebugger = true;
      p = next;
      continue;
    }
    if (arg.size() > 1 && arg[0] == L'-' && arg[1] == L'-') return false;
    break;
  }
  options.commandLine = p;
  return !options.commandLine.empty();
}

std::wstring FromAnsi(const char* bytes, std::size_t size) {
  if (size == 0) return {};
  // The debuggee converted with its ANSI code page, which is ours as well.
  const int n = MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), text.data(), n);
  return text;
}

// --- the DBWIN reader -------------------------------------------------------------

struct ViewTraits {
  using pointer = const void*;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer p) noexcept { UnmapViewOfFile(p); }
};
using MappedView = kivrun::os::win32::unique_handle<ViewTraits>;

// The reader's side of the DBWIN protocol: it signals "buffer ready", a writer takes
// the mutex, fills the buffer (process id, then the ANSI string) and signals "data
// ready". Every process of the session may write, so lines are kept only when they
// come from the debuggee.
class DbwinReader {
 public:
  static constexpr DWORD kBufferSize = 4096;

  bool Open(LineWriter& err) {
    bufferReady_.reset(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY"));
    dataReady_.reset(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY"));
    mapping_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBufferSize, L"DBWIN_BUFFER"));
    const bool shared = GetLastError() == ERROR_ALREADY_EXISTS;
    stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!bufferReady_ || !dataReady_ || !mapping_ || !stop_) return false;
    view_.reset(MapViewOfFile(mapping_.get(), FILE_MAP_READ, 0, 0, kBufferSize));
    if (!view_) return false;
    // Two readers take turns on one buffer, each dropping what the other wanted.
    if (shared) err.Line(L"debugrun: another debug-output reader is running; lines may be lost");
    return true;
  }

  void Start(LineWriter& out, Clock::time_point start) {
    thread_ = std::thread([this, &out, start] { Run(out, start); });
  }
  void SetProcessId(DWORD pid) { pid_.store(pid); }

  // Stops after the string that is already waiting, if any: the debuggee's last
  // string is written before it exits, so it is in the buffer by now.
  void Stop() {
    if (!thread_.joinable()) return;
    SetEvent(stop_.get());
    thread_.join();
  }
  ~DbwinReader() { Stop(); }

 private:
  void Run(LineWriter& out, Clock::time_point start) {
    const auto* buffer = static_cast<const char*>(view_.get());
    const HANDLE waits[2] = {dataReady_.get(), stop_.get()};  // data first: drained before stop
    SetEvent(bufferReady_.get());
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
      DWORD pid = 0;
      std::memcpy(&pid, buffer, sizeof pid);
      if (pid != 0 && pid == pid_.load()) {
        const char* text = buffer + sizeof pid;
        out.Line(Stamp(start) + OneLine(FromAnsi(text, strnlen(text, kBufferSize - sizeof pid))));
      }
      SetEvent(bufferReady_.get());
    }
  }

  KernelHandle bufferReady_, dataReady_, mapping_, stop_;
  MappedView view_;
  std::atomic<DWORD> pid_{0};
  std::thread thread_;
};

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Clears BeingDebugged in the debuggee's process environment block (the byte at
// offset 2), the flag by which Wine decides to send exceptions to the debugger.
bool ClearBeingDebugged(HANDLE process) {
  PROCESS_BASIC_INFORMATION info{};
  ULONG got = 0;
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &info, sizeof info, &got) != 0 ||
      info.PebBaseAddress == nullptr) {
    return false;
  }
  const BYTE zero = 0;
  SIZE_T written = 0;
  return WriteProcessMemory(process, reinterpret_cast<BYTE*>(info.PebBaseAddress) + 2, &zero, 1, &written) &&
         written == 1;
}

// --- the debug loop -------------------------------------------------------------

using WaitFn = BOOL(WINAPI*)(LPDEBUG_EVENT, DWORD);

// WaitForDebugEventEx (Windows 10) lets OutputDebugStringW arrive as UTF-16; the
// older call gets the debuggee's ANSI conversion of it, which loses every character
// outside the debuggee's code page.
WaitFn DebugEventWaiter() {
  if (HMODULE k32 = GetModuleHandleW(L"kernel32.dll")) {
    if (FARPROC f = GetProcAddress(k32, "WaitForDebugEventEx")) {
      return reinterpret_cast<WaitFn>(reinterpret_cast<void (*)()>(f));
    }
  }
  return &WaitForDebugEvent;
}

std::wstring ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info) {
  // The length is a WORD of characters, terminator included: at most 64 K of them.
  const std::size_t chars = info.nDebugStringLength;
  if (chars == 0) return {};
  if (info.fUnicode) {
    std::wstring text(chars, L'\0');
    SIZE_T got = 0;
    if (!ReadProcessMemory(process, info.lpDebugStringData, text.data(), chars * sizeof(wchar_t), &got)) {
      return L"<unreadable debug string>";
    }
    text.resize(got / sizeof(wchar_t));
    text.resize(wcsnlen(text.c_str(), text.size()));
    return text;
  }
  std::string bytes(chars, '\0');
  SIZE_T got = 0;
  if (!ReadProcessMemory(process, info.lpDebugStringData, bytes.data(), chars, &got)) {
    return L"<unreadable debug string>";
  }
  return FromAnsi(bytes.data(), strnlen(bytes.c_str(), got));
}

// The debugger owns the image file handle that each of these events carries. It is
// closed at once, so that debugrun holds none of the debuggee's files open: a test
// of an updater goes on to replace or delete exactly those files.
void CloseImageFile(HANDLE file) {
  if (file != nullptr && file != INVALID_HANDLE_VALUE) KernelHandle owned(file);
}

DWORD Debug(const Options& options, LineWriter& out, LineWriter& err) {
  std::wstring commandLine = options.commandLine;  // CreateProcessW may write to it
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  DbwinReader dbwin;
  const bool workAround = !options.plainDebugger && UnderWine();
  if (workAround && !dbwin.Open(err)) {
    err.Line(L"debugrun: cannot open the DBWIN buffer (error " + std::to_wstring(GetLastError()) + L")");
    return 1;
  }
  const Clock::time_point start = Clock::now();
  // Handles are inherited so that a console debuggee writes where we write.
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr,
                      &si, &pi)) {
    err.Line(L"debugrun: cannot start " + options.commandLine + L" (error " + std::to_wstring(GetLastError()) + L")");
    return 1;
  }
  const KernelHandle process(pi.hProcess);
  const KernelHandle thread(pi.hThread);
  if (workAround) {
    // The debuggee runs no code of its own before its first debug event is
    // continued, so it cannot write a string before the reader knows its id.
    dbwin.SetProcessId(pi.dwProcessId);
    dbwin.Start(out, start);
  }
  const WaitFn wait = DebugEventWaiter();
  bool killed = false;
  Clock::time_point giveUp = Clock::time_point::max();
  if (options.timeoutMs != INFINITE) giveUp = start + std::chrono::milliseconds(options.timeoutMs);

  for (;;) {
    DWORD waitMs = INFINITE;
    if (giveUp != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now()).count();
      waitMs = left > 0 ? static_cast<DWORD>(left) : 0;
    }
    DEBUG_EVENT ev{};
    if (!wait(&ev, waitMs)) {
      if (GetLastError() != ERROR_SEM_TIMEOUT) {
        err.Line(L"debugrun: waiting for debug events failed (error " + std::to_wstring(GetLastError()) + L")");
        return 1;
      }
      if (killed) {
        err.Line(L"debugrun: the killed debuggee did not exit");
        return kTimeoutExitCode;
      }
      err.Line(Stamp(start) + L"debugrun: time-out after " + std::to_wstring(options.timeoutMs) +
               L" ms, debuggee killed");
      TerminateProcess(process.get(), kTimeoutExitCode);
      killed = true;
      giveUp = Clock::now() + std::chrono::milliseconds(kKillGraceMs);
      continue;
    }

    DWORD status = DBG_CONTINUE;
    switch (ev.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        CloseImageFile(ev.u.CreateProcessInfo.hFile);
        if (workAround && !ClearBeingDebugged(process.get())) {
          err.Line(L"debugrun: cannot clear the debuggee's debug flag; its C++ exceptions may crash it");
        }
        break;
      case LOAD_DLL_DEBUG_EVENT:
        CloseImageFile(ev.u.LoadDll.hFile);
        break;
      case OUTPUT_DEBUG_STRING_EVENT:
        out.Line(Stamp(start) + OneLine(ReadDebugString(process.get(), ev.u.DebugString)));
        break;
      case EXCEPTION_DEBUG_EVENT: {
        const EXCEPTION_RECORD& rec = ev.u.Exception.ExceptionRecord;
        // Breakpoints are the loader's greeting to a debugger; everything else
        // belongs to the debuggee's own handlers.
        if (rec.ExceptionCode != EXCEPTION_BREAKPOINT && rec.ExceptionCode != kWx86Breakpoint) {
          status = DBG_EXCEPTION_NOT_HANDLED;
          if (!ev.u.Exception.dwFirstChance) {
            wchar_t buf[96];
            swprintf(buf, 96, L"debugrun: unhandled exception 0x%08lX at %p", rec.ExceptionCode, rec.ExceptionAddress);
            err.Line(Stamp(start) + buf);
          }
        }
        break;
      }
      case EXIT_PROCESS_DEBUG_EVENT: {
        const DWORD code = ev.u.ExitProcess.dwExitCode;
        ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, DBG_CONTINUE);
        dbwin.Stop();
        return killed ? kTimeoutExitCode : code;
      }
      default:
        break;
    }
    ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, status);
  }
}

}  // namespace

// --- main -------------------------------------------------------------------------

int wmain() {
  LineWriter out(STD_OUTPUT_HANDLE);
  LineWriter err(STD_ERROR_HANDLE);
  Options options;
  if (!ParseOptions(GetCommandLineW(), options)) {
    err.Line(L"usage: debugrun [--timeout <ms>] [--plain-debugger] [--] <program> [arguments...]");
    return 2;
  }
  return static_cast<int>(Debug(options, out, err));
}
