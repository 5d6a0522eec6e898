// crypt32.dll, loaded from System32 on first use and kept for the process's
// life (see platform/os/win32/system_library.h for why it is not imported).
// A function the net layer needs is one more line in the list.
#pragma once

#include <windows.h>
// CERT_CHAIN_PARA with its URL retrieval time-out.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <wincrypt.h>

#include "platform/os/win32/system_library.h"

namespace kivrun::net {

#define KIVRUN_CRYPT32_FUNCTIONS(X)   \
  X(CertOpenStore)                    \
  X(CertAddEncodedCertificateToStore) \
  X(CertFreeCertificateContext)       \
  X(CertCloseStore)                   \
  X(CertEnumCertificatesInStore)      \
  X(CertGetCertificateChain)          \
  X(CertFreeCertificateChain)         \
  X(CertVerifyCertificateChainPolicy)

struct Crypt32Api {
  KIVRUN_CRYPT32_FUNCTIONS(KIVRUN_SYSTEM_API_FIELD)
};

// Throws Error when crypt32.dll or one of the functions cannot be loaded.
const Crypt32Api& Crypt32();

}  // namespace kivrun::net
