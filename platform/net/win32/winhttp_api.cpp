/*
 * Resolves each function named in KIVRUN_WINHTTP_FUNCTIONS from winhttp.dll once, keeping the
 * library and the table static for the process.
 */
#include "platform/net/win32/winhttp_api.h"

namespace kivrun::net {

const WinHttpApi& WinHttp() {
  static const os::win32::SystemLibrary library(L"winhttp.dll");
  static const WinHttpApi api = [] {
    WinHttpApi a;
    KIVRUN_WINHTTP_FUNCTIONS(KIVRUN_SYSTEM_API_RESOLVE)
    return a;
  }();
  return api;
}

}  // namespace kivrun::net
