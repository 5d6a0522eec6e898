// The form's view of the network: one GET at a time, each with a client and a
// TLS layer of its own that live only for that GET. SHA-256 and signatures are
// the crypto layer's, called directly on Library().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/net/http_client.h"
#include "platform/net/openssl.h"
#include "platform/net/tls.h"
#include "platform/os/os.h"

namespace kivrun::app {

// The network: GETs, over the TLS libraries that start-up handed over.
class Network {
 public:
  virtual ~Network() = default;
  // Hands over the TLS libraries that start-up wrote, each held open (see
  // os::FileSystem::Open) and checked to hold the program's own bytes. Until
  // then nothing is loaded from the library folder: every GET and every check
  // fails as a library that cannot be loaded does. The network keeps the
  // files held for its own life, so that what it loads is what was checked.
  virtual void UseLibraries(std::vector<std::unique_ptr<os::ReadableFile>> held) = 0;
  // The library behind TLS, loaded from the handed-over files, for the
  // package checks to hand to the crypto layer (net/crypto.h). Throws Error
  // "Could not load SSL library." before the hand-over, and when it fails.
  virtual std::shared_ptr<const net::OpenSsl> Library() const = 0;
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
