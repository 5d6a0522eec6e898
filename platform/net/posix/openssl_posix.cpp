// The host links the system's OpenSSL; the table holds the linked addresses.
#include "platform/net/openssl.h"
#include "platform/net/openssl_api.h"

namespace kivrun::net {
namespace {

struct LinkedOpenSsl final : OpenSsl {
  explicit LinkedOpenSsl(std::unique_ptr<OpenSslApi> api) : OpenSsl(std::move(api)) {}
};

}  // namespace

std::shared_ptr<const OpenSsl> OpenSsl::Load(const std::u16string&) {
  auto api = std::make_unique<OpenSslApi>();
#define KIVRUN_LINKED(name) api->name = &::name;
  KIVRUN_LIBCRYPTO_FUNCTIONS(KIVRUN_LINKED)
  KIVRUN_LIBSSL_FUNCTIONS(KIVRUN_LINKED)
#undef KIVRUN_LINKED
  return std::make_shared<LinkedOpenSsl>(std::move(api));
}

}  // namespace kivrun::net
