// System DLLs that the program does not import at load time.
//
// Before wWinMain runs, the loader resolves the executable's imports with the
// default search order, which looks in the program's folder first. The updater
// runs elevated from folders that a standard user may write (Downloads, a
// product folder on a second drive), so it imports only DLLs that Windows
// always takes from System32 (the KnownDLLs: kernel32, user32, gdi32,
// advapi32, ws2_32, msvcrt...). Every other system DLL is loaded here, after
// the entry has restricted the search, from System32 alone, and reached
// through a table of function addresses:
//
//   #define KIVRUN_FOO_FUNCTIONS(X) X(FooOpen) X(FooClose)
//   struct FooApi { KIVRUN_FOO_FUNCTIONS(KIVRUN_SYSTEM_API_FIELD) };
//   const FooApi& Foo() {
//     static const SystemLibrary library(L"foo.dll");
//     static const FooApi api = [] { FooApi a; KIVRUN_FOO_FUNCTIONS(KIVRUN_SYSTEM_API_RESOLVE) return a; }();
//     return api;
//   }
//
// tests/tools/check-imports.sh holds the build to the first rule.
#pragma once

#include <windows.h>

#include <string>

#include "platform/os/win32/handle.h"

namespace kivrun::os::win32 {

class SystemLibrary {
 public:
  // Loads name (a bare file name such as L"version.dll") from System32, with
  // the DLLs it imports taken from System32 too. Throws Error naming the file
  // when it cannot be loaded.
  explicit SystemLibrary(const wchar_t* name);

  // Fills slot with the address of function; throws Error when it is missing.
  template <typename F>
  void Resolve(const char* function, F& slot) const {
    // void(*)() is the one function type that any function pointer may pass
    // through without a cast warning.
    slot = reinterpret_cast<F>(reinterpret_cast<void (*)()>(Address(function)));
  }

 private:
  FARPROC Address(const char* function) const;

  std::u16string name_;
  ModuleHandle module_;
};

}  // namespace kivrun::os::win32

// One table field per function, typed as the SDK declares it.
#define KIVRUN_SYSTEM_API_FIELD(name) decltype(&::name) name = nullptr;
// Inside a filling lambda with `library` and `a` in scope.
#define KIVRUN_SYSTEM_API_RESOLVE(name) library.Resolve(#name, a.name);
