/*
 * Checks proxy selection and the HTTP client's use of a proxy. Table tests pass proxy lists and
 * bypass lists straight to SelectProxies and Bypassed, and turn each route into a short string, or
 * each error into its message, so one comparison covers both. Client tests point FixedProxy or
 * RecordingResolver at a LoopbackServer that plays the proxy. They then check the body the client
 * got and the request heads the proxy received: absolute-form requests, CONNECT tunnels followed
 * by TLS, failures that name the proxy, fallback along a route and a fresh resolution for each
 * redirect hop.
 */
#include "platform/net/proxy.h"

#include <gtest/gtest.h>

#include "platform/net/http_client.h"
#include "tests/net/loopback_server.h"
#include "tests/net/test_client.h"

#ifdef _WIN32
constexpr int kRefused = 10061;  // WSAECONNREFUSED
#else
#include <cerrno>
constexpr int kRefused = ECONNREFUSED;
#endif

namespace kivrun::net {
namespace {

using test::FailureOf;
using test::LoopbackServer;
using test::Ok;
using test::Recorder;
using test::Script;

// The tunnel's success answer has no body; the script's StartTls step then begins the handshake.
constexpr const char* kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
// A 407 challenge, which the client must report as unsupported authentication.
constexpr const char* kAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"office\"\r\n"
    "Content-Length: 0\r\n\r\n";

std::string Describe(const ProxyRoute& route) {
  // An empty route prints as "direct". Each way prints its Authority and a null way prints DIRECT,
  // so {a:1, null} gives "a:1,DIRECT".
  if (route.empty()) return "direct";
  std::string out;
  for (const auto& way : route) out += (out.empty() ? "" : ",") + (way ? way->Authority() : std::string("DIRECT"));
  return out;
}

std::u16string U16(const std::string& s) { return os::Utf8ToUtf16(s); }

std::string FirstLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// Parse errors arrive as Error. Returning the message lets a case expect either a route or
// "Invalid proxy setting: ..." in the same field.
std::string Select(const char* list, const char* bypass, const char* address) {
  try {
    return Describe(SelectProxies(U16(list), U16(bypass), ParseUrl(U16(address))));
  } catch (const Error& e) {
    return os::Utf16ToUtf8(e.Message());
  }
}

TEST(Proxy, ReadsProxyListsAsTheSystemWritesThem) {
  struct Case {
    const char* list;
    const char* address;
    const char* route;
  };
  // Each case gives a list as the system settings store it or as automatic configuration returns
  // it, an address, and the expected route or error. For example, "proxy" alone gives port 80 even
  // for an https address.
  const Case cases[] = {
      {"proxy:8080", "http://a.test/", "proxy:8080"},
      {"proxy:8080", "https://a.test/", "proxy:8080"},
      {"proxy", "https://a.test/", "proxy:80"},
      {"proxy;DIRECT", "https://a.test/", "proxy:80,DIRECT"},
      {"http=h1:1;https=h2:2", "http://a.test/", "h1:1"},
      {"http=h1:1;https=h2:2", "https://a.test:1011/", "h2:2"},
      {"HTTP=h1:1  HTTPS=h2:2", "https://a.test/", "h2:2"},
      {"http=h1:1", "https://a.test/", "direct"},
      {"ftp=f:21;socks=s:1080", "http://a.test/", "direct"},
      {"http://p.corp:3128/", "http://a.test/", "p.corp:3128"},
      {"socks://s:1080;https://tls-proxy:443;p:1", "http://a.test/", "p:1"},
      {"[::1]:8080", "http://a.test/", "[::1]:8080"},
      {"a:1;b:2", "http://a.test/", "a:1,b:2"},
      {"first second", "http://a.test/", "first:80,second:80"},
      // The answers of automatic configuration.
      {"PROXY a:1; PROXY b:2; DIRECT", "http://a.test/", "a:1,b:2,DIRECT"},
      {"SOCKS s:1; HTTPS t:2; PROXY a:1", "http://a.test/", "a:1"},
      {"DIRECT", "http://a.test/", "direct"},
      {"", "http://a.test/", "direct"},
      {" ; ", "http://a.test/", "direct"},
      // Settings that cannot be understood fail clearly, naming the entry.
      {"p:0", "http://a.test/", "Invalid proxy setting: p:0"},
      {"p:65536", "http://a.test/", "Invalid proxy setting: p:65536"},
      {"p:x", "http://a.test/", "Invalid proxy setting: p:x"},
      {"p:", "http://a.test/", "Invalid proxy setting: p:"},
      {":8080", "http://a.test/", "Invalid proxy setting: :8080"},
      {"::1:8080", "http://a.test/", "Invalid proxy setting: ::1:8080"},
      {"[::1", "http://a.test/", "Invalid proxy setting: [::1"},
      {"http=pr\xC3\xB6xy:80", "http://a.test/", "Invalid proxy setting: http=pr\xC3\xB6xy:80"},
      {"PROXY :1", "http://a.test/", "Invalid proxy setting: PROXY :1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " for " + c.address);
    // The bypass list is empty here, so only the proxy list decides the route.
    EXPECT_EQ(Select(c.list, "", c.address), c.route);
  }
}

TEST(Proxy, BypassListSendsMatchingAddressesDirect) {
  struct Case {
    const char* bypass;
    const char* address;
    bool bypassed;
  };
  // These cases expect <local> to match only dotless names and not loopback addresses,
  // "*.example.com" not to match the bare domain, and a port or scheme in an entry to restrict the
  // match.
  const Case cases[] = {
      {"<local>", "http://intranet/", true},
      {"<LOCAL>", "https://localhost:1011/", true},
      {"<local>", "http://files.corp/", false},
      {"<local>", "http://127.0.0.1/", false},
      {"<local>", "http://[::1]/", false},
      {"*.example.com", "http://a.example.com/", true},
      {"*.example.com", "http://A.Example.COM/", true},
      {"*.example.com", "http://example.com/", false},
      {"example.com", "http://www.example.com/", false},
      {"10.*", "http://10.1.2.3:8080/", true},
      {"localhost:1011", "https://localhost:1011/v1", true},
      {"localhost:1011", "http://localhost:1012/p.zip", false},
      {"https://localhost", "https://localhost:1011/", true},
      {"https://localhost", "http://localhost:1012/", false},
      {"[::1]", "http://[::1]:8080/", true},
      {"*", "https://anything.test/", true},
      {"  one.test ;two.test;;<local>  ", "http://two.test/", true},
      {"one.test;two.test", "http://three.test/", false},
      {"one.test two.test", "http://two.test/", true},
      {"", "http://a.test/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bypass) + " for " + c.address);
    EXPECT_EQ(Bypassed(U16(c.bypass), ParseUrl(U16(c.address))), c.bypassed);
    // The same bypass must turn a proxy list into a direct route, so Bypassed and SelectProxies
    // agree.
    EXPECT_EQ(Select("proxy:8080", c.bypass, c.address), c.bypassed ? "direct" : "proxy:8080");
  }
  // An entry with a non-numeric port or an unsupported scheme makes the whole selection fail and
  // names that entry.
  EXPECT_EQ(Select("proxy:8080", "localhost:port", "http://a.test/"), "Invalid proxy setting: localhost:port");
  EXPECT_EQ(Select("proxy:8080", "ftp://files", "http://a.test/"), "Invalid proxy setting: ftp://files");
}

// The client's side of a proxy, against a scripted server that plays it.

std::u16string At(std::uint16_t port) { return u"127.0.0.1:" + U16(std::to_string(port)); }

// The listener is destroyed on return, so nothing is expected to listen on the port and a
// connection to it is refused.
std::uint16_t ClosedPort() {
  test::Listener listener;
  return listener.Port();
}

// The client trusts only the CA read from ca.der in the build's PKI folder.
std::unique_ptr<TlsContext> TrustingTestCa() {
  const auto library = test::TestOpenSsl();
  return TlsContext::Create(library, TrustOnlyRoots(library, {test::ReadFileBytes(test::PkiPath("ca.der"))}));
}

// Two-second timeouts keep failing cases short. The settings keep only pointers, so the resolver
// and the TLS context must outlive the client.
ClientSettings Through(ProxyResolver& proxy, const TlsContext* tls = nullptr) {
  ClientSettings settings;
  settings.connectTimeoutMs = 2000;
  settings.readTimeoutMs = 2000;
  settings.proxy = &proxy;
  settings.tls = tls;
  return settings;
}

// The headers the client sends after Host on every GET, shared by the tests that compare whole
// heads.
const char* const kClientHeaders =
    "Accept: text/html, */*\r\nAccept-Encoding: identity\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n";

TEST(ProxyClient, SendsHttpToTheProxyInAbsoluteForm) {
  LoopbackServer proxy;
  proxy.Serve({Script().Read().Send(Ok("via proxy"))});
  FixedProxy settings(At(proxy.Port()), u"");
  Recorder r;
  HttpClient client(Through(settings), &r);
  // The service's name need not resolve here: only the proxy is connected to.
  const GetResult result = client.Get(u"http://service.test:1012/QVOInstall.zip?v=2", r);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(r.body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // Absolute form: the full URL is in the request line and the authority with its port is in Host.
  EXPECT_EQ(proxy.Requests()[0], std::string("GET http://service.test:1012/QVOInstall.zip?v=2 HTTP/1.1\r\n"
                                             "Host: service.test:1012\r\n") +
                                     kClientHeaders);
}

TEST(ProxyClient, TunnelsHttpsAndVerifiesTheServerEndToEnd) {
  const auto tls = TrustingTestCa();
  // As a kProxy the server does no handshake on accept; TLS starts only at StartTls, after the
  // CONNECT exchange in the clear.
  LoopbackServer proxy("localhost", LoopbackServer::Role::kProxy);
  // Two reads on one connection: the CONNECT head in plain text, then the GET inside the tunnel
  // after the handshake.
  proxy.Serve({Script().Read().Send(kEstablished).StartTls().Read().Send(Ok("{\"Code\":0}"))});
  FixedProxy settings(At(proxy.Port()), u"");
  Recorder r;
  HttpClient client(Through(settings, tls.get()), &r);
  const GetResult result = client.Get(u"https://localhost:1011/v1/oem/clientVersion?oemId=106", r);
  EXPECT_EQ(result.status, 200);
  EXPECT_TRUE(result.allHopsHttps);
  EXPECT_EQ(r.body, "{\"Code\":0}");
  ASSERT_EQ(proxy.Requests().size(), 2u);
  EXPECT_EQ(proxy.Requests()[0],
            "CONNECT localhost:1011 HTTP/1.1\r\nHost: localhost:1011\r\n"
            "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n");
  // Inside the tunnel: the request a server gets directly.
  EXPECT_EQ(proxy.Requests()[1],
            std::string("GET /v1/oem/clientVersion?oemId=106 HTTP/1.1\r\nHost: localhost:1011\r\n") + kClientHeaders);
}

TEST(ProxyClient, AProxyCannotVouchForAnotherServersName) {
  // The proxy answers the tunnel with a certificate that is valid, but for
  // another name than the address's: the handshake fails as it would directly.
  const auto tls = TrustingTestCa();
  LoopbackServer proxy("localhost", LoopbackServer::Role::kProxy);
  proxy.Serve({Script().Read().Send(kEstablished).StartTls().Read().Send(Ok("intercepted"))});
  FixedProxy settings(At(proxy.Port()), u"");
  Recorder r;
  HttpClient client(Through(settings, tls.get()), &r);
  // The proxy's certificate names localhost and not this host, so the handshake inside the tunnel
  // must fail on the name.
  const std::string failure = FailureOf(client, u"https://updates.quarvo.test:1011/v1", r);
  EXPECT_NE(failure.find("certificate"), std::string::npos) << failure;
  EXPECT_EQ(r.body, "");
  // Only the CONNECT head arrived, because the GET never left the client, so the intercepting
  // answer was never read.
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(FirstLine(proxy.Requests()[0]), "CONNECT updates.quarvo.test:1011 HTTP/1.1");
}

TEST(ProxyClient, ProxyFailuresNameTheProxy) {
  const auto tls = TrustingTestCa();
  struct Case {
    const char* name;
    const char* address;
    std::vector<Script> scripts;
    std::string failure;  // after "Proxy 127.0.0.1:<port>"
  };
  const std::vector<Case> cases = {
      {"407 to a tunnel",
       "https://localhost:1011/",
       {Script().Read().Send(kAuthRequired)},
       " requires authentication, which is not supported."},
      {"407 to an absolute-form request",
       "http://localhost:1012/p.zip",
       {Script().Read().Send(kAuthRequired)},
       " requires authentication, which is not supported."},
      {"tunnel refused",
       "https://localhost:1011/",
       {Script().Read().Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")},
       " refused the tunnel: HTTP/1.1 403 Forbidden"},
      {"bytes after the tunnel's answer",
       "https://localhost:1011/",
       {Script().Read().Send(std::string(kEstablished) + "HTTP/1.1 200 OK\r\n\r\n")},
       ": Invalid HTTP response."},
      {"not HTTP",
       "https://localhost:1011/",
       {Script().Read().Send("SSH-2.0-OpenSSH\r\n\r\n")},
       ": Invalid HTTP response."},
      {"closed before answering", "https://localhost:1011/", {Script().Read()}, ": Connection Closed Gracefully."},
      {"silent", "https://localhost:1011/", {Script().Read().Stall()}, ": Read timed out."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer proxy;
    proxy.Serve(c.scripts);
    FixedProxy settings(At(proxy.Port()), u"");
    ClientSettings quick = Through(settings, tls.get());
    // Lowered so that the stalled case fails after 300 ms and not after two seconds.
    quick.readTimeoutMs = 300;
    Recorder r;
    HttpClient client(quick, &r);
    EXPECT_EQ(FailureOf(client, U16(c.address), r), "Proxy 127.0.0.1:" + std::to_string(proxy.Port()) + c.failure);
  }
}

TEST(ProxyClient, AProxyThatIsDownFailsLikeARefusedConnectionNamingIt) {
  const std::uint16_t down = ClosedPort();
  FixedProxy settings(At(down), u"");
  Recorder r;
  HttpClient client(Through(settings), &r);
  const std::string failure = FailureOf(client, u"http://localhost:1012/p.zip", r);
  const std::string expected =
      "Proxy 127.0.0.1:" + std::to_string(down) + ": Socket Error # " + std::to_string(kRefused) + "\r\n";
  // Only the start is compared, because the message goes on past its first line.
  EXPECT_EQ(failure.substr(0, expected.size()), expected) << failure;
}

TEST(ProxyClient, TriesTheRoutesWaysInOrder) {
  const std::uint16_t down = ClosedPort();
  {
    SCOPED_TRACE("the next proxy");
    LoopbackServer proxy;
    proxy.Serve({Script().Read().Send(Ok("second"))});
    // Two ways, and the first is down: the client must move on to the second, which receives the
    // request.
    FixedProxy settings(At(down) + u";" + At(proxy.Port()), u"");
    Recorder r;
    HttpClient client(Through(settings), &r);
    client.Get(u"http://files.test/p.zip", r);
    EXPECT_EQ(r.body, "second");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(FirstLine(proxy.Requests()[0]), "GET http://files.test/p.zip HTTP/1.1");
  }
  {
    SCOPED_TRACE("direct where automatic configuration allows it");
    LoopbackServer server;
    server.Serve({Script().Read().Send(Ok("direct"))});
    // In automatic-configuration syntax DIRECT follows the down proxy, so the client reaches the
    // server itself and sends an origin-form request line.
    FixedProxy settings(u"PROXY " + At(down) + u"; DIRECT", u"");
    Recorder r;
    HttpClient client(Through(settings), &r);
    client.Get(server.Url("/p.zip"), r);
    EXPECT_EQ(r.body, "direct");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(FirstLine(server.Requests()[0]), "GET /p.zip HTTP/1.1");
  }
}

// Records every address it is asked about, and gives the fixed settings' answer.
class RecordingResolver final : public ProxyResolver {
 public:
  // Passes every question to FixedProxy with the same list and bypass, after recording the URL's
  // absolute form.
  RecordingResolver(std::u16string list, std::u16string bypass) : fixed_(std::move(list), std::move(bypass)) {}
  ProxyRoute Resolve(const Url& url) override {
    asked.push_back(url.AbsoluteForm());
    return fixed_.Resolve(url);
  }
  std::vector<std::string> asked;

 private:
  FixedProxy fixed_;
};

TEST(ProxyClient, ResolvesEveryRedirectHopAnew) {
  // The query's https host is bypassed; its redirect leads to an http host
  // that only the proxy reaches.
  const auto tls = TrustingTestCa();
  LoopbackServer service("localhost");
  LoopbackServer proxy;
  // The Location is an absolute http URL on another host, so the client must resolve the next hop
  // again.
  service.Serve({Script().Read().Send(
      "HTTP/1.1 302 Found\r\nLocation: http://mirror.test/QVOInstall.zip\r\nContent-Length: 0\r\n\r\n")});
  proxy.Serve({Script().Read().Send(Ok("package"))});
  // The bypass sends the first hop directly to the TLS service on localhost. The redirect's host
  // is not bypassed, so that hop goes through the proxy.
  RecordingResolver settings(At(proxy.Port()), u"localhost");
  Recorder r;
  HttpClient client(Through(settings, tls.get()), &r);
  const std::u16string start = service.Url("/pkg", "localhost");
  const GetResult result = client.Get(start, r);
  EXPECT_EQ(r.body, "package");
  // One plain-http hop is enough to make the result not all-https.
  EXPECT_FALSE(result.allHopsHttps);
  // One resolution per hop, in order: the start address, then the redirect target.
  EXPECT_EQ(settings.asked, (std::vector<std::string>{os::Utf16ToUtf8(start), "http://mirror.test/QVOInstall.zip"}));
  ASSERT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(FirstLine(service.Requests()[0]), "GET /pkg HTTP/1.1");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(FirstLine(proxy.Requests()[0]), "GET http://mirror.test/QVOInstall.zip HTTP/1.1");
}

}  // namespace
}  // namespace kivrun::net
