/*
 * Exercises HttpClient::Get against a scripted loopback server. Each test gives a LoopbackServer
 * one Script per expected connection: read the request, then send, stall, trickle, wait for a
 * signal or reset. It runs a GET with a Recorder as both the client's observer and the body sink,
 * then checks the GetResult, the recorded events and body, and the raw requests the server saw.
 * Failures are compared by message text through FailureOf, which gives an empty string when the
 * GET succeeds. The Recorder's onWork hook lets a test act inside a progress report, either
 * releasing a server waiting for Signal or calling Disconnect.
 */
#include "platform/net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/net/loopback_server.h"
#include "tests/net/test_client.h"

#ifdef _WIN32
// The expected error numbers differ by platform; the socket error messages checked below must
// embed whichever pair applies.
constexpr int kRefused = 10061;  // WSAECONNREFUSED
constexpr int kReset = 10054;    // WSAECONNRESET
#else
#include <cerrno>
constexpr int kRefused = ECONNREFUSED;
constexpr int kReset = ECONNRESET;
#endif

namespace kivrun::net {
namespace {

using test::FailureOf;
using test::LoopbackServer;
using test::Ok;
using test::Recorder;
using test::Script;
using Events = std::vector<std::string>;

// With no CRLF, find gives npos and substr keeps the whole request.
std::string FirstLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// Request lines in arrival order, used to check the target of each redirect hop.
std::vector<std::string> RequestLines(const LoopbackServer& server) {
  std::vector<std::string> lines;
  for (const std::string& request : server.Requests()) lines.push_back(FirstLine(request));
  return lines;
}

// Short waits so failing cases end quickly: a connect may take 2 s, but any single read wait gives
// up after 300 ms; every other field keeps its default.
ClientSettings Quick() {
  ClientSettings settings;
  settings.connectTimeoutMs = 2000;
  settings.readTimeoutMs = 300;
  return settings;
}

// The request must match byte for byte: the path and query as given, Host with the port, the fixed
// Accept, Accept-Encoding and User-Agent headers, then the blank line, with no other header sent.
TEST(HttpClient, SendsOneGetWithTheClientsHeaders) {
  LoopbackServer server;
  server.Serve({Script().Read().Send(Ok("ok"))});
  Recorder r;
  HttpClient client({}, &r);
  const GetResult result = client.Get(server.Url("/v1/oem/clientVersion?oemId=106"), r);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.declaredLength, 2);
  EXPECT_EQ(result.received, 2);
  // A plain http URL means not every hop was https.
  EXPECT_FALSE(result.allHopsHttps);
  EXPECT_FALSE(result.disconnected);
  EXPECT_EQ(r.body, "ok");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0],
            "GET /v1/oem/clientVersion?oemId=106 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.Port()) +
                "\r\n"
                "Accept: text/html, */*\r\n"
                "Accept-Encoding: identity\r\n"
                "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n");
}

// Each case sends one complete response. The events show begin carrying the declared length, or 0
// when there is none (chunked, until close, 204), and each work report carrying the running total,
// e.g. 5 and then 11 for the two chunks. declaredLength is -1 whenever Content-Length is absent or
// ignored, as when chunked is also present; the 100 Continue is skipped before the real response.
TEST(HttpClient, ReadsEachBodyFraming) {
  struct Case {
    const char* name;
    std::string response;
    std::string body;
    Events events;
    std::int64_t declared;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", {"begin 5", "work 5", "end"}, 5},
      {"length, names in any case",
       "HTTP/1.1 200 OK\r\ncontent-LENGTH:   5  \r\n\r\nhello",
       "hello",
       {"begin 5", "work 5", "end"},
       5},
      {"chunked, with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n",
       "hello world",
       {"begin 0", "work 5", "work 11", "end"},
       -1},
      {"chunked wins over a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "abc",
       {"begin 0", "work 3", "end"},
       -1},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nuntil close", "until close", {"begin 0", "work 11", "end"}, -1},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "", {"begin 0", "end"}, -1},
      {"after 100 Continue",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "ok",
       {"begin 2", "work 2", "end"},
       2},
  };
  // Each case gets a fresh server and client; SCOPED_TRACE tags any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.Serve({Script().Read().Send(c.response)});
    Recorder r;
    HttpClient client({}, &r);
    const GetResult result = client.Get(server.Url("/"), r);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.events, c.events);
    EXPECT_EQ(result.declaredLength, c.declared);
    EXPECT_EQ(result.received, static_cast<std::int64_t>(c.body.size()));
  }
}

TEST(HttpClient, ReportsAMegabyteInPiecesOfAtMost32KEndingAtItsLength) {
  std::string big(1000000, '\0');
  // The body comes from the byte index, so a lost, repeated or reordered piece changes the
  // content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  LoopbackServer server;
  server.Serve({Script().Read().Send(Ok(big))});
  Recorder r;
  HttpClient client({}, &r);
  client.Get(server.Url("/package.zip"), r);
  EXPECT_EQ(r.events.front(), "begin 1000000");
  EXPECT_EQ(r.events.back(), "end");
  ASSERT_FALSE(r.counts.empty());
  EXPECT_EQ(r.counts.back(), 1000000);
  // Each count must exceed the one before by at least 1 and at most 32768, and the last must equal
  // the whole length, so progress arrives in pieces no larger than 32 KiB.
  std::int64_t previous = 0;
  for (const std::int64_t count : r.counts) {
    EXPECT_GT(count, previous);
    EXPECT_LE(count - previous, 32768);
    previous = count;
  }
  // EXPECT_TRUE rather than EXPECT_EQ keeps a mismatch from printing a megabyte of bytes.
  EXPECT_TRUE(r.body == big);
}

TEST(HttpClient, ReportsEachPieceAsItArrives) {
  LoopbackServer server;
  // The server sends the headers and one body byte, then holds back bc until signalled; the
  // expected events then prove the first byte was reported alone before the rest existed, not
  // after buffering the whole body.
  server.Serve({Script().Read().Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\na").WaitSignal().Send("bc")});
  Recorder r;
  r.onWork = [&](Transfer&, std::int64_t count) {
    if (count == 1) server.Signal();  // the rest only once the first byte was reported alone
  };
  HttpClient client({}, &r);
  client.Get(server.Url("/"), r);
  EXPECT_EQ(r.events, (Events{"begin 3", "work 1", "work 3", "end"}));
  EXPECT_EQ(r.body, "abc");
}

// Five redirect kinds, each with a different Location form: absolute URL, ../c resolved against
// /next/b to /c, an absolute path, a scheme-relative address, and f#top resolved against /e to /f
// with the fragment dropped. The events show every redirect body is read through begin, work and
// end before the next hop, yet r.body ends as only done, so redirect bodies never reach the sink.
TEST(HttpClient, FollowsEachKindOfRedirectReadingItsBody) {
  LoopbackServer server;
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.Port());
  server.Serve({
      Script().Read().Send("HTTP/1.1 302 Found\r\nLocation: " + origin +
                           "/next/b?x=1\r\nContent-Length: 5\r\n\r\nmoved"),
      Script().Read().Send("HTTP/1.1 301 Moved Permanently\r\nLocation: ../c\r\nContent-Length: 0\r\n\r\n"),
      Script().Read().Send("HTTP/1.1 303 See Other\r\nLocation: /d\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "2\r\nzz\r\n0\r\n\r\n"),
      Script().Read().Send("HTTP/1.1 307 Temporary Redirect\r\nLocation: //127.0.0.1:" + std::to_string(server.Port()) +
                           "/e\r\nContent-Length: 0\r\n\r\n"),
      Script().Read().Send("HTTP/1.1 308 Permanent Redirect\r\nLocation: f#top\r\n\r\n"),
      Script().Read().Send(Ok("done")),
  });
  Recorder r;
  HttpClient client({}, &r);
  const GetResult result = client.Get(server.Url("/a"), r);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(RequestLines(server),
            (std::vector<std::string>{"GET /a HTTP/1.1", "GET /next/b?x=1 HTTP/1.1", "GET /c HTTP/1.1",
                                      "GET /d HTTP/1.1", "GET /e HTTP/1.1", "GET /f HTTP/1.1"}));
  EXPECT_EQ(r.events, (Events{"begin 5", "work 5", "end", "begin 0", "end", "begin 0", "work 2", "end", "begin 0",
                              "end", "begin 0", "end", "begin 4", "work 4", "end"}));
}

// The i-th script answers with a 302 to /ri, and a final 200 with body end follows, so n redirects
// take n+1 requests when all are followed.
std::vector<Script> RedirectChain(int redirects) {
  std::vector<Script> scripts;
  for (int i = 1; i <= redirects; ++i)
    scripts.push_back(Script().Read().Send("HTTP/1.1 302 Found\r\nLocation: /r" + std::to_string(i) +
                                           "\r\nContent-Length: 0\r\n\r\n"));
  scripts.push_back(Script().Read().Send(Ok("end")));
  return scripts;
}

// 14 redirects are followed to the 200 within 15 requests; with 15, the GET fails on receiving the
// fifteenth redirect, so the 200 script is never requested and nothing reaches the sink.
TEST(HttpClient, FailsAtTheFifteenthRedirect) {
  {
    LoopbackServer server;
    server.Serve(RedirectChain(14));
    Recorder r;
    HttpClient client({}, &r);
    EXPECT_EQ(client.Get(server.Url("/"), r).status, 200);
    EXPECT_EQ(r.body, "end");
    EXPECT_EQ(server.Requests().size(), 15u);
  }
  {
    LoopbackServer server;
    server.Serve(RedirectChain(15));
    Recorder r;
    HttpClient client({}, &r);
    EXPECT_EQ(FailureOf(client, server.Url("/"), r), "Too many redirects.");
    EXPECT_EQ(server.Requests().size(), 15u);
    EXPECT_EQ(r.body, "");
  }
}

// A final non-2xx status fails with its status line exactly as received, reason phrase kept or
// absent as in 418, and the error body is not delivered; a 302 without Location cannot be followed
// and fails the same way.
TEST(HttpClient, FailsWithTheStatusLineAsSentWithoutPassingTheBody) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", "HTTP/1.1 404 Not Found"},
      {"HTTP/1.0 500 Internal Server Error\r\n\r\noops", "HTTP/1.0 500 Internal Server Error"},
      {"HTTP/1.1 418\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 418"},
      {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 302 Found"},  // a redirect to nowhere
  };
  for (const auto& [response, message] : cases) {
    SCOPED_TRACE(message);
    LoopbackServer server;
    server.Serve({Script().Read().Send(response)});
    Recorder r;
    HttpClient client({}, &r);
    EXPECT_EQ(FailureOf(client, server.Url("/"), r), message);
    EXPECT_EQ(r.body, "");
  }
}

// With handleRedirects off, a 301 is a failing status like any other and no second request is
// made.
TEST(HttpClient, LeavesRedirectsAloneWhenToldTo) {
  LoopbackServer server;
  server.Serve({Script().Read().Send("HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n")});
  ClientSettings settings;
  settings.handleRedirects = false;
  Recorder r;
  HttpClient client(settings, &r);
  EXPECT_EQ(FailureOf(client, server.Url("/a"), r), "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpClient, TimesOutAWaitForData) {
  // A stall at each stage: before the status line, inside a header line, and inside the body;
  // Quick's 300 ms read wait must end each one.
  const std::pair<const char*, Script> cases[] = {
      {"status line", Script().Read().Stall()},
      {"header line", Script().Read().Send("HTTP/1.1 200 OK\r\nContent-").Stall()},
      {"body", Script().Read().Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc").Stall()},
  };
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    LoopbackServer server;
    server.Serve({script});
    Recorder r;
    HttpClient client(Quick(), &r);
    EXPECT_EQ(FailureOf(client, server.Url("/"), r), "Read timed out.");
  }
}

using Clock = std::chrono::steady_clock;

// Steady clock, so wall-clock changes cannot skew the elapsed time.
std::int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The trickle interval is well under the 1000 ms per-wait timeout used below, and the deadline
// spans several intervals.
constexpr std::uint32_t kTrickleMs = 200;
constexpr std::uint32_t kDeadlineMs = 1500;

TEST(HttpClient, EndsAGetAtItsDeadlineHoweverBytesTrickle) {
  // One byte every 200 ms: no single wait of 1000 ms (or of no limit) ever
  // times out, only the deadline of the whole GET can end it.
  struct Case {
    const char* name;
    Script script;
    std::uint32_t readTimeoutMs;
  };
  const Case cases[] = {
      {"headers", Script().Read().Send("HTTP/1.1 200 OK\r\nX-Pad: ").Trickle("a", kTrickleMs), 1000},
      {"length body",
       Script().Read().Send("HTTP/1.1 200 OK\r\nContent-Length: 999999\r\n\r\n").Trickle("a", kTrickleMs), 1000},
      {"chunked body",
       Script().Read().Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n").Trickle("1\r\na\r\n", kTrickleMs),
       1000},
      {"body until close", Script().Read().Send("HTTP/1.1 200 OK\r\n\r\n").Trickle("a", kTrickleMs), 1000},
      {"silence, no limit per wait", Script().Read().Stall(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.Serve({c.script});
    ClientSettings settings = Quick();
    settings.readTimeoutMs = c.readTimeoutMs;
    // requestTimeoutMs bounds the whole GET and fails with the same message as a single timed-out
    // wait; the last case sets readTimeoutMs 0, so only the deadline can end its silence.
    settings.requestTimeoutMs = kDeadlineMs;
    Recorder r;
    HttpClient client(settings, &r);
    const auto start = Clock::now();
    EXPECT_EQ(FailureOf(client, server.Url("/"), r), "Read timed out.");
    const std::int64_t took = MsSince(start);
    EXPECT_GE(took, std::int64_t{kDeadlineMs});
    EXPECT_LT(took, std::int64_t{kDeadlineMs} + 8000);  // loose: a loaded machine may be slow, never this slow
    // When a transfer had begun, it must still close with end despite the failure; a GET cut off
    // in its headers may report no events at all.
    if (!r.events.empty()) {
      EXPECT_EQ(r.events.back(), "end");
    }
  }
}

// requestTimeoutMs 0 means no deadline, and 200 ms gaps never trip the 1000 ms per-wait timeout,
// so the GET runs until onWork calls Disconnect past 3000 ms. Get then returns normally with
// disconnected set, received equal to what the sink holds, and at least two bytes delivered.
TEST(HttpClient, WithoutADeadlineATrickleGoesOnWhileBytesMove) {
  LoopbackServer server;
  server.Serve({Script().Read().Send("HTTP/1.1 200 OK\r\nContent-Length: 999999\r\n\r\n").Trickle("a", kTrickleMs)});
  ClientSettings settings = Quick();
  settings.readTimeoutMs = 1000;
  settings.requestTimeoutMs = 0;
  Recorder r;
  // The user's cancel, once the GET has outlived the deadline above by as much again.
  const auto start = Clock::now();
  r.onWork = [&](Transfer& sender, std::int64_t) {
    if (MsSince(start) >= std::int64_t{2 * kDeadlineMs}) sender.Disconnect();
  };
  HttpClient client(settings, &r);
  const GetResult result = client.Get(server.Url("/"), r);
  EXPECT_GE(MsSince(start), std::int64_t{2 * kDeadlineMs});
  EXPECT_TRUE(result.disconnected);
  EXPECT_EQ(result.received, static_cast<std::int64_t>(r.body.size()));
  EXPECT_GE(r.body.size(), 2u);
}

TEST(HttpClient, TimesOutAConnectThatIsNotAccepted) {
  // A listener whose queue is full: the system drops further connection
  // requests, so a connect stays pending, as to an unreachable host.
  test::Listener listener(0);
  std::vector<Socket> queued;
  bool full = false;
  // At most 64 tries, stopping at the first connect that fails within 300 ms; the sockets stay in
  // queued so their connections keep filling the backlog of the Listener made with backlog 0.
  for (int i = 0; i < 64 && !full; ++i) {
    try {
      queued.push_back(Socket::Connect("127.0.0.1", listener.Port(), 300));
    } catch (const Error&) {
      full = true;
    }
  }
  // If every attempt succeeds, no connect can be left pending here.
  if (!full) GTEST_SKIP() << "this system completes every loopback connection";
  const std::u16string url = u"http://127.0.0.1:" + os::AsciiToUtf16(std::to_string(listener.Port())) + u"/";
  ClientSettings settings = Quick();
  settings.connectTimeoutMs = 300;
  Recorder r;
  HttpClient client(settings, &r);
  // connectTimeoutMs 300 is the first limit reached.
  EXPECT_EQ(FailureOf(client, url, r), "Connect timed out.");
  // Cut short by the deadline of the whole GET instead, the connect fails as
  // any wait past that deadline does.
  settings.connectTimeoutMs = 10000;
  settings.requestTimeoutMs = 300;
  HttpClient bounded(settings, &r);
  EXPECT_EQ(FailureOf(bounded, url, r), "Read timed out.");
}

TEST(HttpClient, ReportsSocketErrorsWithTheirNumberAndText) {
  // A Listener made and destroyed in an inner scope leaves a port that was just free on loopback,
  // so a connect there is refused. The message must start with Socket Error #, the number and
  // CRLF, and carry some description after it.
  std::uint16_t closedPort;
  {
    test::Listener listener;
    closedPort = listener.Port();
  }
  Recorder r;
  HttpClient client(Quick(), &r);
  const std::string refused =
      FailureOf(client, u"http://127.0.0.1:" + os::AsciiToUtf16(std::to_string(closedPort)) + u"/", r);
  const std::string refusedPrefix = "Socket Error # " + std::to_string(kRefused) + "\r\n";
  EXPECT_EQ(refused.substr(0, refusedPrefix.size()), refusedPrefix);
  EXPECT_GT(refused.size(), refusedPrefix.size()) << "no description";
}

TEST(HttpClient, ReportsAResetConnection) {
  // Wine's server reads (and so clears) a socket's pending error while it
  // watches the socket, and a reset then reads as an orderly close.
  if (test::RunningUnderWine()) GTEST_SKIP() << "Wine reports a reset as an orderly close";
  LoopbackServer server;
  // The server sends 3 of 10 body bytes, waits, then resets; onWork signals on the first report,
  // so the reset arrives while the client still expects 7 bytes.
  server.Serve({Script().Read().Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc").WaitSignal().Reset()});
  Recorder r;
  r.onWork = [&](Transfer&, std::int64_t) { server.Signal(); };
  HttpClient client(Quick(), &r);
  const std::string reset = FailureOf(client, server.Url("/"), r);
  const std::string resetPrefix = "Socket Error # " + std::to_string(kReset) + "\r\n";
  EXPECT_EQ(reset.substr(0, resetPrefix.size()), resetPrefix);
  EXPECT_GT(reset.size(), resetPrefix.size()) << "no description";
  // Even on a socket error, progress closes with end.
  EXPECT_EQ(r.events.back(), "end");
}

TEST(HttpClient, FailsOnAResponseCutShort) {
  // The server closes after each partial response; a body short of its Content-Length, or a
  // chunked body without its terminating zero chunk, must not count as complete.
  const std::pair<const char*, std::string> cases[] = {
      {"before the status line", ""},
      {"inside the headers", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"},
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"between chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
      {"inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
  };
  for (const auto& [name, response] : cases) {
    SCOPED_TRACE(name);
    LoopbackServer server;
    server.Serve({Script().Read().Send(response)});
    Recorder r;
    HttpClient client(Quick(), &r);
    EXPECT_EQ(FailureOf(client, server.Url("/"), r), "Connection Closed Gracefully.");
    if (!r.events.empty()) {
      EXPECT_EQ(r.events.back(), "end");
    }
  }
}

TEST(HttpClient, DisconnectInsideWorkEndsTheBodyNormally) {
  struct Case {
    const char* name;
    std::string response;
    std::string body;  // what was buffered when Disconnect came
  };
  // The server never receives a signal, so more is never sent and the GET can only end through
  // Disconnect. It ends without error: status stays 200, disconnected is set and received matches
  // the body, e.g. 3 of 10 declared bytes.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "abc"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nabc", "abc"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n", "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.Serve({Script().Read().Send(c.response).WaitSignal().Send("more")});
    Recorder r;
    r.onWork = [](Transfer& sender, std::int64_t) { sender.Disconnect(); };
    HttpClient client(Quick(), &r);
    const GetResult result = client.Get(server.Url("/"), r);
    EXPECT_TRUE(result.disconnected);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(result.received, static_cast<std::int64_t>(c.body.size()));
    EXPECT_EQ(r.events.back(), "end");
  }
}

// Disconnect inside a redirect's body stops the GET at that hop: the status is the 302, nothing
// reaches the sink, and /b is never requested.
TEST(HttpClient, DisconnectInsideARedirectBodyStopsTheGet) {
  LoopbackServer server;
  server.Serve({Script().Read().Send("HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 8\r\n\r\nmov").WaitSignal(),
                Script().Read().Send(Ok("must not be fetched"))});
  Recorder r;
  r.onWork = [](Transfer& sender, std::int64_t) { sender.Disconnect(); };
  HttpClient client(Quick(), &r);
  const GetResult result = client.Get(server.Url("/a"), r);
  EXPECT_TRUE(result.disconnected);
  EXPECT_EQ(result.status, 302);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(server.Requests().size(), 1u);

  // The same client serves a later GET from a clean state.
  r.onWork = nullptr;
  LoopbackServer again;
  again.Serve({Script().Read().Send(Ok("fresh"))});
  Recorder second;
  const GetResult next = client.Get(again.Url("/"), second);
  EXPECT_FALSE(next.disconnected);
  EXPECT_EQ(second.body, "fresh");
}

// maxBodyBytes 10: exactly 10 declared bytes pass and FailureOf gives empty; more fails whether
// the size comes from Content-Length (11), summed chunks (6+6=12), reading until close, or a
// redirect's body. The sink never holds more than 10 bytes.
TEST(HttpClient, CapsTheBodySize) {
  struct Case {
    const char* name;
    std::string response;
    bool fails;
  };
  const Case cases[] = {
      {"declared over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789A", true},
      {"declared at the cap", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", false},
      {"chunks over the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n6789AB\r\n0\r\n\r\n", true},
      {"until close over the cap", "HTTP/1.0 200 OK\r\n\r\n0123456789A", true},
      {"a redirect's body over the cap", "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 11\r\n\r\n0123456789A",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.Serve({Script().Read().Send(c.response)});
    ClientSettings settings = Quick();
    settings.maxBodyBytes = 10;
    Recorder r;
    HttpClient client(settings, &r);
    const std::string failure = FailureOf(client, server.Url("/"), r);
    EXPECT_EQ(failure, c.fails ? "Response body too large." : "");
    EXPECT_LE(r.body.size(), 10u);
  }
}

TEST(HttpClient, RejectsMalformedOrOversizedResponses) {
  std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
  // 101 headers, X-0 to X-100, more than the client accepts.
  for (int i = 0; i < 101; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  // Each malformed or oversized response must fail with its own message: a 20000-byte status or
  // header line, a status not shaped like HTTP or holding a control byte, a folded line or space
  // before the colon, conflicting, negative or overflowing lengths, a coding other than plain
  // chunked, a chunk size too large, negative or with a 5000-byte extension, data where a chunk's
  // CRLF belongs, and a 9000-byte or non-http Location.
  const std::pair<std::string, const char*> cases[] = {
      {"HTTP/1.1 200 " + std::string(20000, 'K') + "\r\n\r\n", "Response line too long."},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'v') + "\r\n\r\n", "Response header too long."},
      {manyHeaders + "\r\n", "Too many response headers."},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "Invalid HTTP response."},
      {"HTTP/1.1 2000 OK\r\n\r\n", "Invalid HTTP response."},
      {"HTTP/1.1 200 O\x1bK\r\n\r\n", "Invalid HTTP response."},
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\n folded\r\n\r\n", "Invalid HTTP response header."},
      {"HTTP/1.1 200 OK\r\nX-A : 1\r\n\r\n", "Invalid HTTP response header."},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "Invalid Content-Length."},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "Invalid Content-Length."},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", "Invalid Content-Length."},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "Unsupported transfer encoding."},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n", "Invalid chunk size."},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", "Invalid chunk size."},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(5000, 'x') + "\r\nhello\r\n0\r\n\r\n",
       "Invalid chunk size."},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", "Invalid chunk."},
      {"HTTP/1.1 302 Found\r\nLocation: /" + std::string(9000, 'a') + "\r\n\r\n", "Redirect address too long."},
      {"HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\n\r\n", "Unknown Protocol"},
  };
  for (const auto& [response, message] : cases) {
    SCOPED_TRACE(message);
    LoopbackServer server;
    server.Serve({Script().Read().Send(response)});
    Recorder r;
    HttpClient client(Quick(), &r);
    EXPECT_EQ(FailureOf(client, server.Url("/"), r), message);
  }
}

TEST(HttpClient, RejectsAddressesItCannotServeBeforeConnecting) {
  // Both failures come before any connection: an empty or ftp URL gives Unknown Protocol, and
  // https gives the IOHandler message, directly or as a redirect target. The closed port shows no
  // connect was tried, since one would be refused.
  std::uint16_t closedPort;
  {
    test::Listener listener;
    closedPort = listener.Port();
  }
  const std::u16string port = os::AsciiToUtf16(std::to_string(closedPort));
  Recorder r;
  HttpClient client(Quick(), &r);
  EXPECT_EQ(FailureOf(client, u"", r), "Unknown Protocol");
  EXPECT_EQ(FailureOf(client, u"ftp://127.0.0.1/file", r), "Unknown Protocol");
  // Nothing listens on that port: a connection attempt would be refused.
  EXPECT_EQ(FailureOf(client, u"https://127.0.0.1:" + port + u"/", r), "IOHandler value is not valid");

  LoopbackServer server;
  server.Serve({Script().Read().Send("HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:" + std::to_string(closedPort) +
                                     "/\r\nContent-Length: 0\r\n\r\n")});
  EXPECT_EQ(FailureOf(client, server.Url("/"), r), "IOHandler value is not valid");
}

// An exception from the sink's Write propagates out of Get with its message unchanged; the
// observer still sees end right after begin, with no work report for the failed piece.
TEST(HttpClient, FailsWithTheSinksError) {
  class FullDisk final : public BodySink {
   public:
    void Write(std::span<const std::uint8_t>) override { throw Error("Cannot write \"QVOInstall.data\"."); }
  } sink;
  LoopbackServer server;
  server.Serve({Script().Read().Send(Ok("hello"))});
  Recorder r;
  HttpClient client(Quick(), &r);
  try {
    client.Get(server.Url("/"), sink);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(os::Utf16ToUtf8(e.Message()), "Cannot write \"QVOInstall.data\".");
  }
  EXPECT_EQ(r.events, (Events{"begin 5", "end"}));
}

// --- ranges: the rest of a download whose first bytes are kept ------------------

ClientSettings RangeFrom(std::int64_t from, std::string validator) {
  ClientSettings settings = Quick();
  // Bytes before from are kept, and validator is sent as If-Range so the server sends the rest
  // only if the resource is unchanged.
  settings.range = ClientSettings::Range{from, std::move(validator)};
  return settings;
}

// Range from 6 sends Range: bytes=6- and If-Range between Accept-Encoding and User-Agent. A 206
// whose Content-Range 6-10/11 runs from the requested byte to the last gives offset 6,
// completeLength 11, and one start notice with offset and ETag; the recorded body was still empty
// when that notice came.
TEST(HttpClient, AsksForTheRestTiedToTheValidatorAndReportsWhereThePartStarts) {
  LoopbackServer server;
  server.Serve(
      {Script().Read().Send("HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\n"
                            "Content-Range: bytes 6-10/11\r\nContent-Length: 5\r\n\r\nworld")});
  Recorder r;
  HttpClient client(RangeFrom(6, "\"v1\""), &r);
  const GetResult result = client.Get(server.Url("/p.zip"), r);
  EXPECT_EQ(result.status, 206);
  EXPECT_EQ(result.offset, 6);
  EXPECT_EQ(result.completeLength, 11);
  EXPECT_EQ(result.received, 5);
  EXPECT_EQ(r.body, "world");
  // The sink hears where the part starts before its first byte.
  ASSERT_EQ(r.starts.size(), 1u);
  EXPECT_EQ(r.startedAtBody[0], 0u);
  EXPECT_EQ(r.starts[0].offset, 6);
  EXPECT_EQ(r.starts[0].etag, "\"v1\"");
  EXPECT_EQ(r.events, (Events{"begin 5", "work 5", "end"}));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0],
            "GET /p.zip HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.Port()) +
                "\r\n"
                "Accept: text/html, */*\r\n"
                "Accept-Encoding: identity\r\n"
                "Range: bytes=6-\r\n"
                "If-Range: \"v1\"\r\n"
                "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n");
}

// The part is taken only when Content-Range starts at the requested 6, its last byte is the total
// minus one, and Content-Length, if present, equals last-first+1: 10-6+1 = 5. An unknown total (*)
// is accepted with completeLength -1, otherwise both stay -1. Every case still gets exactly one
// start notice with the same offset.
TEST(HttpClient, TakesOnlyAPartThatContinuesTheKeptBytesToTheEnd) {
  struct Case {
    const char* name;
    std::string headers;  // after the status line, before the blank line
    std::int64_t offset;
    std::int64_t complete;
  };
  const Case cases[] = {
      {"continues", "Content-Range: bytes 6-10/11\r\nContent-Length: 5", 6, 11},
      {"total unknown", "Content-Range: bytes 6-10/*\r\nContent-Length: 5", 6, -1},
      {"chunked, so no length to compare", "Content-Range: bytes 6-10/11\r\nTransfer-Encoding: chunked", 6, 11},
      {"starts elsewhere", "Content-Range: bytes 0-4/11\r\nContent-Length: 5", -1, -1},
      {"ends short of the end", "Content-Range: bytes 6-9/11\r\nContent-Length: 4", -1, -1},
      {"length disagrees", "Content-Range: bytes 6-10/11\r\nContent-Length: 4", -1, -1},
      {"last past the total", "Content-Range: bytes 6-11/11\r\nContent-Length: 5", -1, -1},
      {"malformed", "Content-Range: bytes=6-10/11\r\nContent-Length: 5", -1, -1},
      {"in other units", "Content-Range: pages 6-10/11\r\nContent-Length: 5", -1, -1},
      {"missing (several parts)", "Content-Type: multipart/byteranges; boundary=x\r\nContent-Length: 5", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool chunked = c.headers.find("chunked") != std::string::npos;
    LoopbackServer server;
    server.Serve({Script().Read().Send("HTTP/1.1 206 Partial Content\r\n" + c.headers + "\r\n\r\n" +
                                       (chunked ? "5\r\nworld\r\n0\r\n\r\n" : "world"))});
    Recorder r;
    HttpClient client(RangeFrom(6, "\"v1\""), &r);
    const GetResult result = client.Get(server.Url("/"), r);
    EXPECT_EQ(result.offset, c.offset);
    EXPECT_EQ(result.completeLength, c.complete);
    ASSERT_EQ(r.starts.size(), 1u);
    EXPECT_EQ(r.starts[0].offset, c.offset);
  }
}

// A 200 to a range request starts over from zero, reporting the new ETag; a 416 throws
// HttpStatusError with status and line before any start notice; a 206 to a plain request counts as
// offset 0 and no Range header was sent.
TEST(HttpClient, AServerThatIgnoresOrRefusesTheRangeSaysSo) {
  {
    SCOPED_TRACE("ignored: the whole body, from zero");
    LoopbackServer server;
    server.Serve({Script().Read().Send("HTTP/1.1 200 OK\r\nETag: \"v2\"\r\nContent-Length: 11\r\n\r\nhello world")});
    Recorder r;
    HttpClient client(RangeFrom(6, "\"v1\""), &r);
    const GetResult result = client.Get(server.Url("/"), r);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.offset, 0);
    EXPECT_EQ(r.body, "hello world");
    ASSERT_EQ(r.starts.size(), 1u);
    EXPECT_EQ(r.starts[0].etag, "\"v2\"");
  }
  {
    SCOPED_TRACE("refused: the status, for the caller to start again");
    LoopbackServer server;
    server.Serve({Script().Read().Send(
        "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */11\r\nContent-Length: 0\r\n\r\n")});
    Recorder r;
    HttpClient client(RangeFrom(11, "\"v1\""), &r);
    try {
      client.Get(server.Url("/"), r);
      ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.Status(), 416);
      EXPECT_EQ(os::Utf16ToUtf8(e.Message()), "HTTP/1.1 416 Range Not Satisfiable");
    }
    EXPECT_TRUE(r.starts.empty());
  }
  {
    SCOPED_TRACE("a 206 to a request that asked for no range is taken as the server sent it");
    LoopbackServer server;
    server.Serve(
        {Script().Read().Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 6-10/11\r\n"
                              "Content-Length: 5\r\n\r\nworld")});
    Recorder r;
    HttpClient client(Quick(), &r);
    EXPECT_EQ(client.Get(server.Url("/"), r).offset, 0);
    EXPECT_EQ(server.Requests()[0].find("Range:"), std::string::npos);
  }
}

// Both hops carry the same Range and If-Range; a Last-Modified value serves as the validator and
// comes back in lastModified.
TEST(HttpClient, ARangeIsAskedAgainOnEveryRedirectHop) {
  LoopbackServer server;
  server.Serve({Script().Read().Send("HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n"),
                Script().Read().Send("HTTP/1.1 206 Partial Content\r\nLast-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n"
                                     "Content-Range: bytes 3-4/5\r\nContent-Length: 2\r\n\r\nlo")});
  Recorder r;
  HttpClient client(RangeFrom(3, "Tue, 15 Dec 2026 10:00:00 GMT"), &r);
  const GetResult result = client.Get(server.Url("/a"), r);
  EXPECT_EQ(result.offset, 3);
  EXPECT_EQ(result.lastModified, "Tue, 15 Dec 2026 10:00:00 GMT");
  for (const std::string& request : server.Requests()) {
    EXPECT_NE(request.find("\r\nRange: bytes=3-\r\nIf-Range: Tue, 15 Dec 2026 10:00:00 GMT\r\n"), std::string::npos);
  }
  EXPECT_EQ(server.Requests().size(), 2u);
}

// A quoted ETag is preferred. A weak (W/) or missing one falls back to Last-Modified. An unquoted
// ETag is not used, and with no usable value the result is empty.
TEST(HttpClient, ResumesOnlyOnAStrongValidator) {
  struct Case {
    const char* etag;
    const char* lastModified;
    const char* validator;
  };
  const Case cases[] = {
      {"\"abc\"", "Tue, 15 Dec 2026 10:00:00 GMT", "\"abc\""},
      {"W/\"abc\"", "Tue, 15 Dec 2026 10:00:00 GMT", "Tue, 15 Dec 2026 10:00:00 GMT"},
      {"", "Tue, 15 Dec 2026 10:00:00 GMT", "Tue, 15 Dec 2026 10:00:00 GMT"},
      {"W/\"abc\"", "", ""},
      {"abc", "", ""},  // not a quoted entity tag
      {"", "", ""},
  };
  for (const Case& c : cases) {
    GetResult response;
    response.etag = c.etag;
    response.lastModified = c.lastModified;
    EXPECT_EQ(ResumeValidator(response), c.validator) << c.etag << " / " << c.lastModified;
  }
}

}  // namespace
}  // namespace kivrun::net
