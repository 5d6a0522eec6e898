// An HTTP/1.1 client for the updater's two requests (the version query and
// the package download): GET only, one connection per request and per
// redirect hop, plain or through TLS, with work events for a progress display.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/connection.h"
#include "platform/net/proxy.h"
#include "platform/net/tls.h"
#include "platform/net/url.h"
#include "platform/os/error.h"

namespace kivrun::net {

class HttpClient;
struct GetResult;

// Opens the connection of one hop. The client's own opens a socket to the
// address's host, through TLS for https; a test hands in one that serves
// bytes from memory.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::unique_ptr<Connection> Open(const Url& url) = 0;
};

struct ClientSettings {
  std::uint32_t connectTimeoutMs = 10000;  // tests shorten these; the product never does
  std::uint32_t readTimeoutMs = 10000;     // per wait for data (status line, a header line, each body read)
  // The whole of one GET, redirects included: connects, handshakes, the
  // request, headers and body. Past it the GET fails as a stalled read does,
  // however steadily bytes trickle in. 0: no limit (the download, which the
  // user can cancel).
  std::uint32_t requestTimeoutMs = 30000;
  bool handleRedirects = true;
  int redirectMaximum = 15;         // the redirect response that reaches this count fails the GET
  std::uint64_t maxBodyBytes = 0;   // 0: no cap; else a larger body (any hop's) fails the GET
  const TlsContext* tls = nullptr;  // null: an https address fails with "IOHandler value is not valid"
  Connector* connector = nullptr;   // null: sockets (and tls) as above; else every hop's connection
  ProxyResolver* proxy = nullptr;   // null: every connection direct; else each hop's route (proxy.h)
  // Asks for the rest of a body whose first `from` bytes are already kept
  // ("Range: bytes=from-"), on condition that the representation is still the
  // one `validator` names ("If-Range"); see GetResult::offset for the answer.
  struct Range {
    std::int64_t from = 0;
    std::string validator;
  };
  std::optional<Range> range;
};

// What a work event may do to the body under way: the one way to cancel it.
class Transfer {
 public:
  // From inside Work(), on the GET's thread: closes the connection at once.
  // The GET passes on what it has already buffered and returns normally with
  // disconnected set, whatever the body's framing. Does nothing elsewhere.
  virtual void Disconnect() = 0;

 protected:
  ~Transfer() = default;
};

// Called synchronously on the GET's thread, for every body the client reads
// (a redirect's too, whose bytes are thrown away).
class WorkEvents {
 public:
  virtual ~WorkEvents() = default;
  // Before the body's first byte: its declared length, 0 when not declared or chunked.
  virtual void WorkBegin(Transfer& sender, std::int64_t total) = 0;
  // After each piece (at most 32768 bytes) is passed on: the body's bytes so far.
  virtual void Work(Transfer& sender, std::int64_t count) = 0;
  // When the body's reading ends, normally or not.
  virtual void WorkEnd(Transfer& sender) = 0;
};

// Receives the final 2xx response's body, piece by piece.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Before the final body's first byte, with what its head said (received 0).
  // May throw; the GET then fails with that error.
  virtual void Start(const GetResult& /*head*/) {}
  // May throw; the GET then fails with that error.
  virtual void Write(std::span<const std::uint8_t> bytes) = 0;
};

struct GetResult {
  int status = 0;             // final status code
  bool disconnected = false;  // Disconnect() was called during a body, which is cut short
  bool allHopsHttps = false;  // the first address and every redirect target were https
  std::int64_t declaredLength = -1;
  std::int64_t received = 0;  // bytes passed to the sink
  // Where the body starts in the whole representation: 0 for a whole body;
  // for a 206 answer to a range request, the requested offset when its
  // Content-Range starts there and runs to the end, else -1 (a part that does
  // not continue the kept bytes).
  std::int64_t offset = 0;
  std::int64_t completeLength = -1;  // of the whole representation, when a 206 names it
  std::string etag;                  // the headers as sent; empty when absent
  std::string lastModified;
};

// What a later range request can name to be sure it continues the same
// representation: a strong ETag, else the Last-Modified date; empty when the
// response carried neither (a weak ETag cannot guard a range).
std::string ResumeValidator(const GetResult& response);

// A final status outside 200-299; its message is the status line as sent.
class HttpStatusError : public Error {
 public:
  HttpStatusError(int status, std::u16string statusLine) : Error(std::move(statusLine)), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

class HttpClient final : public Transfer {
 public:
  explicit HttpClient(ClientSettings settings, WorkEvents* events = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fetches url, follows redirects, and passes the final 2xx body to sink.
  // Throws Error with the message the user sees; a final status outside
  // 200-299 fails with the status line as the server sent it.
  GetResult Get(const std::u16string& url, BodySink& sink);

  void Disconnect() override;

 private:
  struct Head;
  class StopReading;

  std::unique_ptr<Connection> Open(const Url& url);
  std::pair<Socket, std::optional<ProxyServer>> ConnectFirstWay(const ProxyRoute& route, const Url& url);
  GetResult Hops(Url url, BodySink& sink);
  std::uint32_t WaitMs(std::uint32_t perWaitMs);
  Head ReadHead();
  void CheckRange(const Head& head, GetResult& result) const;
  std::string ReadLine(std::size_t maxLength, const char* tooLong);
  std::size_t Fill(std::size_t limit);
  void ReadBody(const Head& head, BodySink& sink, std::int64_t& received);
  void ReadFramedBody(const Head& head, BodySink& sink, std::int64_t& received);
  void Pass(std::span<const std::uint8_t> piece, BodySink& sink, std::int64_t& received);
  std::span<const std::uint8_t> Buffered() const;

  ClientSettings settings_;
  WorkEvents* events_;
  std::unique_ptr<Connection> connection_;
  std::optional<ProxyServer> absoluteVia_;  // the hop's request goes to this proxy, in absolute form
  bool disconnected_ = false;
  std::optional<Deadline> deadline_;  // of the GET under way, when it has one
  bool cutByDeadline_ = false;        // the latest wait was bounded by the deadline, not its own time-out
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
};

}  // namespace kivrun::net
