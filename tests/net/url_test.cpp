/*
 * Tests how ParseUrl splits a UTF-16 address into an https flag, a host, a port, a request target
 * and a Host header. It also covers which hosts count as address literals, and which inputs are
 * refused with which message. Every failure is an Error whose Message() is compared as UTF-8.
 * ResolveLocation is tested on redirect Location values against a parsed base Url, both relative
 * and absolute. The table-driven tests wrap each case in SCOPED_TRACE so a failure names its
 * input.
 */
#include "platform/net/url.h"

#include <gtest/gtest.h>

#include "platform/os/error.h"

namespace kivrun::net {
namespace {

// One expected split. hostHeader drops the port when it is the scheme's default ("h:80" gives "h",
// "h:1011" stays) and keeps IPv6 hosts in brackets.
struct ParseCase {
  std::u16string address;
  bool https;
  std::string host;
  std::uint16_t port;
  std::string target;
  std::string hostHeader;
};

TEST(ParseUrl, SplitsSchemeHostPortAndTarget) {
  const ParseCase cases[] = {
      {u"http://example.com", false, "example.com", 80, "/", "example.com"},
      {u"HTTPS://Update.Example.com/v1/x?oemId=106", true, "Update.Example.com", 443, "/v1/x?oemId=106",
       "Update.Example.com"},
      {u"https://h:1011/v1?x=1#part", true, "h", 1011, "/v1?x=1", "h:1011"},
      {u"http://h:80/a", false, "h", 80, "/a", "h"},
      {u"http://h?q", false, "h", 80, "/?q", "h"},
      {u"http://[::1]:8080/p", false, "::1", 8080, "/p", "[::1]:8080"},
      // No scheme, but a port: plain HTTP, as the client always did.
      {u"localhost:8080/file.zip", false, "localhost", 8080, "/file.zip", "localhost:8080"},
      // What may not stand on a request line is escaped, never passed through.
      {u"http://h/a b/\u00e9?q=\"x\"\r\nX: y", false, "h", 80, "/a%20b/%C3%A9?q=%22x%22%0D%0AX:%20y", "h"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(os::Utf16ToUtf8(c.address));
    const Url url = ParseUrl(c.address);
    EXPECT_EQ(url.https, c.https);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
    EXPECT_EQ(url.HostHeader(), c.hostHeader);
  }
}

// Only a full dotted quad with every part at most 255, or a bracketed IPv6 host, counts as a
// literal.
TEST(ParseUrl, RecognisesAddressLiterals) {
  EXPECT_TRUE(ParseUrl(u"https://127.0.0.1:5/").hostIsAddress);
  EXPECT_TRUE(ParseUrl(u"https://[::1]/").hostIsAddress);
  EXPECT_FALSE(ParseUrl(u"https://localhost/").hostIsAddress);
  EXPECT_FALSE(ParseUrl(u"https://1.2.3/").hostIsAddress);
  EXPECT_FALSE(ParseUrl(u"https://1.2.3.256/").hostIsAddress);
  EXPECT_FALSE(ParseUrl(u"https://1.2.3.4.example/").hostIsAddress);
}

// A scheme-less address is refused unless it carries a port, as "localhost:8080" above shows.
// Ports outside 1 to 65535 are refused too.
TEST(ParseUrl, RejectsWhatItCannotFetch) {
  const std::pair<std::u16string, const char*> cases[] = {
      {u"", "Unknown Protocol"},
      {u"ftp://example.com/file", "Unknown Protocol"},
      {u"example.com/file", "Unknown Protocol"},
      {u"mailto:someone@example.com", "Unknown Protocol"},
      {u"http://h:0/", "Invalid port number."},
      {u"http://h:65536/", "Invalid port number."},
      {u"http://h:8x/", "Invalid port number."},
      {u"http:///path", "Invalid host name."},
      {u"http://user:pw@h/", "Invalid host name."},
      {u"http://h\u00e9/", "Invalid host name."},
      {u"http://h\r\nX/", "Invalid host name."},
      {u"http://[::1/", "Invalid host name."},
      {u"http://" + std::u16string(9000, u'a') + u"/", "Address too long."},
  };
  for (const auto& [address, message] : cases) {
    SCOPED_TRACE(os::Utf16ToUtf8(address.substr(0, 40)));
    try {
      ParseUrl(address);
      // ADD_FAILURE records the acceptance but keeps the loop going, so later cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(os::Utf16ToUtf8(e.Message()), message);
    }
  }
}

// "../up" drops "file" and then "sub" to give /dir/up. Surplus ".." stops at the root. "?y=2"
// keeps the path and swaps only the query. "//other:81/p" keeps the base's http.
TEST(ResolveLocation, FollowsAbsoluteAndRelativeReferences) {
  const Url base = ParseUrl(u"http://h:8080/dir/sub/file?x=1");
  const std::pair<const char*, const char*> cases[] = {
      {"https://other/p", "https://other:443/p"},
      {"//other:81/p", "http://other:81/p"},
      {"/abs?q", "http://h:8080/abs?q"},
      {"rel", "http://h:8080/dir/sub/rel"},
      {"../up", "http://h:8080/dir/up"},
      {"../../../../top", "http://h:8080/top"},
      {"./same/", "http://h:8080/dir/sub/same/"},
      {"?y=2", "http://h:8080/dir/sub/file?y=2"},
      {"new file#frag", "http://h:8080/dir/sub/new%20file"},
  };
  for (const auto& [location, expected] : cases) {
    SCOPED_TRACE(location);
    const Url url = ResolveLocation(base, location);
    EXPECT_EQ((url.https ? "https://" : "http://") + url.host + ":" + std::to_string(url.port) + url.target, expected);
  }
}

TEST(ResolveLocation, RejectsOtherSchemesAndOverlongAddresses) {
  const Url base = ParseUrl(u"http://h/");
  EXPECT_THROW(ResolveLocation(base, "ftp://h/x"), Error);
  EXPECT_THROW(ResolveLocation(base, "javascript:alert(1)"), Error);
  // An overlong redirect has its own message, distinct from ParseUrl's "Address too long.".
  try {
    ResolveLocation(base, "/" + std::string(9000, 'a'));
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(os::Utf16ToUtf8(e.Message()), "Redirect address too long.");
  }
}

}  // namespace
}  // namespace kivrun::net
