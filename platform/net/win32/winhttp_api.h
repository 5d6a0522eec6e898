// winhttp.dll, loaded from System32 on first use and kept for the process's
// life (see platform/os/win32/system_library.h for why it is not imported):
// Windows' own reading of the proxy settings, and automatic configuration.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include "platform/os/win32/system_library.h"

namespace kivrun::net {

#define KIVRUN_WINHTTP_FUNCTIONS(X)        \
  X(WinHttpGetIEProxyConfigForCurrentUser) \
  X(WinHttpGetDefaultProxyConfiguration)   \
  X(WinHttpOpen)                           \
  X(WinHttpSetTimeouts)                    \
  X(WinHttpGetProxyForUrl)

struct WinHttpApi {
  KIVRUN_WINHTTP_FUNCTIONS(KIVRUN_SYSTEM_API_FIELD)
};

// Throws Error when winhttp.dll or one of the functions cannot be loaded.
const WinHttpApi& WinHttp();

}  // namespace kivrun::net
