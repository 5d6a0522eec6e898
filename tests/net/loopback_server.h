// A scripted HTTP server on 127.0.0.1 for the client's tests. Each accepted
// connection plays the next script: read the request, send bytes, wait for
// the test's signal, stall, close or reset. Everything is bounded in time, so
// a broken client fails a test instead of hanging it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/openssl.h"
#include "platform/net/tls.h"
#include "tests/net/listener.h"

namespace kivrun::net::test {

// Test fixtures: the PKI made at build time and the folder of the TLS DLLs.
std::string PkiPath(std::string_view name);
std::vector<std::uint8_t> ReadFileBytes(const std::string& path);
std::u16string LibraryFolder();
std::shared_ptr<const OpenSsl> TestOpenSsl();  // loaded once, before any other OpenSSL call

class Script {
 public:
  struct Step {
    enum Kind { kRead, kSend, kWaitSignal, kStall, kReset, kTrickle, kCut, kStartTls } kind;
    std::string bytes;
    std::uint32_t intervalMs = 0;
  };
  Script& Read() { return Add(Step::kRead); }  // one request head, up to its blank line
  Script& Send(std::string bytes) { return Add(Step::kSend, std::move(bytes)); }
  Script& WaitSignal() { return Add(Step::kWaitSignal); }  // until the test calls Signal()
  Script& Stall() { return Add(Step::kStall); }            // silent until the server stops
  Script& Reset() { return Add(Step::kReset); }            // abortive close; ends the script
  // bytes over and over, one byte every intervalMs, until the client goes or
  // the server stops; ends the script.
  Script& Trickle(std::string bytes, std::uint32_t intervalMs) {
    Add(Step::kTrickle, std::move(bytes));
    steps_.back().intervalMs = intervalMs;
    return *this;
  }
  // A bare TCP close: over TLS without the close alert, as an interceptor
  // cutting the connection would; ends the script.
  Script& Cut() { return Add(Step::kCut); }
  // The TLS handshake, now: a proxy's server at the end of its tunnel.
  Script& StartTls() { return Add(Step::kStartTls); }
  // A script that ends otherwise closes the connection in order.

  const std::vector<Step>& Steps() const { return steps_; }

 private:
  Script& Add(Step::Kind kind, std::string bytes = {}) {
    steps_.push_back({kind, std::move(bytes)});
    return *this;
  }
  std::vector<Step> steps_;
};

// "HTTP/1.1 200 OK" with a Content-Length and the body.
std::string Ok(std::string_view body);

class LoopbackServer {
 public:
  // certificate: the name of a PKI chain ("localhost" for localhost.pem and
  // localhost.key); empty for plain HTTP. A proxy server starts plain and
  // shakes hands where its script says StartTls().
  enum class Role { kServer, kProxy };
  explicit LoopbackServer(std::string certificate = {}, Role role = Role::kServer);
  ~LoopbackServer();

  std::uint16_t Port() const { return listener_.Port(); }
  // "http(s)://<host>:<port><path>"
  std::u16string Url(std::string_view path, std::string_view host = "127.0.0.1") const;

  // Starts serving; one script per connection, in order of arrival.
  void Serve(std::vector<Script> scripts);
  void Signal();
  // Waits until every script has been played (or the server gave up).
  void WaitFinished();
  // The request heads received so far.
  std::vector<std::string> Requests() const;

 private:
  class Peer;
  void Run(std::vector<Script> scripts);
  void Play(Peer& peer, const Script& script);
  bool Stopping() const { return stop_.load(); }

  std::string certificate_;
  Role role_;
  std::shared_ptr<const OpenSsl> openssl_;
  struct TlsServerContext;
  std::unique_ptr<TlsServerContext> tls_;
  Listener listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable signalled_;
  int signals_ = 0;
  bool finished_ = false;
  std::vector<std::string> requests_;
};

}  // namespace kivrun::net::test
