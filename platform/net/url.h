// Addresses of the HTTP client: parsing what the caller gives and resolving
// what a redirect's Location says, into what a request needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivrun::net {

// Longest address accepted, from the caller or from a Location header.
inline constexpr std::size_t kMaxAddressLength = 8192;

struct Url {
  bool https = false;
  std::string host;            // ASCII; an IPv6 literal without its brackets
  bool hostIsAddress = false;  // an IPv4 or IPv6 literal
  std::uint16_t port = 0;
  std::string target;  // path and query as they go on the request line, never empty

  // The Host header's value: the port only when it is not the scheme's own.
  std::string HostHeader() const;
  // The whole address: scheme, Host header value and target, as a request
  // to a proxy names it and as automatic proxy configuration receives it.
  std::string AbsoluteForm() const;
};

// "http" and "https" (any case) with their default ports; an address with
// another scheme or none at all is fetched over plain HTTP only when it names
// its port, the way the client has always treated "host:8080/path". Throws
// Error "Unknown Protocol" for an empty address or one with neither, and a
// clear Error for anything malformed. The fragment is dropped; characters
// that may not appear on a request line are percent-encoded (as UTF-8).
Url ParseUrl(std::u16string_view address);

// The address a redirect leads to: location is the Location header's value
// (UTF-8), absolute ("https://h/p"), scheme-relative ("//h/p"), absolute-path
// ("/p") or relative ("p", "../p", "?q") to base. Throws Error.
Url ResolveLocation(const Url& base, std::string_view location);

}  // namespace kivrun::net
