// Proxies of the HTTP client: which way one hop goes (straight to the server,
// or through which proxy), the proxy and bypass lists as the system's
// settings write them, and the exchange that opens a tunnel through a proxy.
//
// The rules, in the order the client applies them:
//   - a resolver gives each hop its route: the ways to try, in order;
//   - a proxy that cannot be reached is passed over for the next way; the
//     last failure is the GET's, named after the proxy;
//   - http goes to the proxy in absolute form ("GET http://host/path");
//     https goes through a CONNECT tunnel and TLS runs end to end with the
//     server, whose certificate is checked against its own name;
//   - a proxy that asks for credentials (407) fails the GET: none are sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/socket.h"
#include "platform/net/url.h"
#include "platform/os/error.h"

namespace kivrun::net {

struct ProxyServer {
  std::string host;  // ASCII; an IPv6 literal without its brackets
  std::uint16_t port = 80;

  // "host:port", brackets around an IPv6 literal.
  std::string Authority() const;
  bool operator==(const ProxyServer&) const = default;
};

// The ways to reach one address, in the order to try them: a proxy, or no
// proxy for a direct connection. An empty route is a direct connection.
using ProxyRoute = std::vector<std::optional<ProxyServer>>;

class ProxyResolver {
 public:
  virtual ~ProxyResolver() = default;
  // The route of one hop. Throws Error when the settings cannot be understood.
  virtual ProxyRoute Resolve(const Url& url) = 0;
};

// The route that a proxy list and its bypass list give url, as the system's
// settings and automatic configuration write them.
//
// Proxy list: entries separated by ';' or white space, each "host[:port]"
// (port 80 when absent), optionally "http://host:port", optionally preceded
// by the scheme it serves ("http=host:port", "https=host:port"); an entry
// without a scheme serves both. Entries for other schemes (ftp=, socks=) and
// other kinds of proxy are passed over; "DIRECT" (and "PROXY host:port")
// as automatic configuration answers. No entry for url's scheme: direct.
//
// Bypass list: entries separated by ';' or white space; "<local>" matches a
// host name without a dot; any other entry is "[scheme://]host[:port]"
// where host may hold '*' wildcards, compared without regard to case.
//
// Throws Error "Invalid proxy setting: <entry>" for an entry that does not parse.
ProxyRoute SelectProxies(std::u16string_view proxyList, std::u16string_view bypassList, const Url& url);
bool Bypassed(std::u16string_view bypassList, const Url& url);

// A fixed proxy list and bypass list for every address.
class FixedProxy final : public ProxyResolver {
 public:
  FixedProxy(std::u16string proxyList, std::u16string bypassList)
      : proxyList_(std::move(proxyList)), bypassList_(std::move(bypassList)) {}
  ProxyRoute Resolve(const Url& url) override { return SelectProxies(proxyList_, bypassList_, url); }

 private:
  std::u16string proxyList_;
  std::u16string bypassList_;
};

// The system's proxy settings: on Windows the user's Internet Options, then the
// machine's WinHTTP setting (proxy_win32.cpp). Null elsewhere: every connection
// is direct, and nothing else (no environment variable) chooses a proxy.
ProxyResolver* SystemProxy();

// Connects to proxy within timeoutMs. Throws Error "Proxy <host:port>: " and
// the socket's own message.
Socket ConnectToProxy(const ProxyServer& proxy, std::uint32_t timeoutMs);

// Asks the proxy on socket for a tunnel to url's host and port, each wait
// bounded by timeoutMs; returns once the proxy has answered 2xx and nothing
// else. Throws Error: the proxy's 407, or its refusal with its status line.
void OpenTunnel(Socket& socket, const ProxyServer& proxy, const Url& url, std::uint32_t timeoutMs);

// The failure of a request that the proxy answered with 407.
Error ProxyAuthenticationRequired(const ProxyServer& proxy);

}  // namespace kivrun::net
