#include "platform/net/openssl.h"

#include "platform/net/openssl_api.h"
#include "platform/os/error.h"

namespace kivrun::net {

OpenSsl::OpenSsl(std::unique_ptr<OpenSslApi> api) : api_(std::move(api)) {
  // This must be the process's first call into OpenSSL: the first
  // initialisation decides, once and for all, whether openssl.cnf (or the file
  // OPENSSL_CONF names) is read. The updater runs elevated; nothing a user
  // can write may reach its TLS settings or its trust.
  if (api_->OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1)
    throw Error("Could not load SSL library.");
}

OpenSsl::~OpenSsl() = default;

std::string TakeOpenSslError(const OpenSslApi& api) {
  std::string text;
  while (const unsigned long code = api.ERR_get_error()) {
    if (text.empty()) {
      char buffer[256];
      api.ERR_error_string_n(code, buffer, sizeof buffer);
      text = buffer;
    }
  }
  return text;
}

}  // namespace kivrun::net
