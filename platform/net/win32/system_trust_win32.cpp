// Windows judges the server: its chain engine for the local machine builds the
// path from the certificates that the server sent, and its SSL policy decides.
//
// The machine engine (HCCE_LOCAL_MACHINE) reads the machine's stores only:
// a root that a user adds to their own ROOT store, which takes no
// administrator and one consent click, does not make an elevated updater
// trust anyone. The engine also brings what a copy of the ROOT store's
// contents never could: roots that Windows keeps off the disk and fetches
// when a chain needs them (a fresh PC holds only a few), the Disallowed
// store, and the restrictions that Windows keeps on each root.
#include <cstdio>

#include "platform/net/tls.h"
#include "platform/net/win32/crypt32_api.h"
#include "platform/os/error.h"
#include "platform/os/win32/handle.h"

namespace kivrun::net {
namespace {

struct StoreTraits {
  using pointer = HCERTSTORE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { Crypt32().CertCloseStore(h, 0); }
};
struct CertificateTraits {
  using pointer = PCCERT_CONTEXT;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer c) noexcept { Crypt32().CertFreeCertificateContext(c); }
};
struct ChainTraits {
  using pointer = PCCERT_CHAIN_CONTEXT;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer c) noexcept { Crypt32().CertFreeCertificateChain(c); }
};

std::string Hex(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  return text;
}

// The policy's verdict in words, with its code for whoever reads the debug
// output on a machine where the words are not enough.
std::string Describe(DWORD error) {
  const char* what;
  switch (static_cast<HRESULT>(error)) {
    case CERT_E_UNTRUSTEDROOT:
      what = "the chain ends in a root this machine does not trust";
      break;
    case CERT_E_CHAINING:
      what = "no chain to a root this machine trusts";
      break;
    case TRUST_E_EXPLICIT_DISTRUST:
      what = "a certificate of the chain is explicitly distrusted";
      break;
    case CERT_E_EXPIRED:
      what = "a certificate is expired or not yet valid";
      break;
    case CERT_E_CN_NO_MATCH:
      what = "hostname mismatch";
      break;
    case CERT_E_WRONG_USAGE:
      what = "a certificate is not valid for server authentication";
      break;
    case CERT_E_REVOKED:
    case CRYPT_E_REVOKED:
      what = "a certificate is revoked";
      break;
    case TRUST_E_CERT_SIGNATURE:
      what = "a certificate's signature is invalid";
      break;
    default:
      what = "Windows refused the chain";
      break;
  }
  return std::string(what) + " (" + Hex(error) + ")";
}

class WindowsChainJudge final : public TrustJudge {
 public:
  std::string Judge(const DerCertificates& chain, const std::string& host, bool hostIsAddress,
                    std::uint32_t timeoutMs) const override {
    const Crypt32Api& crypt32 = Crypt32();
    if (chain.empty()) return "no certificate";
    // What the server sent, as the engine's additional store: it may take
    // intermediates from there, never trust.
    const os::win32::unique_handle<StoreTraits> sent(
        crypt32.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!sent) throw Error(os::AsciiToUtf16("Could not judge the certificate (error " + Hex(GetLastError()) + ")."));
    os::win32::unique_handle<CertificateTraits> leaf;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      PCCERT_CONTEXT added = nullptr;
      if (!crypt32.CertAddEncodedCertificateToStore(sent.get(), X509_ASN_ENCODING, chain[i].data(),
                                                    static_cast<DWORD>(chain[i].size()), CERT_STORE_ADD_ALWAYS,
                                                    i == 0 ? &added : nullptr))
        return "a certificate of the server cannot be read (" + Hex(GetLastError()) + ")";
      if (i == 0) leaf.reset(added);
    }

    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    // Fetching a missing intermediate or root waits no longer than any
    // other step of the handshake.
    para.dwUrlRetrievalTimeout = timeoutMs;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (!crypt32.CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf.get(), nullptr, sent.get(), &para, 0, nullptr,
                                         &built))
      return "Windows could not build the chain (" + Hex(GetLastError()) + ")";
    const os::win32::unique_handle<ChainTraits> owned(built);

    std::u16string name = os::Utf8ToUtf16(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // An address was checked against the certificate's IP entries already;
    // the policy compares a name with DNS entries, where no address is, and
    // checks no name when given none.
    if (!hostIsAddress) ssl.pwszServerName = reinterpret_cast<wchar_t*>(name.data());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!crypt32.CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status))
      return "Windows could not apply its SSL policy (" + Hex(GetLastError()) + ")";
    if (status.dwError != 0) return Describe(status.dwError);
    // Whatever the policy makes of it, a certificate that the machine put in
    // its Disallowed store is never part of a trusted chain.
    if (built->TrustStatus.dwErrorStatus & CERT_TRUST_IS_EXPLICIT_DISTRUST)
      return Describe(static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST));
    return "";
  }
};

}  // namespace

std::shared_ptr<const TrustJudge> SystemTrust() { return std::make_shared<WindowsChainJudge>(); }

void PrepareSystemTrust() try {
  // Building the chain of any root the machine holds makes the local
  // machine's engine open every store it reads; the chain itself is dropped.
  const Crypt32Api& crypt32 = Crypt32();
  const os::win32::unique_handle<StoreTraits> roots(crypt32.CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"ROOT"));
  if (!roots) return;
  const os::win32::unique_handle<CertificateTraits> any(crypt32.CertEnumCertificatesInStore(roots.get(), nullptr));
  if (!any) return;
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  // Cached data only: readying must never go to the network.
  if (crypt32.CertGetCertificateChain(HCCE_LOCAL_MACHINE, any.get(), nullptr, nullptr, &para,
                                      CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &built)) {
    crypt32.CertFreeCertificateChain(built);
  }
} catch (const Error&) {
}

}  // namespace kivrun::net
