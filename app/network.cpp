#include "app/network.h"

#include "platform/net/crypto.h"
#include "platform/net/openssl.h"
#include "platform/net/tls.h"

namespace kivrun::app {
namespace {

class OpenSslSha256 final : public Sha256Hasher {
 public:
  explicit OpenSslSha256(std::shared_ptr<const net::OpenSsl> library) : hash_(std::move(library)) {}
  void Update(std::span<const std::uint8_t> bytes) override { hash_.Update(bytes); }
  std::array<std::uint8_t, 32> Final() override { return hash_.Final(); }

 private:
  net::Sha256 hash_;
};

class SystemNetworkImpl final : public Network {
 public:
  explicit SystemNetworkImpl(std::u16string libraryFolder) : libraryFolder_(std::move(libraryFolder)) {}

  net::GetResult Get(const std::u16string& url, net::ClientSettings settings, net::BodySink& sink,
                     net::WorkEvents* events) override {
    // Loaded per request: the libraries may not exist when the program starts,
    // and a failed load must fail only this attempt.
    const auto tls = net::TlsContext::Create(libraryFolder_, net::SystemRootCertificates());
    settings.tls = tls.get();
    net::HttpClient client(settings, events);
    return client.Get(url, sink);
  }

  std::unique_ptr<Sha256Hasher> NewSha256() override {
    return std::make_unique<OpenSslSha256>(net::OpenSsl::Load(libraryFolder_));
  }

  bool VerifyEd25519(std::span<const std::uint8_t, 32> publicKey, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature) override {
    return net::VerifyEd25519(*net::OpenSsl::Load(libraryFolder_), publicKey, message, signature);
  }

 private:
  std::u16string libraryFolder_;
};

}  // namespace

std::unique_ptr<Network> SystemNetwork(std::u16string libraryFolder) {
  return std::make_unique<SystemNetworkImpl>(std::move(libraryFolder));
}

}  // namespace kivrun::app
