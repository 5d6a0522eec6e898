// The form's view of the network: one GET at a time, each with a client and a
// TLS layer of its own that live only for that GET.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/net/http_client.h"
#include "platform/net/tls.h"
#include "platform/os/os.h"

namespace kivrun::app {

class Sha256Hasher {
 public:
  virtual ~Sha256Hasher() = default;
  virtual void Update(std::span<const std::uint8_t> bytes) = 0;
  virtual std::array<std::uint8_t, 32> Final() = 0;
};

// The network, and the checks that vouch for what comes from it.
class Network {
 public:
  virtual ~Network() = default;
  // Hands over the TLS libraries that start-up wrote, each held open (see
  // os::FileSystem::Open) and checked to hold the program's own bytes. Until
  // then nothing is loaded from the library folder: every GET and every check
  // fails as a library that cannot be loaded does. The network keeps the
  // files held for its own life, so that what it loads is what was checked.
  virtual void UseLibraries(std::vector<std::unique_ptr<os::ReadableFile>> held) = 0;
  // Throws Error when the crypto library cannot be loaded.
  virtual std::unique_ptr<Sha256Hasher> NewSha256() = 0;
  virtual bool VerifyEd25519(std::span<const std::uint8_t, 32> publicKey, std::span<const std::uint8_t> message,
                             std::span<const std::uint8_t> signature) = 0;
  // GETs url with settings (whose tls and proxy the network fills in), the final body
  // into sink. Throws Error with the message the user may see.
  virtual net::GetResult Get(const std::u16string& url, net::ClientSettings settings, net::BodySink& sink,
                             net::WorkEvents* events) = 0;
};

// The real network: TLS from the libraries in libraryFolder, once they are
// handed over, trusting whom the machine trusts (see net::SystemTrust).
std::unique_ptr<Network> SystemNetwork(std::u16string libraryFolder);

// The judge that a network made by SystemNetwork gives its GETs (a measuring
// build wraps it): the first judgement waits until the readying of the
// machine's trust, begun with that network, has ended.
std::shared_ptr<const net::TrustJudge> SystemNetworkTrust(Network& systemNetwork);

}  // namespace kivrun::app
