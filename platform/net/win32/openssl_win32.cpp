// Loads the two TLS DLLs from the updater's own folder by full path. Nothing
// is left to the loader's search order: a libeay32.dll planted in the current
// folder or on PATH must never run inside an elevated process.
//
// libcrypto goes first. ssleay32.dll imports "libeay32.dll" by name, and the
// loader satisfies that import from the module already loaded under that
// name, not by searching again.
#include <windows.h>

#include "platform/net/openssl.h"
#include "platform/net/openssl_api.h"
#include "platform/os/error.h"
#include "platform/os/win32/handle.h"

namespace kivrun::net {
namespace {

using os::win32::ModuleHandle;

[[noreturn]] void Fail() { throw Error("Could not load SSL library."); }

bool IsAbsoluteFolder(const std::u16string& folder) {
  const bool drive = folder.size() >= 3 && folder[1] == u':' && (folder[2] == u'\\' || folder[2] == u'/');
  const bool unc = folder.size() >= 2 && (folder[0] == u'\\' || folder[0] == u'/') &&
                   (folder[1] == u'\\' || folder[1] == u'/');
  return drive || unc;
}

ModuleHandle LoadByFullPath(const std::u16string& folder, const char16_t* name) {
  const std::u16string path = folder + name;
  ModuleHandle module(::LoadLibraryExW(os::win32::W(path), nullptr, 0));
  if (!module) Fail();
  return module;
}

template <typename F>
void Resolve(HMODULE module, const char* name, F& slot) {
  // void(*)() is the one function type that any function pointer may pass
  // through without a cast warning.
  const auto address = reinterpret_cast<void (*)()>(::GetProcAddress(module, name));
  if (!address) Fail();
  slot = reinterpret_cast<F>(address);
}

class LoadedOpenSsl final : public OpenSsl {
 public:
  LoadedOpenSsl(std::unique_ptr<OpenSslApi> api, ModuleHandle crypto, ModuleHandle ssl)
      : OpenSsl(std::move(api)), crypto_(std::move(crypto)), ssl_(std::move(ssl)) {}

 private:
  ModuleHandle crypto_;  // declared first: libssl goes before the library it imports
  ModuleHandle ssl_;
};

}  // namespace

std::shared_ptr<const OpenSsl> OpenSsl::Load(const std::u16string& libraryFolder) {
  if (!IsAbsoluteFolder(libraryFolder)) Fail();
  std::u16string folder = libraryFolder;
  if (folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';

  auto api = std::make_unique<OpenSslApi>();
  ModuleHandle crypto = LoadByFullPath(folder, u"libeay32.dll");
#define KIVRUN_RESOLVE_CRYPTO(name) Resolve(crypto.get(), #name, api->name);
  KIVRUN_LIBCRYPTO_FUNCTIONS(KIVRUN_RESOLVE_CRYPTO)
#undef KIVRUN_RESOLVE_CRYPTO
  ModuleHandle ssl = LoadByFullPath(folder, u"ssleay32.dll");
#define KIVRUN_RESOLVE_SSL(name) Resolve(ssl.get(), #name, api->name);
  KIVRUN_LIBSSL_FUNCTIONS(KIVRUN_RESOLVE_SSL)
#undef KIVRUN_RESOLVE_SSL
  return std::make_shared<LoadedOpenSsl>(std::move(api), std::move(crypto), std::move(ssl));
}

}  // namespace kivrun::net
