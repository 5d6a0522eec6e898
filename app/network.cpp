#include "app/network.h"

#include <atomic>

#include "platform/net/openssl.h"
#include "platform/net/proxy.h"
#include "platform/net/tls.h"
#include "platform/os/error.h"

namespace kivrun::app {
namespace {

class SystemNetworkImpl final : public Network {
 public:
  explicit SystemNetworkImpl(std::u16string libraryFolder) : libraryFolder_(std::move(libraryFolder)) {}

  void UseLibraries(std::vector<std::unique_ptr<os::ReadableFile>> held) override {
    held_ = std::move(held);
    ready_ = true;
  }

  net::GetResult Get(const std::u16string& url, net::ClientSettings settings, net::BodySink& sink,
                     net::WorkEvents* events) override {
    // Loaded per request: a failed load must fail only this attempt.
    const auto tls = net::TlsContext::Create(Library(), net::SystemTrust());
    settings.tls = tls.get();
    // The query and the download both go the way Windows' settings give each address.
    settings.proxy = net::SystemProxy();
    net::HttpClient client(settings, events);
    return client.Get(url, sink);
  }

  std::shared_ptr<const net::OpenSsl> Library() const override {
    // The same message as a library that is missing or broken: to the user
    // and to the debug output a planted library is simply one that did not load.
    if (!ready_) throw Error("Could not load SSL library.");
    return net::OpenSsl::Load(libraryFolder_);
  }

 private:
  std::u16string libraryFolder_;
  std::vector<std::unique_ptr<os::ReadableFile>> held_;
  // Set on the main thread before any job is posted; read by the jobs too.
  std::atomic<bool> ready_{false};
};

}  // namespace

std::unique_ptr<Network> SystemNetwork(std::u16string libraryFolder) {
  return std::make_unique<SystemNetworkImpl>(std::move(libraryFolder));
}

}  // namespace kivrun::app
