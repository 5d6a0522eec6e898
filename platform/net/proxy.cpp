// Proxies of the HTTP client.
//
//   Tokens, ParseServer      the lists as the system's settings write them
//   SelectProxies, Bypassed  the route of one address
//   ConnectToProxy           the TCP connection, failures named after the proxy
//   OpenTunnel               CONNECT and the proxy's answer, capped like any header
#include "platform/net/proxy.h"

#include <algorithm>

#include "platform/os/ascii.h"
#include "platform/os/text.h"

namespace kivrun::net {
namespace {

constexpr std::size_t kMaxTunnelReply = 16384;
constexpr const char* kUserAgent = "Mozilla/3.0 (compatible; Indy Library)";

[[noreturn]] void Invalid(std::string_view entry) {
  throw Error(u"Invalid proxy setting: " + os::Utf8ToUtf16(std::string(entry)));
}

bool IsProxyKind(const std::string& word) {
  const std::string kind = os::LowerAscii(word);
  return kind == "proxy" || kind == "http" || kind == "https" || kind == "socks" || kind == "socks4" ||
         kind == "socks5";
}

// The entries of a list: separated by ';' or white space, empty ones dropped.
// In a proxy list, an automatic configuration answer names the kind of proxy
// before its server ("PROXY host:port"): those two words stay one entry.
std::vector<std::string> Tokens(std::u16string_view list, bool proxyList) {
  const std::string text = os::Utf16ToUtf8(list);
  std::vector<std::string> tokens;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(';', at), text.size());
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = at; i <= end; ++i) {
      const char c = i < end ? text[i] : ' ';
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
      } else {
        word += c;
      }
    }
    if (proxyList && words.size() == 2 && IsProxyKind(words[0])) {
      tokens.push_back(words[0] + " " + words[1]);
    } else {
      for (std::string& w : words) tokens.push_back(std::move(w));
    }
    at = end + 1;
  }
  return tokens;
}

bool IsHostChar(char c) { return os::IsAsciiLetter(c) || os::IsAsciiDigit(c) || c == '-' || c == '.' || c == '_'; }

// "1".."65535"
std::optional<std::uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), os::IsAsciiDigit<char>)) return std::nullopt;
  unsigned value = 0;
  for (const char c : s) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; the port text is empty
// when absent. False when the shape is wrong.
bool SplitHostPort(std::string_view s, std::string_view& host, std::string_view& port, bool& bracketed) {
  port = {};
  bracketed = !s.empty() && s.front() == '[';
  if (bracketed) {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    host = s.substr(1, close - 1);
    const std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    return !host.empty();
  }
  const std::size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    if (s.find(':', colon + 1) != std::string_view::npos) return false;  // an IPv6 literal needs brackets
    port = s.substr(colon + 1);
    if (port.empty()) return false;
  }
  host = s.substr(0, colon);
  return !host.empty();
}

// "[http://]host[:port][/]": the server, or nothing for another kind of proxy
// (socks://, https://), which this client does not speak. entry names the
// setting in a failure.
std::optional<ProxyServer> ParseServer(std::string_view text, std::string_view entry) {
  std::string_view s = text;
  if (const std::size_t sep = s.find("://"); sep != std::string_view::npos) {
    if (os::LowerAscii(s.substr(0, sep)) != "http") return std::nullopt;
    s.remove_prefix(sep + 3);
  }
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::string_view host, port;
  bool bracketed;
  if (!SplitHostPort(s, host, port, bracketed)) Invalid(entry);
  const bool hostOk = bracketed
                          ? std::all_of(host.begin(), host.end(), [](char c) { return IsHostChar(c) || c == ':'; })
                          : std::all_of(host.begin(), host.end(), IsHostChar);
  if (!hostOk || host.size() > 255) Invalid(entry);
  ProxyServer server{std::string(host), 80};
  if (!port.empty()) {
    const auto value = ParsePort(port);
    if (!value) Invalid(entry);
    server.port = *value;
  }
  return server;
}

// Whole-string match with '*' standing for any run of characters; both lower case.
bool Glob(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool BypassEntryMatches(const std::string& entry, const Url& url) {
  if (os::LowerAscii(entry) == "<local>") return !url.hostIsAddress && url.host.find('.') == std::string::npos;
  std::string_view s = entry;
  if (const std::size_t sep = s.find("://"); sep != std::string_view::npos) {
    const std::string scheme = os::LowerAscii(s.substr(0, sep));
    if (scheme != "http" && scheme != "https") Invalid(entry);
    if ((scheme == "https") != url.https) return false;
    s.remove_prefix(sep + 3);
  }
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::string_view host, port;
  bool bracketed;
  if (!SplitHostPort(s, host, port, bracketed)) Invalid(entry);
  if (!port.empty()) {
    const auto value = ParsePort(port);
    if (!value) Invalid(entry);
    if (*value != url.port) return false;
  }
  return Glob(os::LowerAscii(host), os::LowerAscii(url.host));
}

void SendAll(Socket& socket, std::string_view bytes, std::uint32_t timeoutMs) {
  while (!bytes.empty()) {
    if (const auto n = socket.TrySend(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))) {
      bytes.remove_prefix(*n);
    } else if (!socket.Wait(Socket::Ready::kWrite, Deadline(timeoutMs))) {
      throw Error("Write timed out.");
    }
  }
}

// The proxy's answer up to its blank line; the bytes after it in rest.
std::string ReadReplyHead(Socket& socket, std::uint32_t timeoutMs, std::string& rest) {
  std::string reply;
  for (;;) {
    if (const std::size_t end = reply.find("\r\n\r\n"); end != std::string::npos) {
      rest = reply.substr(end + 4);
      reply.resize(end + 2);
      return reply;
    }
    if (reply.size() > kMaxTunnelReply) throw Error("Response header too long.");
    std::uint8_t buffer[4096];
    const auto n = socket.TryReceive(buffer);
    if (!n) {
      if (!socket.Wait(Socket::Ready::kRead, Deadline(timeoutMs))) throw Error("Read timed out.");
      continue;
    }
    if (*n == 0) throw Error("Connection Closed Gracefully.");
    reply.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// The status code of "HTTP/1.x NNN reason", or 0 when the line is not one.
int StatusOf(std::string_view line) {
  const bool controls = std::any_of(line.begin(), line.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
  if (controls || line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !os::IsAsciiDigit(line[7]) || line[8] != ' ' ||
      !os::IsAsciiDigit(line[9]) || !os::IsAsciiDigit(line[10]) || !os::IsAsciiDigit(line[11]) ||
      (line.size() > 12 && line[12] != ' '))
    return 0;
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

std::string Authority(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::string ProxyServer::Authority() const { return net::Authority(host, port); }

bool Bypassed(std::u16string_view bypassList, const Url& url) {
  const std::vector<std::string> entries = Tokens(bypassList, false);
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& entry) { return BypassEntryMatches(entry, url); });
}

ProxyRoute SelectProxies(std::u16string_view proxyList, std::u16string_view bypassList, const Url& url) {
  ProxyRoute route;
  for (const std::string& token : Tokens(proxyList, true)) {
    if (os::LowerAscii(token) == "direct") {
      route.emplace_back();
      continue;
    }
    std::string_view entry = token;
    if (const std::size_t space = entry.find(' '); space != std::string_view::npos) {
      const std::string kind = os::LowerAscii(entry.substr(0, space));
      if (kind != "proxy" && kind != "http") continue;  // SOCKS, HTTPS: kinds this client does not speak
      entry.remove_prefix(space + 1);
    } else if (const std::size_t eq = entry.find('='); eq != std::string_view::npos) {
      const std::string scheme = os::LowerAscii(entry.substr(0, eq));
      if (scheme != (url.https ? "https" : "http")) continue;  // another scheme's proxy
      entry.remove_prefix(eq + 1);
    }
    if (auto server = ParseServer(entry, token)) route.emplace_back(std::move(*server));
  }
  const bool direct = std::all_of(route.begin(), route.end(), [](const auto& way) { return !way; });
  if (direct || Bypassed(bypassList, url)) return {};
  return route;
}

Socket ConnectToProxy(const ProxyServer& proxy, std::uint32_t timeoutMs) {
  try {
    return Socket::Connect(proxy.host, proxy.port, timeoutMs);
  } catch (const Error& e) {
    throw Error(u"Proxy " + os::Utf8ToUtf16(proxy.Authority()) + u": " + e.Message());
  }
}

void OpenTunnel(Socket& socket, const ProxyServer& proxy, const Url& url, std::uint32_t timeoutMs) {
  const std::u16string name = os::Utf8ToUtf16(proxy.Authority());
  const std::string target = Authority(url.host, url.port);
  std::string statusLine;
  std::string rest;
  try {
    SendAll(socket, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: " + kUserAgent + "\r\n\r\n",
            timeoutMs);
    const std::string head = ReadReplyHead(socket, timeoutMs, rest);
    statusLine = head.substr(0, head.find("\r\n"));
  } catch (const Error& e) {
    throw Error(u"Proxy " + name + u": " + e.Message());
  }
  const int status = StatusOf(statusLine);
  if (status == 407) throw ProxyAuthenticationRequired(proxy);
  // The server speaks first in no protocol this client tunnels: anything the
  // proxy sent after its answer is not the server's.
  if (status == 0 || (status >= 200 && status <= 299 && !rest.empty()))
    throw Error(u"Proxy " + name + u": Invalid HTTP response.");
  if (status < 200 || status > 299)
    throw Error(u"Proxy " + name + u" refused the tunnel: " + os::Utf8ToUtf16(statusLine));
}

Error ProxyAuthenticationRequired(const ProxyServer& proxy) {
  return Error(u"Proxy " + os::Utf8ToUtf16(proxy.Authority()) + u" requires authentication, which is not supported.");
}

}  // namespace kivrun::net
