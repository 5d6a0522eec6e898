/*
 * Stamps stages with the performance counter into a marks file beside the executable, and wraps a
 * Network so that one query is stamped at its library load, route, connect, chain judgement,
 * handshake and answer. Each Get builds a new TLS context from the libraries in the given folder.
 * That context gets a MarkedJudge around the inner network's trust judge and a MarkedConnector
 * that stamps each hop step, and an HttpClient then runs over them. UseLibraries must come before
 * Get, or Get throws. All lines go through one MarksFile, opened on the first Mark.
 */
#include "app/bench_marks.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/net/openssl.h"
#include "platform/net/proxy.h"
#include "platform/net/tls.h"
#include "platform/net/url.h"
#include "platform/os/error.h"
#include "platform/os/os.h"
#include "platform/os/win32/handle.h"

namespace kivrun::app::bench {
namespace {

class MarksFile {
 public:
  MarksFile() {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    // When the path fails or fills the buffer (n is 0 or MAX_PATH), the name starts empty, the
    // erase below clears it, and the marks file opens by bare name in the current directory.
    std::wstring name(path, n < MAX_PATH ? n : 0);
    name.erase(name.find_last_of(L'\\') + 1);
    name += L"Kivrun.marks.txt";
    // OPEN_ALWAYS keeps earlier runs' lines, and append access puts every write at the end; if the
    // open fails, Write silently drops every line.
    file_ = ::CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
  }
  void Write(std::string_view stage) {
    // The counter is read before the lock, so a thread that waits on the lock may write its line
    // after a later stamp.
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    char line[160];
    const int n = std::snprintf(line, sizeof line, "%lld %.*s\n", static_cast<long long>(now.QuadPart),
                                static_cast<int>(stage.size()), stage.data());
    const std::lock_guard<std::mutex> lock(mutex_);
    DWORD done = 0;
    if (file_ != INVALID_HANDLE_VALUE && n > 0) ::WriteFile(file_, line, static_cast<DWORD>(n), &done, nullptr);
  }

 private:
  std::mutex mutex_;
  HANDLE file_ = INVALID_HANDLE_VALUE;  // lives as long as the process
};

class MarkedJudge final : public net::TrustJudge {
 public:
  explicit MarkedJudge(std::shared_ptr<const net::TrustJudge> inner) : inner_(std::move(inner)) {}
  std::string Judge(const net::DerCertificates& chain, const std::string& host, bool hostIsAddress,
                    std::uint32_t timeoutMs) const override {
    // The two stamps bracket the inner judgement alone.
    Mark("trust");
    std::string verdict = inner_->Judge(chain, host, hostIsAddress, timeoutMs);
    Mark("trusted");
    return verdict;
  }

 private:
  std::shared_ptr<const net::TrustJudge> inner_;
};

// The client's own way to a hop (route, socket, TLS), in steps that can be
// stamped. Only direct connections: the benchmarks run without a proxy.
class MarkedConnector final : public net::Connector {
 public:
  MarkedConnector(const net::TlsContext& tls, const net::ClientSettings& settings) : tls_(tls), settings_(settings) {}
  std::unique_ptr<net::Connection> Open(const net::Url& url) override {
    Mark("route");
    const net::ProxyRoute route = net::SystemProxy()->Resolve(url);
    // Any entry of the route that tests true is a way other than direct and is refused.
    for (const auto& way : route) {
      if (way) throw Error("The measuring build connects directly only.");
    }
    Mark("connect");
    net::Socket socket = net::Socket::Connect(url.host, url.port, settings_.connectTimeoutMs);
    // A plain connection has no handshake, so its "handshake" and "request" stamps are missing.
    if (!url.https) return net::PlainConnection(std::move(socket));
    Mark("handshake");
    auto connection = tls_.Handshake(std::move(socket), url.host, url.hostIsAddress, settings_.readTimeoutMs);
    Mark("request");
    return connection;
  }

 private:
  const net::TlsContext& tls_;
  const net::ClientSettings& settings_;
};

class MarkedNetworkImpl final : public Network {
 public:
  MarkedNetworkImpl(std::unique_ptr<Network> inner, std::u16string libraryFolder)
      : inner_(std::move(inner)), libraryFolder_(std::move(libraryFolder)) {}

  void UseLibraries(std::vector<std::unique_ptr<os::ReadableFile>> held) override {
    inner_->UseLibraries(std::move(held));
    // ready_ is atomic, so Get can read it on whatever thread runs the query.
    ready_ = true;
  }
  std::shared_ptr<const net::OpenSsl> Library() const override { return inner_->Library(); }
  net::GetResult Get(const std::u16string& url, net::ClientSettings settings, net::BodySink& sink,
                     net::WorkEvents* events) override {
    Mark("tls-load");
    // As the wrapped network: nothing is loaded before the libraries are held.
    if (!ready_) throw Error("Could not load SSL library.");
    // The library is loaded anew from the folder on each Get; settings is a copy, so the pointers
    // to this local context and connector go no further than this call.
    const auto tls = net::TlsContext::Create(net::OpenSsl::Load(libraryFolder_),
                                             std::make_shared<MarkedJudge>(SystemNetworkTrust(*inner_)));
    MarkedConnector connector(*tls, settings);
    settings.tls = tls.get();
    settings.connector = &connector;
    net::HttpClient client(settings, events);
    net::GetResult result = client.Get(url, sink);
    Mark("answered");
    return result;
  }

 private:
  std::unique_ptr<Network> inner_;
  std::u16string libraryFolder_;
  std::atomic<bool> ready_{false};
};

}  // namespace

void Mark(std::string_view stage) {
  // Constructed once, on the first Mark, with thread-safe static initialisation.
  static MarksFile file;
  file.Write(stage);
}

void MarkInstallStep(std::string_view step) {
  // A step with a colon, such as "move:a.dll", counts as a single file's step and is not stamped,
  // while "extract" is.
  if (step.find(':') == std::string_view::npos) Mark(step);
}

std::unique_ptr<Network> MarkedNetwork(std::unique_ptr<Network> inner, std::u16string libraryFolder) {
  return std::make_unique<MarkedNetworkImpl>(std::move(inner), std::move(libraryFolder));
}

}  // namespace kivrun::app::bench
