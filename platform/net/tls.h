// TLS for the HTTP client: one client context (TLS 1.2 or newer, the peer's
// name checked against the address, its chain judged by a TrustJudge) and the
// handshake that turns a connected socket into a Connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/connection.h"
#include "platform/net/openssl.h"
#include "platform/net/socket.h"

namespace kivrun::net {

using DerCertificates = std::vector<std::vector<std::uint8_t>>;

// Decides whether the server's chain is trusted. It is asked during the
// handshake, after OpenSSL has checked the protocol and that the server's
// certificate names the host, and before any byte of the request is sent.
class TrustJudge {
 public:
  virtual ~TrustJudge() = default;
  // chain: every certificate the server sent, its own first, as DER. host: the
  // name, or the address literal when hostIsAddress, that the client asked
  // for. May take up to timeoutMs (to fetch what the chain lacks). Returns ""
  // for a chain trusted for host, else why it is not, in a few words. May
  // throw Error, which refuses the chain too.
  virtual std::string Judge(const DerCertificates& chain, const std::string& host, bool hostIsAddress,
                            std::uint32_t timeoutMs) const = 0;
};

// The machine's own judgement. Windows: its chain engine for the local
// machine and its SSL policy, so roots it fetches on demand count, and the
// Disallowed store, the restrictions it keeps on roots and the expiry of
// every certificate hold; nothing in the current user's stores is trusted.
// Host: none (the host build serves tests, which bring their own judge):
// every chain is refused.
std::shared_ptr<const TrustJudge> SystemTrust();

// Readies what the machine's judgement reads (its stores, its chain engine)
// without judging anything, so that a first handshake need not wait for it:
// Wine, for one, imports the host's roots into the machine's ROOT store when
// a process first opens it, which takes longer than everything else a start
// without an update does. Safe on any thread, at any time; failures are left
// for the judgement itself to meet. Host: nothing.
void PrepareSystemTrust();

// OpenSSL's own verification up to exactly trustedRootsDer, for a server:
// no default paths, no environment variable, no configuration file.
// Certificates that do not parse are passed over.
std::shared_ptr<const TrustJudge> TrustOnlyRoots(std::shared_ptr<const OpenSsl> library,
                                                 const DerCertificates& trustedRootsDer);

class TlsContext {
 public:
  // Loads the libraries from libraryFolder (see OpenSsl::Load); judge decides
  // which servers are trusted. Throws Error.
  static std::unique_ptr<TlsContext> Create(const std::u16string& libraryFolder,
                                            std::shared_ptr<const TrustJudge> judge);
  static std::unique_ptr<TlsContext> Create(std::shared_ptr<const OpenSsl> library,
                                            std::shared_ptr<const TrustJudge> judge);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const std::shared_ptr<const OpenSsl>& Library() const noexcept { return library_; }

  // Runs the handshake over a connected socket for host (a name, or an address
  // literal when hostIsAddress), each wait bounded by timeoutMs. Throws Error
  // when the handshake fails or the server is not trusted.
  std::unique_ptr<Connection> Handshake(Socket socket, const std::string& host, bool hostIsAddress,
                                        std::uint32_t timeoutMs) const;

 private:
  struct Context;  // the SSL_CTX
  TlsContext(std::shared_ptr<const OpenSsl> library, std::shared_ptr<const TrustJudge> judge,
             std::unique_ptr<Context> context);

  std::shared_ptr<const OpenSsl> library_;
  std::shared_ptr<const TrustJudge> judge_;
  std::unique_ptr<Context> context_;
};

}  // namespace kivrun::net
