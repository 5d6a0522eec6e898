// The OpenSSL 3 libraries, loaded for the TLS layer and the package checks.
// Windows: the two DLLs the updater writes beside itself, loaded by full path
// and reached through a table of function addresses. Host: the system's
// libraries, linked, behind the same table, so there is one code path.
#pragma once

#include <memory>
#include <string>

namespace kivrun::net {

struct OpenSslApi;  // openssl_api.h

class OpenSsl {
 public:
  // Loads libeay32.dll (libcrypto) and then ssleay32.dll (libssl) from
  // libraryFolder, an absolute folder; the folder is ignored on the host.
  // Initialises the library without reading any configuration file. Throws
  // Error "Could not load SSL library." when a library or a function is missing.
  static std::shared_ptr<const OpenSsl> Load(const std::u16string& libraryFolder);

  virtual ~OpenSsl();
  OpenSsl(const OpenSsl&) = delete;
  OpenSsl& operator=(const OpenSsl&) = delete;

  const OpenSslApi& Api() const noexcept { return *api_; }

 protected:
  // Takes a complete table and initialises the library through it.
  explicit OpenSsl(std::unique_ptr<OpenSslApi> api);

 private:
  std::unique_ptr<OpenSslApi> api_;
};

}  // namespace kivrun::net
