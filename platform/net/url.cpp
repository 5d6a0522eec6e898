#include "platform/net/url.h"

#include <optional>
#include <vector>

#include "platform/os/ascii.h"
#include "platform/os/error.h"

namespace kivrun::net {
namespace {

// Length of a leading "scheme:" ([A-Za-z][A-Za-z0-9+.-]*), 0 when there is none.
std::size_t SchemeLength(std::u16string_view s) {
  if (s.empty() || !os::IsAsciiLetter(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() &&
         (os::IsAsciiLetter(s[i]) || os::IsAsciiDigit(s[i]) || s[i] == u'+' || s[i] == u'-' || s[i] == u'.'))
    ++i;
  return i < s.size() && s[i] == u':' ? i : 0;
}

// Accepts exactly four dot-separated parts, each of 1 to 3 digits with a value of at most 255.
// "1.2.3.4." fails because the empty part after the last dot has no digits, and "1.2.3.4.5" fails
// with five parts.
bool IsIpv4Literal(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (i < host.size() && os::IsAsciiDigit(host[i]) && digits < 4) {
      value = value * 10 + static_cast<unsigned>(host[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == host.size()) break;
    if (host[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

// Bytes that cannot stand on a request line as they are: controls, space,
// anything outside ASCII, and the characters URIs never carry unescaped. A
// CR or LF here would let an address write its own headers.
bool MustEscape(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

// Escapes byte by byte after converting to UTF-8, so "é" becomes "%C3%A9" and a space becomes
// "%20". '%' is not escaped, so a "%20" that is already present passes through unchanged.
std::string EncodeTarget(std::u16string_view pathAndQuery) {
  std::string out;
  for (const char c : os::Utf16ToUtf8(pathAndQuery)) {
    const auto b = static_cast<unsigned char>(c);
    if (MustEscape(b)) {
      out += '%';
      out += os::kHexDigitsUpper[b >> 4];
      out += os::kHexDigitsUpper[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Drops "." and ".." segments the way a server resolving the path would, so
// that what is requested is what the relative reference meant.
std::string RemoveDotSegments(const std::string& path) {
  std::vector<std::string> segments;
  // Every caller passes a path that starts with '/': either an encoded absolute path, or a base
  // directory ending in '/' followed by the reference.
  std::size_t start = 1;  // path begins with '/'
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const bool last = end == std::string::npos;
    // A ".." in the last place keeps a trailing slash, so "/a/b/.." gives "/a/". A ".." that is
    // already at the root is dropped, so "/../x" gives "/x". For example, "/a/b/../c" gives
    // "/a/c".
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (segment == ".") {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const std::string& s : segments) out += '/' + s;
  return out.empty() ? "/" : out;
}

// Splits an encoded target into its path and its "?query" (empty if none).
std::pair<std::string, std::string> SplitTarget(const std::string& target) {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q)};
}

std::u16string_view WithoutFragment(std::u16string_view s) { return s.substr(0, s.find(u'#')); }

}  // namespace

std::string Url::HostHeader() const {
  // ParseUrl lets ':' into a host only inside brackets, so a colon marks an IPv6 literal, and the
  // brackets it lost are put back.
  const bool v6 = host.find(':') != std::string::npos;
  std::string value;
  if (v6) value += '[';
  value += host;
  if (v6) value += ']';
  // The port is written only when it is not the scheme's default. An https port of 8443 gives
  // "h:8443", and http on 443 gives "h:443".
  if (port != (https ? 443 : 80)) {
    value += ':';
    value += std::to_string(port);
  }
  return value;
}

std::string Url::AbsoluteForm() const { return (https ? "https://" : "http://") + HostHeader() + target; }

Url ParseUrl(std::u16string_view address) {
  if (address.empty()) throw Error("Unknown Protocol");
  if (address.size() > kMaxAddressLength) throw Error("Address too long.");

  std::u16string scheme;
  std::u16string_view rest = address;
  const std::size_t schemeLength = SchemeLength(address);
  // Without "://", the whole address is authority and path, with no scheme. "host:8080/path" thus
  // reaches the port check with an empty scheme.
  if (schemeLength != 0 && address.substr(schemeLength, 3) == u"://") {
    for (const char16_t c : address.substr(0, schemeLength)) scheme += os::ToLowerAscii(c);
    rest = address.substr(schemeLength + 3);
  }

  const std::size_t authorityEnd = rest.find_first_of(u"/?#");
  const std::u16string_view authority = rest.substr(0, authorityEnd);
  const std::u16string_view pathAndQuery =
      authorityEnd == std::u16string_view::npos ? std::u16string_view() : WithoutFragment(rest.substr(authorityEnd));

  // host, "[v6]", then an optional ":port"
  std::u16string_view host = authority;
  std::u16string_view portText;
  bool bracketed = false;
  if (!authority.empty() && authority[0] == u'[') {
    const std::size_t close = authority.find(u']');
    if (close == std::u16string_view::npos) throw Error("Invalid host name.");
    host = authority.substr(1, close - 1);
    bracketed = true;
    const std::u16string_view after = authority.substr(close + 1);
    // Anything after ']' other than ":port" is refused, for example "[::1]x".
    if (!after.empty()) {
      if (after[0] != u':') throw Error("Invalid host name.");
      portText = after.substr(1);
    }
  } else if (const std::size_t colon = authority.find(u':'); colon != std::u16string_view::npos) {
    host = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
  }

  std::optional<std::uint16_t> port;
  // Non-digits still feed value, but the digits flag discards the result. At most five characters
  // keeps value at or below 99999, and only 1 to 65535 is accepted, so "0" and "65536" give no
  // port.
  if (!portText.empty() && portText.size() <= 5) {
    unsigned value = 0;
    bool digits = true;
    for (const char16_t c : portText) {
      digits = digits && os::IsAsciiDigit(c);
      value = value * 10 + static_cast<unsigned>(c - u'0');
    }
    if (digits && value >= 1 && value <= 65535) port = static_cast<std::uint16_t>(value);
  }

  Url url;
  const bool known = scheme == u"http" || scheme == u"https";
  if (!known && !port) throw Error("Unknown Protocol");
  // No "user:password@": credentials have no place in the updater's addresses,
  // and "http://trusted.example@evil.example/" must not read as the former.
  if (authority.find(u'@') != std::u16string_view::npos) throw Error("Invalid host name.");
  if (known) {
    url.https = scheme == u"https";
    if (!portText.empty() && !port) throw Error("Invalid port number.");
    url.port = port.value_or(url.https ? 443 : 80);
  } else {
    url.port = *port;
  }

  // Only what DNS and the Host header can carry: letters, digits, '-', '.',
  // '_', and ':' inside an IPv6 literal.
  if (host.empty() || host.size() > 253) throw Error("Invalid host name.");
  for (const char16_t c : host) {
    const bool ok =
        os::IsAsciiLetter(c) || os::IsAsciiDigit(c) || c == u'-' || c == u'.' || c == u'_' || (bracketed && c == u':');
    if (!ok) throw Error("Invalid host name.");
    // The narrowing keeps every character, since the loop has checked that each one is ASCII.
    url.host += static_cast<char>(c);
  }
  url.hostIsAddress = bracketed || IsIpv4Literal(url.host);
  // Brackets must hold a colon, so "[example]" is refused.
  if (bracketed && url.host.find(':') == std::string::npos) throw Error("Invalid host name.");

  const std::string encoded = EncodeTarget(pathAndQuery);
  if (encoded.empty() || encoded[0] != '/') url.target = '/';
  url.target += encoded;
  return url;
}

Url ResolveLocation(const Url& base, std::string_view location) {
  // The limit counts UTF-8 bytes here, while ParseUrl counts UTF-16 units.
  if (location.size() > kMaxAddressLength) throw Error("Redirect address too long.");
  const std::u16string text = os::Utf8ToUtf16(location);
  const std::u16string_view ref = WithoutFragment(text);
  if (ref.empty()) return base;  // "#frag" alone: the same resource

  if (SchemeLength(ref) != 0) {
    // Unlike ParseUrl, a scheme-like prefix without "://" is refused here. "mailto:x" is refused,
    // and so is "host:8080/p".
    if (ref.substr(SchemeLength(ref), 3) != u"://") throw Error("Unknown Protocol");
    return ParseUrl(ref);
  }
  // The reference takes the base's scheme, so "//h/p" from an https page stays on https.
  if (ref.substr(0, 2) == u"//") return ParseUrl((base.https ? u"https:" : u"http:") + std::u16string(ref));

  Url url = base;
  const std::string encoded = EncodeTarget(ref);
  const auto [basePath, baseQuery] = SplitTarget(base.target);
  // A query-only reference keeps the base path, replaces the query and skips dot removal. Base
  // "/a/b?x" with "?y" gives "/a/b?y".
  if (encoded[0] == '?') {
    url.target = basePath + encoded;
    return url;
  }
  // A relative path replaces the base's last segment, and the base query is dropped. Base
  // "/a/b/c?x" with "../d?z" merges to "/a/b/../d?z" and gives "/a/d?z".
  const auto [path, query] =
      SplitTarget(encoded[0] == '/' ? encoded : basePath.substr(0, basePath.rfind('/') + 1) + encoded);
  url.target = RemoveDotSegments(path) + query;
  return url;
}

}  // namespace kivrun::net
