// The machine's trusted roots, as Windows keeps them: the ROOT system store
// (the machine's and the user's roots, with whatever an administrator added).
#include <windows.h>
#include <wincrypt.h>

#include "platform/net/tls.h"
#include "platform/os/win32/handle.h"

namespace kivrun::net {
namespace {

struct StoreTraits {
  using pointer = HCERTSTORE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::CertCloseStore(h, 0); }
};

}  // namespace

DerCertificates SystemRootCertificates() {
  DerCertificates roots;
  const os::win32::unique_handle<StoreTraits> store(::CertOpenSystemStoreW(0, L"ROOT"));
  if (!store) return roots;
  // Each call frees the context it is given and returns the next one.
  PCCERT_CONTEXT certificate = nullptr;
  try {
    while ((certificate = ::CertEnumCertificatesInStore(store.get(), certificate)) != nullptr)
      roots.emplace_back(certificate->pbCertEncoded, certificate->pbCertEncoded + certificate->cbCertEncoded);
  } catch (...) {
    ::CertFreeCertificateContext(certificate);
    throw;
  }
  return roots;
}

}  // namespace kivrun::net
