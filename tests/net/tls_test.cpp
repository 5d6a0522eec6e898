#include "platform/net/tls.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/net/http_client.h"
#include "tests/net/loopback_server.h"
#include "tests/net/test_client.h"

namespace {

#ifdef _WIN32
constexpr bool kLoadsFromFolder = true;
void SetEnv(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
#else
constexpr bool kLoadsFromFolder = false;  // the host build links its OpenSSL
void SetEnv(const char* name, const std::string& value) {
  if (value.empty()) ::unsetenv(name);
  else ::setenv(name, value.c_str(), 1);
}
#endif

}  // namespace

namespace kivrun::net {
namespace {

using test::FailureOf;
using test::LoopbackServer;
using test::Ok;
using test::Recorder;
using test::Script;

std::unique_ptr<TlsContext> TrustingTestCa() {
  return TlsContext::Create(test::TestOpenSsl(), {test::ReadFileBytes(test::PkiPath("ca.der"))});
}

ClientSettings With(const TlsContext& tls) {
  ClientSettings settings;
  settings.readTimeoutMs = 2000;
  settings.tls = &tls;
  return settings;
}

TEST(Tls, FetchesFromATrustedServerByNameAndByAddress) {
  const auto tls = TrustingTestCa();
  std::string body(100000, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    LoopbackServer server("localhost");
    server.Serve({Script().Read().Send(Ok(body))});
    Recorder r;
    HttpClient client(With(*tls), &r);
    const GetResult result = client.Get(server.Url("/v1/oem/clientVersion?oemId=106", host), r);
    EXPECT_EQ(result.status, 200);
    EXPECT_TRUE(result.allHopsHttps);
    EXPECT_TRUE(r.body == body);
    ASSERT_FALSE(r.counts.empty());
    EXPECT_EQ(r.counts.back(), 100000);
  }
}

TEST(Tls, RefusesServersItMustNotTrust) {
  const auto tls = TrustingTestCa();
  struct Case {
    const char* certificate;
    const char* host;
    const char* message;
  };
  const Case cases[] = {
      {"rogue", "localhost", "SSL certificate verification failed: self-signed certificate in certificate chain"},
      {"otherhost", "localhost", "SSL certificate verification failed: hostname mismatch"},
      {"otherhost", "127.0.0.1", "SSL certificate verification failed: IP address mismatch"},
      {"expired", "localhost", "SSL certificate verification failed: certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate + std::string(" at ") + c.host);
    LoopbackServer server(c.certificate);
    server.Serve({Script().Read().Send(Ok("secret"))});
    Recorder r;
    HttpClient client(With(*tls), &r);
    EXPECT_EQ(FailureOf(client, server.Url("/", c.host), r), c.message);
    EXPECT_EQ(r.body, "");
  }
}

TEST(Tls, TrustsOnlyTheRootsItIsGiven) {
  // The usual OpenSSL variables point at the test CA; an elevated updater
  // must not listen to them.
  SetEnv("SSL_CERT_FILE", test::PkiPath("ca.pem"));
  SetEnv("SSL_CERT_DIR", test::PkiPath(""));
  const auto tls = TlsContext::Create(test::TestOpenSsl(), {});
  LoopbackServer server("localhost");
  server.Serve({Script().Read().Send(Ok("secret"))});
  Recorder r;
  HttpClient client(With(*tls), &r);
  const std::string failure = FailureOf(client, server.Url("/", "localhost"), r);
  SetEnv("SSL_CERT_FILE", "");
  SetEnv("SSL_CERT_DIR", "");
  EXPECT_EQ(failure.rfind("SSL certificate verification failed: ", 0), 0u) << failure;
}

TEST(Tls, TellsWhetherEveryHopWasHttps) {
  const auto tls = TrustingTestCa();
  LoopbackServer secure("localhost");
  const std::string secureOrigin = "https://localhost:" + std::to_string(secure.Port());
  secure.Serve({Script().Read().Send("HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n"),
                Script().Read().Send(Ok("one")), Script().Read().Send(Ok("two"))});
  LoopbackServer plain;
  plain.Serve({Script().Read().Send("HTTP/1.1 302 Found\r\nLocation: " + secureOrigin + "/c\r\nContent-Length: 0\r\n\r\n")});

  Recorder r;
  HttpClient client(With(*tls), &r);
  const GetResult allSecure = client.Get(secure.Url("/a", "localhost"), r);
  EXPECT_TRUE(allSecure.allHopsHttps);
  EXPECT_EQ(r.body, "one");

  Recorder r2;
  const GetResult viaPlain = client.Get(plain.Url("/"), r2);
  EXPECT_FALSE(viaPlain.allHopsHttps);
  EXPECT_EQ(r2.body, "two");
}

TEST(Tls, TimesOutAWaitForData) {
  const auto tls = TrustingTestCa();
  LoopbackServer server("localhost");
  server.Serve({Script().Read().Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc").Stall()});
  ClientSettings settings = With(*tls);
  settings.readTimeoutMs = 300;
  Recorder r;
  HttpClient client(settings, &r);
  EXPECT_EQ(FailureOf(client, server.Url("/", "localhost"), r), "Read timed out.");
  EXPECT_EQ(r.body, "abc");
}

TEST(Tls, ABodyThatEndsWithItsConnectionNeedsTheCloseAlert) {
  // Cut: a bare TCP close, which anyone on the path can make. Only over TLS
  // can the client tell it from the server's own end of the body.
  const auto tls = TrustingTestCa();
  const std::string untilClose = "HTTP/1.1 200 OK\r\n\r\nthe body";
  struct Case {
    const char* name;
    const char* certificate;  // empty: plain http
    Script script;
    const char* failure;  // empty: the GET succeeds
  };
  const Case cases[] = {
      {"https, close alert", "localhost", Script().Read().Send(untilClose), ""},
      {"https, cut", "localhost", Script().Read().Send(untilClose).Cut(), "Connection Closed Gracefully."},
      {"https, cut after a length", "localhost", Script().Read().Send(Ok("the body")).Cut(), ""},
      {"https, cut after the last chunk", "localhost",
       Script().Read().Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nthe body\r\n0\r\n\r\n").Cut(),
       ""},
      {"http, cut", "", Script().Read().Send(untilClose).Cut(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.certificate);
    server.Serve({c.script});
    Recorder r;
    HttpClient client(With(*tls), &r);
    EXPECT_EQ(FailureOf(client, server.Url("/", "localhost"), r), c.failure);
    if (!*c.failure) {
      EXPECT_EQ(r.body, "the body");
    }
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back(), "end");
  }
}

TEST(Tls, EndsAGetAtItsDeadlineHoweverBytesTrickle) {
  const auto tls = TrustingTestCa();
  LoopbackServer server("localhost");
  server.Serve({Script().Read().Send("HTTP/1.1 200 OK\r\nContent-Length: 999999\r\n\r\n").Trickle("a", 200)});
  ClientSettings settings = With(*tls);
  settings.readTimeoutMs = 1000;
  settings.requestTimeoutMs = 1500;
  Recorder r;
  HttpClient client(settings, &r);
  EXPECT_EQ(FailureOf(client, server.Url("/", "localhost"), r), "Read timed out.");
  EXPECT_FALSE(r.body.empty());
}

TEST(Tls, FailsClearlyWhenTheLibrariesAreMissing) {
  if (!kLoadsFromFolder) GTEST_SKIP() << "the host build links OpenSSL";
  const std::u16string here = test::LibraryFolder();
  for (const std::u16string& folder : {os::Utf8ToUtf16(test::PkiPath("")),  // no DLL at all
                                       here + u"crypto-only",               // libeay32.dll without ssleay32.dll
                                       std::u16string(u"."), std::u16string()}) {  // never a relative path
    SCOPED_TRACE(os::Utf16ToUtf8(folder));
    try {
      TlsContext::Create(folder, {});
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      EXPECT_EQ(os::Utf16ToUtf8(e.Message()), "Could not load SSL library.");
    }
  }
  EXPECT_NE(TlsContext::Create(here, {}), nullptr);
}

TEST(Tls, SystemRootsAreCertificatesOpenSslAccepts) {
  const DerCertificates roots = SystemRootCertificates();
  if (!kLoadsFromFolder) {
    EXPECT_TRUE(roots.empty());
    return;
  }
  ASSERT_FALSE(roots.empty()) << "the ROOT store is empty";
  for (const auto& der : roots) EXPECT_EQ(der.at(0), 0x30) << "not a DER sequence";
  EXPECT_NE(TlsContext::Create(test::TestOpenSsl(), roots), nullptr);
}

}  // namespace
}  // namespace kivrun::net
