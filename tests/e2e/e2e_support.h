// Helpers for driving the real programs under Wine: product folders in the
// temporary folder, process starts, and the sample product's start records.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

namespace kivrun::e2e {

// A build-tree path (Linux spelling) as Windows sees it through drive Z:.
std::wstring HostPath(const char* linuxPath);

// A fresh, empty folder under the temporary folder, with a trailing backslash.
// `name` may hold any characters the file system accepts.
std::wstring MakeProductFolder(const std::wstring& name);

bool CopyInto(const std::wstring& file, const std::wstring& folder, const std::wstring& asName);
std::string ReadAll(const std::wstring& path);
bool Exists(const std::wstring& path);

// A started process; killed if it is still running when this goes.
class Running {
 public:
  Running(const std::wstring& folder, const std::wstring& exe, const std::wstring& args);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  bool Started() const { return info_.hProcess != nullptr; }
  DWORD Id() const { return info_.dwProcessId; }
  // Its exit code, or -1 when it did not start or did not end in time (then it
  // is killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  PROCESS_INFORMATION info_{};
};

// Starts "<folder><exe>" <args> and waits for it to end; returns its exit code,
// or -1 when it could not start or did not end in time (then it is killed).
int RunAndWait(const std::wstring& folder, const std::wstring& exe, const std::wstring& args,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Waits for a message box of process `id`, returns its text and presses its
// OK button; "" when none appeared in time. Needs a display.
std::wstring TakeMessageBox(DWORD id, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The command lines the sample product recorded in <folder>Quarvo.starts.txt,
// waiting until at least `count` are there or the time-out passes.
std::vector<std::wstring> WaitForStarts(const std::wstring& folder, std::size_t count,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits until no process runs from `folder` (the updater and whatever it
// started); false when one still runs at the time-out. A process is created
// before the call that starts it returns, so once the updater has ended and
// this holds, every start it made is on record.
bool WaitUntilNoneRuns(const std::wstring& folder, std::chrono::milliseconds timeout = std::chrono::seconds(30));

std::string Narrow(const std::wstring& s);

}  // namespace kivrun::e2e
