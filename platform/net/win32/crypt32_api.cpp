/*
 * Loads crypt32.dll once per process and resolves every listed function into one shared
 * Crypt32Api.
 */
#include "platform/net/win32/crypt32_api.h"

namespace kivrun::net {

const Crypt32Api& Crypt32() {
  static const os::win32::SystemLibrary library(L"crypt32.dll");
  static const Crypt32Api api = [] {
    Crypt32Api a;
    KIVRUN_CRYPT32_FUNCTIONS(KIVRUN_SYSTEM_API_RESOLVE)
    return a;
  }();
  return api;
}

}  // namespace kivrun::net
