// The TLS client over OpenSSL 3, reached through the loaded function table.
//
//   TlsContext::Create    SSL_CTX: protocol floor, verification, the trusted roots
//   TlsConnection         SSL_read/SSL_write over the non-blocking socket, with waits
//   Handshake             SNI, the name check, SSL_connect, the verdict
#include "platform/net/tls.h"

#include <algorithm>
#include <climits>

#include "platform/net/openssl_api.h"
#include "platform/os/error.h"

namespace kivrun::net {

struct TlsContext::Context {
  OpenSslOwned<SSL_CTX> ctx;
};

namespace {

std::u16string Ascii(const std::string& text) { return os::Utf8ToUtf16(text); }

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
  TlsConnection(const OpenSslApi& api, Socket socket, OpenSslOwned<SSL> ssl)
      : api_(api), socket_(std::move(socket)), ssl_(std::move(ssl)) {}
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
      // The verification result names what was wrong with the certificate
      // (unknown issuer, expired, name mismatch); OpenSSL's generic
      // "certificate verify failed" does not.
      const long verdict = api_.SSL_get_verify_result(ssl_.get());
      if (verdict != X509_V_OK) {
        api_.ERR_clear_error();
        throw Error(u"SSL certificate verification failed: " + Ascii(api_.X509_verify_cert_error_string(verdict)));
      }
      ThrowSslFailure(api_, kind, socketError, "Error connecting with SSL. ");
    }
    // With SSL_VERIFY_PEER a failed verification ends the handshake; this
    // catches one that ended without a certificate to verify at all.
    if (!api_.SSL_get0_peer_certificate(ssl_.get()) || api_.SSL_get_verify_result(ssl_.get()) != X509_V_OK)
      throw Error("SSL certificate verification failed: no verified certificate");
  }

  std::size_t Receive(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) override {
    const Deadline deadline(timeoutMs);
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    for (;;) {
      api_.ERR_clear_error();
      const int r = api_.SSL_read(ssl_.get(), buffer.data(), size);
      if (r > 0) return static_cast<std::size_t>(r);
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
  bool closeConfirmed_ = false;
};

}  // namespace

TlsContext::TlsContext(std::shared_ptr<const OpenSsl> library, std::unique_ptr<Context> context)
    : library_(std::move(library)), context_(std::move(context)) {}

TlsContext::~TlsContext() = default;

std::unique_ptr<TlsContext> TlsContext::Create(const std::u16string& libraryFolder,
                                               const DerCertificates& trustedRootsDer) {
  return Create(OpenSsl::Load(libraryFolder), trustedRootsDer);
}

std::unique_ptr<TlsContext> TlsContext::Create(std::shared_ptr<const OpenSsl> library,
                                               const DerCertificates& trustedRootsDer) {
  const OpenSslApi& api = library->Api();
  api.ERR_clear_error();
  auto context = std::make_unique<Context>(Context{OpenSslOwned<SSL_CTX>(api.SSL_CTX_new(api.TLS_client_method()),
                                                                          api.SSL_CTX_free)});
  SSL_CTX* ctx = context->ctx.get();
  if (!ctx) throw Error(u"Could not create the TLS context. " + Ascii(TakeOpenSslError(api)));
  // SSL_CTX_set_min_proto_version is a macro over SSL_CTX_ctrl.
  if (api.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1)
    throw Error(u"Could not create the TLS context. " + Ascii(TakeOpenSslError(api)));
  // No SSL_OP_IGNORE_UNEXPECTED_EOF: it would make a bare TCP close look like
  // the close alert, and a body that ends with its connection could then be
  // cut by anyone on the path. Receive tells the two apart instead.
  api.SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  api.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The context's store starts empty; SSL_CTX_set_default_verify_paths is
  // never called, so SSL_CERT_FILE and SSL_CERT_DIR have no say in trust.
  X509_STORE* store = api.SSL_CTX_get_cert_store(ctx);
  for (const std::vector<std::uint8_t>& der : trustedRootsDer) {
    const unsigned char* p = der.data();
    const auto length = static_cast<long>(std::min<std::size_t>(der.size(), LONG_MAX));
    OpenSslOwned<X509> certificate(api.d2i_X509(nullptr, &p, length), api.X509_free);
    if (certificate) api.X509_STORE_add_cert(store, certificate.get());  // the store takes its own reference
  }
  api.ERR_clear_error();
  return std::unique_ptr<TlsContext>(new TlsContext(std::move(library), std::move(context)));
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
  bool named;
  if (hostIsAddress) {
    // An address is checked against the certificate's IP entries and is
    // never sent as a server name.
    named = api.X509_VERIFY_PARAM_set1_ip_asc(api.SSL_get0_param(ssl.get()), host.c_str()) == 1;
  } else {
    api.SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = api.SSL_set1_host(ssl.get(), host.c_str()) == 1 &&
            api.SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         const_cast<char*>(host.c_str())) == 1;
  }
  if (!named) throw Error(u"Could not create the TLS connection. " + Ascii(TakeOpenSslError(api)));

  auto connection = std::make_unique<TlsConnection>(api, std::move(socket), std::move(ssl));
  connection->Connect(timeoutMs);
  return connection;
}

}  // namespace kivrun::net
