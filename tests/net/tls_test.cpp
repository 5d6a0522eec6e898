/*
 * Tests the client's TLS against LoopbackServer instances that use certificates from the build's
 * PKI. The tests cover fetching from a trusted server by name and by address, refusing untrusted,
 * mismatched or expired certificates, and calling a TrustJudge only once the name matches. They
 * also cover tracking whether each redirect hop was https, timing out stalled or trickling reads,
 * requiring the close alert when a body ends with its connection, and refusing to load libraries
 * from unusable folders. ScriptedJudge returns fixed verdicts and records every question it is
 * asked.
 */
#include "platform/net/tls.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/net/http_client.h"
#include "tests/net/loopback_server.h"
#include "tests/net/test_client.h"

namespace {

#ifdef _WIN32
// The missing-library test can run only where libraries are loaded from a folder.
constexpr bool kLoadsFromFolder = true;
// The test CA is in no store of the test prefix's machine.
constexpr const char* kSystemRefusal = "the chain ends in a root this machine does not trust (0x800B0109)";
// _putenv_s with an empty value removes the variable, which matches the unsetenv branch below.
void SetEnv(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
#else
constexpr bool kLoadsFromFolder = false;  // the host build links its OpenSSL
constexpr const char* kSystemRefusal = "no trusted roots on this platform";
void SetEnv(const char* name, const std::string& value) {
  if (value.empty())
    ::unsetenv(name);
  else
    ::setenv(name, value.c_str(), 1);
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
  const auto library = test::TestOpenSsl();
  return TlsContext::Create(library, TrustOnlyRoots(library, {test::ReadFileBytes(test::PkiPath("ca.der"))}));
}

// Answers as told, and keeps what it was asked.
class ScriptedJudge final : public TrustJudge {
 public:
  struct Question {
    DerCertificates chain;
    std::string host;
    bool hostIsAddress;
  };
  ScriptedJudge(std::string verdict, bool throws) : verdict_(std::move(verdict)), throws_(throws) {}
  // An empty verdict accepts the chain. Any other verdict is the refusal text, returned or thrown
  // as an Error as the case asks.
  std::string Judge(const DerCertificates& chain, const std::string& host, bool hostIsAddress,
                    std::uint32_t) const override {
    asked.push_back({chain, host, hostIsAddress});
    if (throws_) throw Error(os::Utf8ToUtf16(verdict_));
    return verdict_;
  }
  // Mutable because Judge is const; the test reads it after the GET.
  mutable std::vector<Question> asked;

 private:
  std::string verdict_;
  bool throws_;
};

// Only a read timeout and the TLS context are set; with no proxy, every connection goes direct.
ClientSettings With(const TlsContext& tls) {
  ClientSettings settings;
  settings.readTimeoutMs = 2000;
  settings.tls = &tls;
  return settings;
}

TEST(Tls, FetchesFromATrustedServerByNameAndByAddress) {
  const auto tls = TrustingTestCa();
  std::string body(100000, 'x');
  // Cycling a..z means a dropped or misplaced run of bytes changes the body (index 27 holds 'b'),
  // and 100000 bytes span many TLS records.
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
    // The last progress count equals the size of the whole body.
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
  // Each certificate name selects a chain in the PKI. The messages are compared exactly, so both
  // the failing check and its wording are tested.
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
  const auto tls = TlsContext::Create(test::TestOpenSsl(), TrustOnlyRoots(test::TestOpenSsl(), {}));
  LoopbackServer server("localhost");
  server.Serve({Script().Read().Send(Ok("secret"))});
  Recorder r;
  HttpClient client(With(*tls), &r);
  const std::string failure = FailureOf(client, server.Url("/", "localhost"), r);
  // Cleared before the expectation, so later tests in the process never see these values.
  SetEnv("SSL_CERT_FILE", "");
  SetEnv("SSL_CERT_DIR", "");
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix, whatever reason follows
  // it.
  EXPECT_EQ(failure.rfind("SSL certificate verification failed: ", 0), 0u) << failure;
}

TEST(Tls, TheJudgeDecidesOnTheChainSentOnceTheNameMatches) {
  const std::vector<std::uint8_t> ca = test::ReadFileBytes(test::PkiPath("ca.der"));
  struct Case {
    const char* certificate;
    const char* host;
    const char* verdict;
    bool throws;
    const char* failure;  // empty: the GET succeeds
    bool judged;
  };
  const Case cases[] = {
      {"localhost", "localhost", "", false, "", true},
      {"localhost", "127.0.0.1", "", false, "", true},
      {"localhost", "localhost", "not on the list", false, "SSL certificate verification failed: not on the list",
       true},
      {"localhost", "localhost", "Could not load crypt32.dll.", true,
       "SSL certificate verification failed: Could not load crypt32.dll.", true},
      // A judge that trusts every chain still never sees a server named for
      // another host.
      {"otherhost", "localhost", "", false, "SSL certificate verification failed: hostname mismatch", false},
      {"otherhost", "127.0.0.1", "", false, "SSL certificate verification failed: IP address mismatch", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate + std::string(" at ") + c.host + " judged \"" + c.verdict + "\"");
    const auto judge = std::make_shared<ScriptedJudge>(c.verdict, c.throws);
    const auto tls = TlsContext::Create(test::TestOpenSsl(), judge);
    LoopbackServer server(c.certificate);
    server.Serve({Script().Read().Send(Ok("secret"))});
    Recorder r;
    HttpClient client(With(*tls), &r);
    EXPECT_EQ(FailureOf(client, server.Url("/", c.host), r), c.failure);
    // Waits for the server's script to end, so Requests is complete before it is checked.
    server.WaitFinished();
    if (*c.failure) {
      EXPECT_TRUE(server.Requests().empty()) << "the request left before the server was trusted";
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.body, "secret");
    }
    // The judge is asked once for each handshake that passed the name check, and never when the
    // name failed.
    ASSERT_EQ(judge->asked.size(), c.judged ? 1u : 0u);
    if (!c.judged) continue;
    const ScriptedJudge::Question& q = judge->asked.front();
    EXPECT_EQ(q.host, c.host);
    EXPECT_EQ(q.hostIsAddress, std::string(c.host) == "127.0.0.1");
    // The server's own certificate first, then the CA's that it sent along.
    ASSERT_EQ(q.chain.size(), 2u);
    EXPECT_NE(q.chain[0], ca);
    EXPECT_EQ(q.chain[1], ca);
  }
}

TEST(Tls, TellsWhetherEveryHopWasHttps) {
  const auto tls = TrustingTestCa();
  LoopbackServer secure("localhost");
  const std::string secureOrigin = "https://localhost:" + std::to_string(secure.Port());
  // Three scripts, one per connection in order: the redirect from /a, its target /b, and then /c,
  // reached through the plain server.
  secure.Serve({Script().Read().Send("HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n"),
                Script().Read().Send(Ok("one")), Script().Read().Send(Ok("two"))});
  LoopbackServer plain;
  plain.Serve(
      {Script().Read().Send("HTTP/1.1 302 Found\r\nLocation: " + secureOrigin + "/c\r\nContent-Length: 0\r\n\r\n")});

  Recorder r;
  HttpClient client(With(*tls), &r);
  const GetResult allSecure = client.Get(secure.Url("/a", "localhost"), r);
  EXPECT_TRUE(allSecure.allHopsHttps);
  EXPECT_EQ(r.body, "one");

  Recorder r2;
  const GetResult viaPlain = client.Get(plain.Url("/"), r2);
  // The body itself came over https, but the first hop was plain.
  EXPECT_FALSE(viaPlain.allHopsHttps);
  EXPECT_EQ(r2.body, "two");
}

TEST(Tls, TimesOutAWaitForData) {
  const auto tls = TrustingTestCa();
  LoopbackServer server("localhost");
  // Ten bytes are promised and three are sent, then silence: the 300 ms read timeout must end the
  // GET with the three bytes kept.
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
  // With no length and no chunking, the body ends only when the connection ends.
  const std::string untilClose = "HTTP/1.1 200 OK\r\n\r\nthe body";
  struct Case {
    const char* name;
    const char* certificate;  // empty: plain http
    Script script;
    const char* failure;  // empty: the GET succeeds
  };
  // Without Cut, the end of the script sends the close alert through Peer::Close, and Cut skips
  // it. A length or a last chunk completes the body before the cut, and plain http has no alert to
  // miss.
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
    // WorkEnd comes last in every case, whether the GET succeeded or failed.
    EXPECT_EQ(r.events.back(), "end");
  }
}

TEST(Tls, EndsAGetAtItsDeadlineHoweverBytesTrickle) {
  const auto tls = TrustingTestCa();
  LoopbackServer server("localhost");
  // One byte every 200 ms keeps each wait under the 1000 ms read timeout, so only the 1500 ms
  // request deadline can end the GET.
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
  for (const std::u16string& folder : {os::Utf8ToUtf16(test::PkiPath("")),         // no DLL at all
                                       here + u"crypto-only",                      // libeay32.dll without ssleay32.dll
                                       std::u16string(u"."), std::u16string()}) {  // never a relative path
    SCOPED_TRACE(os::Utf16ToUtf8(folder));
    try {
      TlsContext::Create(folder, SystemTrust());
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      EXPECT_EQ(os::Utf16ToUtf8(e.Message()), "Could not load SSL library.");
    }
  }
  // The test binary's own folder does hold the libraries, so the failures above come from the
  // folders chosen.
  EXPECT_NE(TlsContext::Create(here, SystemTrust()), nullptr);
}

TEST(Tls, TheMachineRefusesAServerItHasNoRootFor) {
  // Which roots the machine does trust is for the end-to-end tests, which
  // may change the test prefix's stores.
  const auto tls = TlsContext::Create(test::TestOpenSsl(), SystemTrust());
  LoopbackServer server("localhost");
  server.Serve({Script().Read().Send(Ok("secret"))});
  Recorder r;
  HttpClient client(With(*tls), &r);
  EXPECT_EQ(FailureOf(client, server.Url("/", "localhost"), r),
            std::string("SSL certificate verification failed: ") + kSystemRefusal);

  // Bytes that are no certificate are refused, not thrown at the handshake.
  const std::string garbage = SystemTrust()->Judge({{0x30, 0x03, 0x02, 0x01, 0x01}}, "localhost", false, 1000);
  // On the folder-loading platform unreadable bytes get their own refusal; elsewhere they get the
  // same platform refusal as above.
  EXPECT_EQ(garbage.rfind(kLoadsFromFolder ? "a certificate of the server cannot be read (0x" : kSystemRefusal, 0), 0u)
      << garbage;
}

}  // namespace
}  // namespace kivrun::net
