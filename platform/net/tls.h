// TLS for the HTTP client: one client context (TLS 1.2 or newer, the peer's
// chain verified up to one of the given roots, its name checked against the
// address) and the handshake that turns a connected socket into a Connection.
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

class TlsContext {
 public:
  // Loads the libraries from libraryFolder (see OpenSsl::Load) and trusts
  // exactly trustedRootsDer: no default paths, no environment variable, no
  // configuration file. Certificates that do not parse are passed over. Throws Error.
  static std::unique_ptr<TlsContext> Create(const std::u16string& libraryFolder,
                                            const DerCertificates& trustedRootsDer);
  static std::unique_ptr<TlsContext> Create(std::shared_ptr<const OpenSsl> library,
                                            const DerCertificates& trustedRootsDer);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const std::shared_ptr<const OpenSsl>& Library() const noexcept { return library_; }

  // Runs the handshake over a connected socket for host (a name, or an address
  // literal when hostIsAddress), each wait bounded by timeoutMs. Throws Error
  // when the handshake or the verification of the server fails.
  std::unique_ptr<Connection> Handshake(Socket socket, const std::string& host, bool hostIsAddress,
                                        std::uint32_t timeoutMs) const;

 private:
  struct Context;  // the SSL_CTX
  TlsContext(std::shared_ptr<const OpenSsl> library, std::unique_ptr<Context> context);

  std::shared_ptr<const OpenSsl> library_;
  std::unique_ptr<Context> context_;
};

// Windows: every certificate of the system's ROOT store, as DER. Host: none
// (the host build serves tests, which hand in their own roots).
DerCertificates SystemRootCertificates();

}  // namespace kivrun::net
