// The machine's trusted roots, as Windows keeps them: the ROOT system store
// (the machine's and the user's roots, with whatever an administrator added).
#include "platform/net/tls.h"
#include "platform/net/win32/crypt32_api.h"
#include "platform/os/win32/handle.h"

namespace kivrun::net {
namespace {

struct StoreTraits {
  using pointer = HCERTSTORE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { Crypt32().CertCloseStore(h, 0); }
};

}  // namespace

DerCertificates SystemRootCertificates() {
  DerCertificates roots;
  const Crypt32Api& crypt32 = Crypt32();
  const os::win32::unique_handle<StoreTraits> store(crypt32.CertOpenSystemStoreW(0, L"ROOT"));
  if (!store) return roots;
  // Each call frees the context it is given and returns the next one.
  PCCERT_CONTEXT certificate = nullptr;
  try {
    while ((certificate = crypt32.CertEnumCertificatesInStore(store.get(), certificate)) != nullptr)
      roots.emplace_back(certificate->pbCertEncoded, certificate->pbCertEncoded + certificate->cbCertEncoded);
  } catch (...) {
    crypt32.CertFreeCertificateContext(certificate);
    throw;
  }
  return roots;
}

}  // namespace kivrun::net
