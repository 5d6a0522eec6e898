// The TLS client over OpenSSL 3, reached through the loaded function table.
//
//   PeerCheck             the handshake's verification: the name, then the judge
//   TlsConnection         SSL_read/SSL_write over the non-blocking socket, with waits
//   TrustOnlyRoots        OpenSSL's chain verification against a given store
//   TlsContext::Create    SSL_CTX: protocol floor, the verification hook
//   Handshake             SNI, SSL_connect, the verdict
#include "platform/net/tls.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <optional>
#include <utility>

#include "platform/net/openssl_api.h"
#include "platform/os/error.h"

namespace kivrun::net {

struct TlsContext::Context {
  OpenSslOwned<SSL_CTX> ctx;
};

namespace {

std::u16string Ascii(const std::string& text) { return os::Utf8ToUtf16(text); }

constexpr char kUntrusted[] = "SSL certificate verification failed: ";

// The certificates of an OpenSSL stack, which OpenSSL's headers reach through
// inline functions over OPENSSL_sk_*; the table has only the latter.
int StackSize(const OpenSslApi& api, const STACK_OF(X509) * stack) {
  return stack ? api.OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(stack)) : 0;
}
X509* StackAt(const OpenSslApi& api, const STACK_OF(X509) * stack, int i) {
  return static_cast<X509*>(api.OPENSSL_sk_value(reinterpret_cast<const OPENSSL_STACK*>(stack), i));
}

std::vector<std::uint8_t> Der(const OpenSslApi& api, X509* certificate) {
  const int size = api.i2d_X509(certificate, nullptr);
  if (size <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  unsigned char* p = der.data();
  if (api.i2d_X509(certificate, &p) != size) return {};
  return der;
}

// What the handshake of one connection verifies, and its outcome. OpenSSL
// calls Verify in place of its own chain verification (see
// TlsContext::Create); the connection finds it again through the SSL's
// application data.
struct PeerCheck {
  const TrustJudge* judge = nullptr;
  std::string host;
  bool hostIsAddress = false;
  std::uint32_t timeoutMs = 0;
  bool trusted = false;
  std::string refusal;  // why the server is not trusted, when it was judged so

  // The name first, with OpenSSL's own check (the one its verification runs
  // for a host set on the connection): a judge never sees a server that
  // named another host. Then the whole chain as the server sent it, for the
  // judge to build its own path from.
  std::string Run(const OpenSslApi& api, X509_STORE_CTX* store) const {
    X509* leaf = api.X509_STORE_CTX_get0_cert(store);
    if (!leaf) return "no certificate";
    const bool named = hostIsAddress ? api.X509_check_ip_asc(leaf, host.c_str(), 0) == 1
                                     : api.X509_check_host(leaf, host.data(), host.size(),
                                                           X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
    if (!named)
      return api.X509_verify_cert_error_string(hostIsAddress ? X509_V_ERR_IP_ADDRESS_MISMATCH
                                                             : X509_V_ERR_HOSTNAME_MISMATCH);
    // The server's list holds its own certificate first; OpenSSL has bounded
    // the list's size (100 KiB) before it got here.
    DerCertificates chain{Der(api, leaf)};
    const STACK_OF(X509)* sent = api.X509_STORE_CTX_get0_untrusted(store);
    for (int i = 0; i < StackSize(api, sent); ++i) {
      X509* certificate = StackAt(api, sent, i);
      if (certificate != leaf) chain.push_back(Der(api, certificate));
    }
    if (chain.front().empty()) return "the server's certificate cannot be encoded";
    return judge->Judge(chain, host, hostIsAddress, timeoutMs);
  }

  // SSL_CTX_set_cert_verify_callback's hook: 1 lets the handshake go on.
  // Nothing may unwind through OpenSSL, so a judge's Error becomes the refusal.
  static int Verify(X509_STORE_CTX* store, void* apiTable) noexcept {
    const OpenSslApi& api = *static_cast<const OpenSslApi*>(apiTable);
    const auto* ssl =
        static_cast<const SSL*>(api.X509_STORE_CTX_get_ex_data(store, api.SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* check = ssl ? static_cast<PeerCheck*>(api.SSL_get_ex_data(ssl, 0)) : nullptr;
    if (!check) {
      api.X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    try {
      check->refusal = check->Run(api, store);
      if (check->refusal.empty()) {
        check->trusted = true;
        return 1;
      }
    } catch (const Error& e) {
      check->refusal = os::Utf16ToUtf8(e.Message());
    } catch (const std::exception&) {
      check->refusal = "the chain could not be judged";
    }
    api.X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
};

// Turns a failed SSL call into the error the user sees. The socket's own error
// (taken right after the call) wins when the failure came from below TLS, so
// a reset reads like one.
[[noreturn]] void ThrowSslFailure(const OpenSslApi& api, int kind, int socketError, const char* what) {
  std::string detail = TakeOpenSslError(api);
  if (kind == SSL_ERROR_SYSCALL && detail.empty()) {
    if (socketError != 0) Socket::ThrowError(socketError);
    throw Error("Connection Closed Gracefully.");
  }
  if (detail.empty()) detail = "SSL error " + std::to_string(kind);
  throw Error(Ascii(std::string(what) + detail));
}

class TlsConnection final : public Connection {
 public:
  TlsConnection(const OpenSslApi& api, Socket socket, OpenSslOwned<SSL> ssl, PeerCheck check)
      : api_(api), socket_(std::move(socket)), ssl_(std::move(ssl)), check_(std::move(check)) {
    api_.SSL_set_ex_data(ssl_.get(), 0, &check_);
  }
  ~TlsConnection() override {
    ssl_.reset();  // before the socket it writes to is closed
  }

  void Connect(std::uint32_t timeoutMs) {
    for (;;) {
      api_.ERR_clear_error();
      const int r = api_.SSL_connect(ssl_.get());
      if (r == 1) break;
      const int socketError = Socket::LastErrorCode();
      const int kind = api_.SSL_get_error(ssl_.get(), r);
      if (WaitFor(kind, Deadline(timeoutMs), "Read timed out.")) continue;
      // The refusal names what was wrong with the server (its name, an
      // unknown root, an expired certificate); OpenSSL's generic "certificate
      // verify failed" does not.
      if (!check_.refusal.empty()) {
        api_.ERR_clear_error();
        throw Error(Ascii(kUntrusted + check_.refusal));
      }
      ThrowSslFailure(api_, kind, socketError, "Error connecting with SSL. ");
    }
    // With SSL_VERIFY_PEER a refused server ends the handshake; this catches
    // one that ended without passing through the judge at all.
    if (!check_.trusted || !api_.SSL_get0_peer_certificate(ssl_.get()) ||
        api_.SSL_get_verify_result(ssl_.get()) != X509_V_OK)
      throw Error(Ascii(kUntrusted + std::string("no verified certificate")));
  }

  std::size_t Receive(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) override {
    const Deadline deadline(timeoutMs);
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    switch (std::exchange(met_, Met::kNothing)) {
      case Met::kNothing:
        break;
      case Met::kClose:
        closeConfirmed_ = true;
        return 0;
      case Met::kBareEof:
        return 0;
      case Met::kFailure:
        throw Error(*std::exchange(failure_, std::nullopt));
    }
    for (;;) {
      api_.ERR_clear_error();
      const int r = api_.SSL_read(ssl_.get(), buffer.data(), size);
      if (r > 0) return static_cast<std::size_t>(r) + ReceiveMore(buffer.subspan(static_cast<std::size_t>(r)));
      const int socketError = Socket::LastErrorCode();
      const int kind = api_.SSL_get_error(ssl_.get(), r);
      if (kind == SSL_ERROR_ZERO_RETURN) {
        closeConfirmed_ = true;
        return 0;
      }
      if (IsBareEof(kind, socketError)) {
        api_.ERR_clear_error();
        return 0;
      }
      if (!WaitFor(kind, deadline, "Read timed out.")) ThrowSslFailure(api_, kind, socketError, "SSL read failed. ");
    }
  }

  bool CloseConfirmed() const override { return closeConfirmed_; }

  // A record carries at most 16 KiB: records that have already arrived fill
  // the rest of the caller's buffer, so a fast body reaches its sink (a file,
  // a hash) in the caller's whole pieces, not one per record. Never waits.
  // The end of the stream or a failure met on the way is kept, and the next
  // Receive reports it as it would have met it itself.
  std::size_t ReceiveMore(std::span<std::uint8_t> rest) {
    std::size_t got = 0;
    while (got < rest.size()) {
      api_.ERR_clear_error();
      const int size = static_cast<int>(std::min<std::size_t>(rest.size() - got, INT_MAX));
      const int r = api_.SSL_read(ssl_.get(), rest.data() + got, size);
      if (r > 0) {
        got += static_cast<std::size_t>(r);
        continue;
      }
      const int socketError = Socket::LastErrorCode();
      const int kind = api_.SSL_get_error(ssl_.get(), r);
      if (kind == SSL_ERROR_ZERO_RETURN) {
        met_ = Met::kClose;
      } else if (IsBareEof(kind, socketError)) {
        met_ = Met::kBareEof;
      } else if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
        try {
          ThrowSslFailure(api_, kind, socketError, "SSL read failed. ");
        } catch (const Error& e) {
          failure_ = e;
          met_ = Met::kFailure;
        }
      }
      api_.ERR_clear_error();
      break;
    }
    return got;
  }

  void SendAll(std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs) override {
    // Without partial writes SSL_write sends all or nothing; a retry after a
    // wait repeats the same call.
    while (!bytes.empty()) {
      const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
      api_.ERR_clear_error();
      const int r = api_.SSL_write(ssl_.get(), bytes.data(), size);
      if (r > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(r));
        continue;
      }
      const int socketError = Socket::LastErrorCode();
      const int kind = api_.SSL_get_error(ssl_.get(), r);
      if (!WaitFor(kind, Deadline(timeoutMs), "Write timed out."))
        ThrowSslFailure(api_, kind, socketError, "SSL write failed. ");
    }
  }

 private:
  // Waits for what OpenSSL asked for and returns true, or returns false when
  // the call failed for good.
  bool WaitFor(int kind, const Deadline& deadline, const char* timeoutMessage) {
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) return false;
    const auto what = kind == SSL_ERROR_WANT_READ ? Socket::Ready::kRead : Socket::Ready::kWrite;
    if (!socket_.Wait(what, deadline)) throw Error(timeoutMessage);
    return true;
  }

  // The TCP connection ended without the close alert: OpenSSL 3 reports it as
  // an unexpected EOF (an error of its own); older behaviour, as a system
  // call failure that left no error behind.
  bool IsBareEof(int kind, int socketError) const {
    if (kind == SSL_ERROR_SSL) return ERR_GET_REASON(api_.ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    return kind == SSL_ERROR_SYSCALL && socketError == 0 && api_.ERR_peek_error() == 0;
  }

  const OpenSslApi& api_;
  Socket socket_;
  OpenSslOwned<SSL> ssl_;
  PeerCheck check_;  // the SSL points at it: it must not move
  bool closeConfirmed_ = false;
  // What ReceiveMore met after the bytes it returned, for the next Receive.
  enum class Met { kNothing, kClose, kBareEof, kFailure };
  Met met_ = Met::kNothing;
  std::optional<Error> failure_;
};

OpenSslOwned<X509> ParseDer(const OpenSslApi& api, const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  const auto length = static_cast<long>(std::min<std::size_t>(der.size(), LONG_MAX));
  return OpenSslOwned<X509>(api.d2i_X509(nullptr, &p, length), api.X509_free);
}

class OpenSslStoreJudge final : public TrustJudge {
 public:
  OpenSslStoreJudge(std::shared_ptr<const OpenSsl> library, const DerCertificates& roots)
      : library_(std::move(library)), store_(library_->Api().X509_STORE_new(), library_->Api().X509_STORE_free) {
    const OpenSslApi& api = library_->Api();
    if (!store_) throw Error(u"Could not create the TLS context. " + Ascii(TakeOpenSslError(api)));
    // The store starts empty; X509_STORE_set_default_paths is never called,
    // so SSL_CERT_FILE and SSL_CERT_DIR have no say in trust.
    for (const std::vector<std::uint8_t>& der : roots) {
      if (const OpenSslOwned<X509> root = ParseDer(api, der))
        api.X509_STORE_add_cert(store_.get(), root.get());  // the store takes its own reference
    }
    api.ERR_clear_error();
  }

  std::string Judge(const DerCertificates& chain, const std::string&, bool, std::uint32_t) const override {
    const OpenSslApi& api = library_->Api();
    std::vector<OpenSslOwned<X509>> certificates;
    for (const std::vector<std::uint8_t>& der : chain) {
      certificates.push_back(ParseDer(api, der));
      if (!certificates.back()) return "a certificate of the server cannot be read";
    }
    if (certificates.empty()) return "no certificate";
    // The stack only points at the certificates, which the vector owns.
    const OpenSslOwned<OPENSSL_STACK> untrusted(api.OPENSSL_sk_new_null(), api.OPENSSL_sk_free);
    const OpenSslOwned<X509_STORE_CTX> context(api.X509_STORE_CTX_new(), api.X509_STORE_CTX_free);
    if (!untrusted || !context) throw Error("Out of memory.");
    for (const auto& certificate : certificates) {
      if (api.OPENSSL_sk_push(untrusted.get(), certificate.get()) <= 0) throw Error("Out of memory.");
    }
    // As OpenSSL verifies a server itself: its purpose and trust settings
    // for "ssl_server", the time now, the default depth.
    if (api.X509_STORE_CTX_init(context.get(), store_.get(), certificates.front().get(),
                                reinterpret_cast<STACK_OF(X509)*>(untrusted.get())) != 1 ||
        api.X509_STORE_CTX_set_default(context.get(), "ssl_server") != 1)
      throw Error(u"Could not verify the certificate. " + Ascii(TakeOpenSslError(api)));
    const bool verified = api.X509_verify_cert(context.get()) == 1;
    api.ERR_clear_error();
    if (verified) return "";
    return api.X509_verify_cert_error_string(api.X509_STORE_CTX_get_error(context.get()));
  }

 private:
  std::shared_ptr<const OpenSsl> library_;
  OpenSslOwned<X509_STORE> store_;
};

}  // namespace

std::shared_ptr<const TrustJudge> TrustOnlyRoots(std::shared_ptr<const OpenSsl> library,
                                                 const DerCertificates& trustedRootsDer) {
  return std::make_shared<OpenSslStoreJudge>(std::move(library), trustedRootsDer);
}

TlsContext::TlsContext(std::shared_ptr<const OpenSsl> library, std::shared_ptr<const TrustJudge> judge,
                       std::unique_ptr<Context> context)
    : library_(std::move(library)), judge_(std::move(judge)), context_(std::move(context)) {}

TlsContext::~TlsContext() = default;

std::unique_ptr<TlsContext> TlsContext::Create(const std::u16string& libraryFolder,
                                               std::shared_ptr<const TrustJudge> judge) {
  return Create(OpenSsl::Load(libraryFolder), std::move(judge));
}

std::unique_ptr<TlsContext> TlsContext::Create(std::shared_ptr<const OpenSsl> library,
                                               std::shared_ptr<const TrustJudge> judge) {
  if (!judge) throw Error("Could not create the TLS context. Nobody judges the servers.");
  const OpenSslApi& api = library->Api();
  api.ERR_clear_error();
  auto context = std::make_unique<Context>(
      Context{OpenSslOwned<SSL_CTX>(api.SSL_CTX_new(api.TLS_client_method()), api.SSL_CTX_free)});
  SSL_CTX* ctx = context->ctx.get();
  if (!ctx) throw Error(u"Could not create the TLS context. " + Ascii(TakeOpenSslError(api)));
  // SSL_CTX_set_min_proto_version is a macro over SSL_CTX_ctrl.
  if (api.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1)
    throw Error(u"Could not create the TLS context. " + Ascii(TakeOpenSslError(api)));
  // No SSL_OP_IGNORE_UNEXPECTED_EOF: it would make a bare TCP close look like
  // the close alert, and a body that ends with its connection could then be
  // cut by anyone on the path. Receive tells the two apart instead.
  api.SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // The hook takes the place of OpenSSL's chain verification (see
  // PeerCheck); SSL_VERIFY_PEER makes its refusal end the handshake. The
  // context's own store stays empty and unused.
  api.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  api.SSL_CTX_set_cert_verify_callback(ctx, &PeerCheck::Verify, const_cast<OpenSslApi*>(&api));
  return std::unique_ptr<TlsContext>(new TlsContext(std::move(library), std::move(judge), std::move(context)));
}

std::unique_ptr<Connection> TlsContext::Handshake(Socket socket, const std::string& host, bool hostIsAddress,
                                                  std::uint32_t timeoutMs) const {
  const OpenSslApi& api = library_->Api();
  api.ERR_clear_error();
  OpenSslOwned<SSL> ssl(api.SSL_new(context_->ctx.get()), api.SSL_free);
  if (!ssl) throw Error(u"Could not create the TLS connection. " + Ascii(TakeOpenSslError(api)));
  // OpenSSL keeps socket handles in an int; Windows keeps its handle values
  // small enough for that, which OpenSSL's own socket BIO relies on too.
  if (api.SSL_set_fd(ssl.get(), static_cast<int>(socket.Handle())) != 1)
    throw Error(u"Could not create the TLS connection. " + Ascii(TakeOpenSslError(api)));
  // An address is never sent as a server name; PeerCheck checks it against
  // the certificate's IP entries.
  if (!hostIsAddress && api.SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                     const_cast<char*>(host.c_str())) != 1)
    throw Error(u"Could not create the TLS connection. " + Ascii(TakeOpenSslError(api)));

  PeerCheck check;
  check.judge = judge_.get();
  check.host = host;
  check.hostIsAddress = hostIsAddress;
  check.timeoutMs = timeoutMs;
  auto connection = std::make_unique<TlsConnection>(api, std::move(socket), std::move(ssl), std::move(check));
  connection->Connect(timeoutMs);
  return connection;
}

}  // namespace kivrun::net
