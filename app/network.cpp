#include "app/network.h"

#include <atomic>
#include <future>

#include "platform/net/openssl.h"
#include "platform/net/proxy.h"
#include "platform/net/tls.h"
#include "platform/os/error.h"

namespace kivrun::app {
namespace {

// The machine's judgement, once what it reads is ready: the first judgement
// waits for the readying begun with the network rather than doing the same
// work beside it.
class ReadiedTrust final : public net::TrustJudge {
 public:
  explicit ReadiedTrust(std::shared_future<void> ready) : ready_(std::move(ready)), judge_(net::SystemTrust()) {}
  std::string Judge(const net::DerCertificates& chain, const std::string& host, bool hostIsAddress,
                    std::uint32_t timeoutMs) const override {
    ready_.wait();
    return judge_->Judge(chain, host, hostIsAddress, timeoutMs);
  }

 private:
  std::shared_future<void> ready_;
  std::shared_ptr<const net::TrustJudge> judge_;
};

class SystemNetworkImpl final : public Network {
 public:
  // The trust is readied from the start, beside whatever start-up does until
  // its query's handshake needs it.
  explicit SystemNetworkImpl(std::u16string libraryFolder)
      : libraryFolder_(std::move(libraryFolder)),
        trustReady_(std::async(std::launch::async, net::PrepareSystemTrust).share()) {}
  // A network that never judged still waits for the readying to end.
  ~SystemNetworkImpl() override { trustReady_.wait(); }

  void UseLibraries(std::vector<std::unique_ptr<os::ReadableFile>> held) override {
    held_ = std::move(held);
    ready_ = true;
  }

  net::GetResult Get(const std::u16string& url, net::ClientSettings settings, net::BodySink& sink,
                     net::WorkEvents* events) override {
    // Loaded per request: a failed load must fail only this attempt.
    const auto tls = net::TlsContext::Create(Library(), Trust());
    settings.tls = tls.get();
    // The query and the download both go the way Windows' settings give each address.
    settings.proxy = net::SystemProxy();
    net::HttpClient client(settings, events);
    return client.Get(url, sink);
  }

  std::shared_ptr<const net::TrustJudge> Trust() const { return std::make_shared<ReadiedTrust>(trustReady_); }

  std::shared_ptr<const net::OpenSsl> Library() const override {
    // The same message as a library that is missing or broken: to the user
    // and to the debug output a planted library is simply one that did not load.
    if (!ready_) throw Error("Could not load SSL library.");
    return net::OpenSsl::Load(libraryFolder_);
  }

 private:
  std::u16string libraryFolder_;
  std::shared_future<void> trustReady_;
  std::vector<std::unique_ptr<os::ReadableFile>> held_;
  // Set on the main thread before any job is posted; read by the jobs too.
  std::atomic<bool> ready_{false};
};

}  // namespace

std::unique_ptr<Network> SystemNetwork(std::u16string libraryFolder) {
  return std::make_unique<SystemNetworkImpl>(std::move(libraryFolder));
}

std::shared_ptr<const net::TrustJudge> SystemNetworkTrust(Network& systemNetwork) {
  return dynamic_cast<SystemNetworkImpl&>(systemNetwork).Trust();
}

}  // namespace kivrun::app
