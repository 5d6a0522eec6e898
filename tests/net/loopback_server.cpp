/*
 * Runs a scripted test server on its own thread. Serve starts a thread that accepts one connection
 * per script, wraps it in a Peer and plays the script's steps against it, recording each request
 * head it reads. Peer does the socket and OpenSSL I/O, retrying each non-blocking attempt with
 * short readiness waits until it completes, the server stops or kStepLimit passes. The mutex
 * guards signals_, finished_ and requests_, and one condition variable wakes Signal waits, stop
 * waits and WaitFinished. The destructor sets stop_ and joins, which ends every bounded wait
 * early.
 */
#include "tests/net/loopback_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/os/os.h"
#include "platform/os/text.h"

namespace kivrun::net::test {
namespace {

// No step of the server waits longer than this, whatever the client does.
constexpr auto kStepLimit = std::chrono::seconds(20);
// The length of each readiness wait and each Accept poll, so a stop is noticed within about this
// many milliseconds.
constexpr std::uint32_t kPollMs = 20;

}  // namespace

// PkiPath("") gives the folder with a trailing slash, which the TLS tests use as a certificate
// directory.
std::string PkiPath(std::string_view name) { return std::string(KIVRUN_TEST_PKI_DIR) + "/" + std::string(name); }

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable path throws and names the path; an empty file gives an empty vector.
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::u16string LibraryFolder() { return os::FolderOf(os::SystemPlatform().process.ModuleFileName()); }

std::shared_ptr<const OpenSsl> TestOpenSsl() {
  // A function-local static is initialized once and thread-safely, so every caller shares one
  // loaded library.
  static const std::shared_ptr<const OpenSsl> library = OpenSsl::Load(LibraryFolder());
  return library;
}

std::string Ok(std::string_view body) {
  // For "abc" this gives "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", so the client can end
  // the body by its length and not by the close.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The server's own TLS goes straight to OpenSSL (the same library the client
// loads): it needs server-side calls the client's table does not carry.
struct LoopbackServer::TlsServerContext {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
};

// One accepted connection. Reads and writes go to the plain socket until Handshake sets ssl_, and
// after that they all go through TLS.
class LoopbackServer::Peer {
 public:
  Peer(LoopbackServer& server, Socket socket) : server_(server), socket_(std::move(socket)) {}
  ~Peer() { ssl_.reset(); }

  // Each loop tries the operation and waits a little, until it completes, the
  // server stops or the step's time is up.
  bool Handshake(SSL_CTX* ctx) {
    // A new SSL object is created and bound to the socket's descriptor. For a proxy this happens
    // partway through the connection, after the plain CONNECT exchange.
    ssl_.reset(SSL_new(ctx));
    SSL_set_fd(ssl_.get(), static_cast<int>(socket_.Handle()));
    return Loop([&]() -> std::optional<bool> {
      ERR_clear_error();
      const int r = SSL_accept(ssl_.get());
      if (r == 1) return true;
      const int e = SSL_get_error(ssl_.get(), r);
      // On the non-blocking socket SSL_accept stops with WANT_READ or WANT_WRITE while the
      // client's next flight is still pending, and nullopt makes Loop wait and retry.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return std::nullopt;
      ERR_clear_error();
      return false;  // the client refused us: what the TLS failure tests expect
    });
  }

  // Some bytes, or 0 when the client closed or failed.
  std::size_t Read(std::span<std::uint8_t> buffer) {
    // got stays 0 unless an attempt read bytes, so a timeout, a stop, a TLS error and a thrown
    // socket error all return 0, which Play takes as the end of the script.
    std::size_t got = 0;
    Loop([&]() -> std::optional<bool> {
      try {
        if (ssl_) {
          const int r = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(buffer.size()));
          if (r > 0) got = static_cast<std::size_t>(r);
          else if (const int e = SSL_get_error(ssl_.get(), r); e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return std::nullopt;
          ERR_clear_error();
          return true;
        }
        const auto n = socket_.TryReceive(buffer);
        if (!n) return std::nullopt;
        got = *n;
        return true;
      } catch (const std::exception&) {
        return true;
      }
    });
    return got;
  }

  bool Write(std::string_view bytes) {
    // A partial send drops only the bytes already sent and goes round again, and one failed round
    // abandons the rest.
    while (!bytes.empty()) {
      std::size_t sent = 0;
      const bool ok = Loop([&]() -> std::optional<bool> {
        try {
          if (ssl_) {
            // Each SSL_write is capped at 1 << 20 bytes so the length fits the int that OpenSSL
            // takes.
            const int r = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
            if (r > 0) sent = static_cast<std::size_t>(r);
            else if (const int e = SSL_get_error(ssl_.get(), r); e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
              return std::nullopt;
            ERR_clear_error();
            return r > 0;
          }
          const auto n = socket_.TrySend(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
          if (!n) return std::nullopt;
          sent = *n;
          return true;
        } catch (const std::exception&) {
          return false;  // the client has gone, as Disconnect tests intend
        }
      }, Socket::Ready::kWrite);
      if (!ok) return false;
      bytes.remove_prefix(sent);
    }
    return true;
  }

  void Close() {
    // SSL_shutdown sends the close alert once and does not wait for the client's. The TLS tests
    // use this alert to tell an ordered end from Cut.
    if (ssl_) SSL_shutdown(ssl_.get());
    ssl_.reset();
    socket_.Close();
  }

  void Cut() {
    ssl_.reset();  // freed without SSL_shutdown: no close alert is sent
    socket_.Close();
  }

  void Reset() {
    ssl_.reset();
    AbortConnection(socket_);
  }

 private:
  template <typename Attempt>
  bool Loop(Attempt attempt, Socket::Ready wait = Socket::Ready::kRead) {
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (!server_.Stopping() && std::chrono::steady_clock::now() < end) {
      if (const std::optional<bool> done = attempt()) return *done;
      try {
        socket_.Wait(wait, Deadline(kPollMs));
      } catch (const std::exception&) {
        return false;
      }
    }
    return false;
  }

  LoopbackServer& server_;
  Socket socket_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
};

LoopbackServer::LoopbackServer(std::string certificate, Role role)
    : certificate_(std::move(certificate)), role_(role) {
  // With an empty certificate no OpenSSL is loaded and tls_ stays null, so the server speaks plain
  // HTTP and Url gives http.
  if (certificate_.empty()) return;
  // The shared library is loaded before the direct SSL_CTX calls below.
  openssl_ = TestOpenSsl();
  tls_ = std::make_unique<TlsServerContext>();
  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  // For "localhost" this reads localhost.pem and localhost.key. Any failure throws, so the server
  // never serves plain HTTP in place of TLS.
  if (!tls_->ctx ||
      SSL_CTX_use_certificate_chain_file(tls_->ctx.get(), PkiPath(certificate_ + ".pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->ctx.get(), PkiPath(certificate_ + ".key").c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot set up the test server's TLS with " + certificate_);
}

LoopbackServer::~LoopbackServer() {
  {
    const std::lock_guard lock(mutex_);  // so a waiting step cannot miss the change
    stop_ = true;
  }
  signalled_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::u16string LoopbackServer::Url(std::string_view path, std::string_view host) const {
  return os::Utf8ToUtf16((tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(Port()) +
                         std::string(path));
}

void LoopbackServer::Serve(std::vector<Script> scripts) {
  // Serve must run once per server, because assigning to a joinable std::thread terminates the
  // program.
  thread_ = std::thread([this, scripts = std::move(scripts)]() mutable {
    Run(std::move(scripts));
    {
      const std::lock_guard lock(mutex_);
      finished_ = true;
    }
    signalled_.notify_all();
  });
}

void LoopbackServer::WaitFinished() {
  std::unique_lock lock(mutex_);
  // Returns after kStepLimit even if scripts are still running, and gives no sign of which case
  // ended the wait.
  signalled_.wait_for(lock, kStepLimit, [&] { return finished_; });
}

void LoopbackServer::Signal() {
  {
    const std::lock_guard lock(mutex_);
    // A count, not a flag: a Signal that comes before the script reaches WaitSignal is kept, and
    // two Signals release two waits.
    ++signals_;
  }
  signalled_.notify_all();
}

std::vector<std::string> LoopbackServer::Requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackServer::Run(std::vector<Script> scripts) {
  for (const Script& script : scripts) {
    std::optional<Socket> socket;
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (!socket && !Stopping() && std::chrono::steady_clock::now() < end) socket = listener_.Accept(kPollMs);
    // If no client arrives in time, the remaining scripts are dropped and the thread finishes.
    if (!socket) return;
    Peer peer(*this, std::move(*socket));
    // A failed handshake uses up this script, and the next connection gets the next one. A proxy
    // shakes hands later, at its StartTls step.
    if (tls_ && role_ == Role::kServer && !peer.Handshake(tls_->ctx.get())) continue;
    Play(peer, script);
  }
}

void LoopbackServer::Play(Peer& peer, const Script& script) {
  std::string pending;  // bytes read beyond the last request head
  for (const Script::Step& step : script.Steps()) {
    switch (step.kind) {
      case Script::Step::kRead: {
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
          std::uint8_t buffer[4096];
          const std::size_t n = peer.Read(buffer);
          if (n == 0) return;
          pending.append(reinterpret_cast<const char*>(buffer), n);
        }
        const std::lock_guard lock(mutex_);
        // For "GET / HTTP/1.1\r\n\r\nXY", end is 14: the first 18 bytes are recorded and "XY"
        // stays pending for the next Read.
        requests_.push_back(pending.substr(0, end + 4));
        pending.erase(0, end + 4);
        break;
      }
      case Script::Step::kSend:
        if (!peer.Write(step.bytes)) return;
        break;
      case Script::Step::kWaitSignal: {
        std::unique_lock lock(mutex_);
        // Ends the script on timeout or stop. Otherwise it uses up one counted Signal.
        if (!signalled_.wait_for(lock, kStepLimit, [&] { return signals_ > 0 || Stopping(); }) || Stopping()) return;
        --signals_;
        break;
      }
      case Script::Step::kStall: {
        std::unique_lock lock(mutex_);
        // Keeps the connection silent until the server stops or kStepLimit passes, then returns
        // without the orderly close.
        signalled_.wait_for(lock, kStepLimit, [&] { return Stopping(); });
        return;
      }
      case Script::Step::kReset:
        peer.Reset();
        return;
      case Script::Step::kCut:
        peer.Cut();
        return;
      case Script::Step::kStartTls:
        if (!tls_ || !peer.Handshake(tls_->ctx.get())) return;
        break;
      case Script::Step::kTrickle: {
        // Bounded like every other step, so that a client that never gives
        // up fails its test instead of hanging it.
        const auto end = std::chrono::steady_clock::now() + kStepLimit;
        // The modulo below needs a non-empty string, so empty bytes end the script at once.
        if (step.bytes.empty()) return;
        // With "ab" this sends a, b, a, b and so on, one byte per interval, until a write fails,
        // the server stops or kStepLimit passes.
        for (std::size_t i = 0; std::chrono::steady_clock::now() < end; i = (i + 1) % step.bytes.size()) {
          if (!peer.Write(std::string_view(step.bytes).substr(i, 1))) return;
          std::unique_lock lock(mutex_);
          if (signalled_.wait_for(lock, std::chrono::milliseconds(step.intervalMs), [&] { return Stopping(); })) return;
        }
        return;
      }
    }
  }
  // Reached only when every step ran. For TLS the close sends the close alert that marks the
  // proper end of a body sent without a length.
  peer.Close();
}

}  // namespace kivrun::net::test
