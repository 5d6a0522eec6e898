// The HTTP/1.1 client.
//
//   Get                one hop after another until the final response
//   ReadHead           status line and headers, each capped
//   CheckRange         a 206 answer against the range that was asked for
//   ReadBody           work events around a body; its framing (length, chunked, close)
//   Fill, ReadLine     the one 32 KiB receive buffer
//
// Every length the server sends is checked before it is used: line lengths,
// the header count, chunk sizes, the body size (maxBodyBytes) and the
// redirect address.
#include "platform/net/http_client.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/os/ascii.h"
#include "platform/os/error.h"

namespace kivrun::net {
namespace {

constexpr std::size_t kBufferSize = 32768;  // also the largest piece a Work event reports
constexpr std::size_t kMaxLineLength = 16384;
constexpr std::size_t kMaxHeaderCount = 100;
constexpr std::size_t kMaxChunkLineLength = 4096;
constexpr int kMaxInterimResponses = 8;
constexpr int kMaxBlankLinesBeforeStatus = 4;

constexpr const char* kClosed = "Connection Closed Gracefully.";
constexpr const char* kReadTimedOut = "Read timed out.";
constexpr const char* kTooLarge = "Response body too large.";
constexpr const char* kBadResponse = "Invalid HTTP response.";

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Controls other than tab never belong in a status line or a header; they
// would reach the status text the user sees.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

bool IsTokenChar(char c) {
  if (os::IsAsciiLetter(c) || os::IsAsciiDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "HTTP/1.x NNN reason": the code, or an error.
int ParseStatusLine(std::string_view line) {
  if (HasControl(line) || line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !os::IsAsciiDigit(line[7]) ||
      line[8] != ' ' || !os::IsAsciiDigit(line[9]) || !os::IsAsciiDigit(line[10]) || !os::IsAsciiDigit(line[11]) ||
      (line.size() > 12 && line[12] != ' '))
    throw Error(kBadResponse);
  const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (status < 100 || status > 599) throw Error(kBadResponse);
  return status;
}

// Up to 18 decimal digits: any length a body can really have, and never an overflow.
std::int64_t ParseContentLength(std::string_view value) {
  if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), os::IsAsciiDigit<char>))
    throw Error("Invalid Content-Length.");
  std::int64_t n = 0;
  for (const char c : value) n = n * 10 + (c - '0');
  return n;
}

// The hex size of a chunk, before any ";extension". At most 15 digits, so the
// value stays far from overflow; the body cap bounds the sum.
std::uint64_t ParseChunkSize(std::string_view line) {
  std::size_t i = 0;
  std::uint64_t size = 0;
  for (; i < line.size(); ++i) {
    const int digit = os::HexDigitValue(line[i]);
    if (digit < 0) break;
    if (i == 15) throw Error("Invalid chunk size.");
    size = size << 4 | static_cast<std::uint64_t>(digit);
  }
  if (i == 0) throw Error("Invalid chunk size.");
  const std::string_view rest = Trim(line.substr(i));
  if (!rest.empty() && rest[0] != ';') throw Error("Invalid chunk size.");
  return size;
}

// "bytes first-last/complete" (complete may be "*"): false when malformed.
bool ParseContentRange(std::string_view value, std::int64_t& first, std::int64_t& last, std::int64_t& complete) {
  if (value.substr(0, 6) != "bytes ") return false;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-'), slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return false;
  try {
    first = ParseContentLength(value.substr(0, dash));
    last = ParseContentLength(value.substr(dash + 1, slash - dash - 1));
    const std::string_view rest = value.substr(slash + 1);
    complete = rest == "*" ? -1 : ParseContentLength(rest);
  } catch (const Error&) {
    return false;
  }
  return first <= last && (complete < 0 || last < complete);
}

class DiscardSink final : public BodySink {
 public:
  void Write(std::span<const std::uint8_t>) override {}
};

}  // namespace

struct HttpClient::Head {
  enum class Framing { kNone, kLength, kChunked, kClose };
  int status = 0;
  std::string statusLine;
  Framing framing = Framing::kClose;
  std::int64_t length = -1;  // Content-Length, -1 when absent or overridden by chunked
  std::optional<std::string> location;
  std::string etag, lastModified;
  std::optional<std::string> contentRange;

  // What the header lines said of the framing, until DecideFraming weighs it.
  std::optional<std::int64_t> declaredLength;
  std::vector<std::string> codings;  // transfer codings other than identity

  explicit Head(std::string line) : status(ParseStatusLine(line)), statusLine(std::move(line)) {}
  bool IsInterim() const { return status < 200 && status != 101; }
  void TakeHeader(std::string_view header);
  void DecideFraming();
};

// No folded continuation lines, no space before the colon: both let two
// parsers disagree about where a header ends.
void HttpClient::Head::TakeHeader(std::string_view header) {
  const std::size_t colon = header.find(':');
  if (colon == 0 || colon == std::string::npos || HasControl(header) ||
      !std::all_of(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(colon), IsTokenChar))
    throw Error("Invalid HTTP response header.");
  const std::string name = os::LowerAscii(header.substr(0, colon));
  const std::string_view value = Trim(header.substr(colon + 1));
  if (name == "content-length") {
    const std::int64_t n = ParseContentLength(value);
    if (declaredLength && *declaredLength != n) throw Error("Invalid Content-Length.");
    declaredLength = n;
  } else if (name == "transfer-encoding") {
    for (std::size_t at = 0; at <= value.size();) {
      const std::size_t comma = std::min(value.find(',', at), value.size());
      const std::string coding = os::LowerAscii(Trim(value.substr(at, comma - at)));
      if (!coding.empty() && coding != "identity") codings.push_back(coding);
      at = comma + 1;
    }
  } else if (name == "location" && !location) {
    location = std::string(value);
  } else if (name == "etag") {
    etag = std::string(value);
  } else if (name == "last-modified") {
    lastModified = std::string(value);
  } else if (name == "content-range") {
    contentRange = std::string(value);
  }
}

void HttpClient::Head::DecideFraming() {
  // Only chunked is understood; a body in any other coding cannot be framed.
  if (!codings.empty() && (codings.size() != 1 || codings[0] != "chunked"))
    throw Error("Unsupported transfer encoding.");
  if (status == 204 || status == 304) {
    framing = Framing::kNone;
  } else if (!codings.empty()) {
    framing = Framing::kChunked;  // the length, if any, does not count
  } else if (declaredLength) {
    framing = Framing::kLength;
    length = *declaredLength;
  } else {
    framing = Framing::kClose;
  }
}

// Thrown by Fill once Disconnect() has closed the connection: the body ends
// where the buffered bytes end.
class HttpClient::StopReading {};

HttpClient::HttpClient(ClientSettings settings, WorkEvents* events)
    : settings_(settings), events_(events), buffer_(kBufferSize) {}

HttpClient::~HttpClient() = default;

void HttpClient::Disconnect() {
  if (!connection_) return;
  connection_.reset();
  disconnected_ = true;
}

// The time-out of one wait: its own, cut to what is left of the GET's
// deadline. Once that has passed, no further wait starts.
std::uint32_t HttpClient::WaitMs(std::uint32_t perWaitMs) {
  if (!deadline_) return perWaitMs;
  const std::int64_t left = deadline_->RemainingMs();
  if (left == 0) throw Error(kReadTimedOut);
  cutByDeadline_ = perWaitMs == 0 || perWaitMs > left;
  return cutByDeadline_ ? static_cast<std::uint32_t>(left) : perWaitMs;
}

// Each hop asks for its own route, so a redirect to another host or scheme
// goes the way the settings give that address.
std::unique_ptr<Connection> HttpClient::Open(const Url& url) {
  absoluteVia_.reset();
  if (settings_.connector) return settings_.connector->Open(url);
  if (url.https && !settings_.tls) throw Error("IOHandler value is not valid");
  const ProxyRoute route = settings_.proxy ? settings_.proxy->Resolve(url) : ProxyRoute{};
  auto [socket, via] = ConnectFirstWay(route, url);
  if (via && !url.https) {
    absoluteVia_ = std::move(via);
    return PlainConnection(std::move(socket));
  }
  // Through the tunnel, TLS runs with the server itself, checked against its
  // own name: the proxy only carries bytes it cannot read or alter unseen.
  if (via) OpenTunnel(socket, *via, url, WaitMs(settings_.readTimeoutMs));
  if (!url.https) return PlainConnection(std::move(socket));
  return settings_.tls->Handshake(std::move(socket), url.host, url.hostIsAddress, WaitMs(settings_.readTimeoutMs));
}

// A proxy that cannot be reached gives way to the next way of the route; the
// last failure is the hop's.
std::pair<Socket, std::optional<ProxyServer>> HttpClient::ConnectFirstWay(const ProxyRoute& route, const Url& url) {
  if (route.empty()) return {Socket::Connect(url.host, url.port, WaitMs(settings_.connectTimeoutMs)), std::nullopt};
  for (std::size_t i = 0;; ++i) {
    try {
      if (!route[i]) return {Socket::Connect(url.host, url.port, WaitMs(settings_.connectTimeoutMs)), std::nullopt};
      return {ConnectToProxy(*route[i], WaitMs(settings_.connectTimeoutMs)), route[i]};
    } catch (const Error&) {
      if (i + 1 == route.size()) throw;
    }
  }
}

GetResult HttpClient::Get(const std::u16string& address, BodySink& sink) {
  struct Closer {
    HttpClient& client;
    ~Closer() { client.connection_.reset(); }
  } closer{*this};
  disconnected_ = false;
  deadline_.reset();
  cutByDeadline_ = false;
  if (settings_.requestTimeoutMs != 0) deadline_.emplace(settings_.requestTimeoutMs);
  try {
    return Hops(ParseUrl(address), sink);
  } catch (const Error&) {
    // A connect or a write that the deadline cut short fails with its own
    // words; the GET as a whole ran out of time as a stalled read does.
    if (cutByDeadline_ && deadline_->RemainingMs() == 0) throw Error(kReadTimedOut);
    throw;
  }
}

GetResult HttpClient::Hops(Url url, BodySink& sink) {
  GetResult result;
  bool allHttps = url.https;
  int redirects = 0;
  for (;;) {
    connection_ = Open(url);
    begin_ = end_ = 0;
    std::string range;
    if (settings_.range) {
      range = "Range: bytes=" + std::to_string(settings_.range->from) + "-\r\n";
      if (!settings_.range->validator.empty()) range += "If-Range: " + settings_.range->validator + "\r\n";
    }
    const std::string target = absoluteVia_ ? url.AbsoluteForm() : url.target;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + url.HostHeader() +
                                "\r\nAccept: text/html, */*\r\nAccept-Encoding: identity\r\n" + range +
                                "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n";
    connection_->SendAll(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()),
                         WaitMs(settings_.readTimeoutMs));
    const Head head = ReadHead();

    if (settings_.handleRedirects && head.location && IsRedirect(head.status)) {
      if (++redirects >= settings_.redirectMaximum) throw Error("Too many redirects.");
      Url next = ResolveLocation(url, *head.location);
      DiscardSink discard;
      std::int64_t discarded = 0;
      ReadBody(head, discard, discarded);
      if (disconnected_) {
        result.status = head.status;
        result.disconnected = true;
        return result;
      }
      connection_.reset();
      url = std::move(next);
      allHttps = allHttps && url.https;
      continue;
    }

    if (head.status == 407 && absoluteVia_) throw ProxyAuthenticationRequired(*absoluteVia_);
    if (head.status < 200 || head.status > 299) throw HttpStatusError(head.status, os::Utf8ToUtf16(head.statusLine));
    result.status = head.status;
    result.declaredLength = head.length;
    result.allHopsHttps = allHttps;
    result.etag = head.etag;
    result.lastModified = head.lastModified;
    CheckRange(head, result);
    sink.Start(result);
    ReadBody(head, sink, result.received);
    result.disconnected = disconnected_;
    return result;
  }
}

// A 206 answer to our range request continues the kept bytes only when it
// starts exactly where they end and runs to the end of the representation:
// anything else appended to them would make a package that never existed.
void HttpClient::CheckRange(const Head& head, GetResult& result) const {
  if (!settings_.range || head.status != 206) return;
  std::int64_t first = 0, last = 0, complete = -1;
  const bool continues = head.contentRange && ParseContentRange(*head.contentRange, first, last, complete) &&
                         first == settings_.range->from && (complete < 0 || last == complete - 1) &&
                         (head.framing != Head::Framing::kLength || head.length == last - first + 1);
  result.offset = continues ? first : -1;
  result.completeLength = continues ? complete : -1;
}

HttpClient::Head HttpClient::ReadHead() {
  for (int interim = 0;; ++interim) {
    std::string line = ReadLine(kMaxLineLength, "Response line too long.");
    for (int blank = 0; line.empty(); line = ReadLine(kMaxLineLength, "Response line too long."))
      if (++blank > kMaxBlankLinesBeforeStatus) throw Error(kBadResponse);
    Head head(std::move(line));
    for (std::size_t count = 0;;) {
      const std::string header = ReadLine(kMaxLineLength, "Response header too long.");
      if (header.empty()) break;
      if (++count > kMaxHeaderCount) throw Error("Too many response headers.");
      head.TakeHeader(header);
    }
    if (head.IsInterim()) {
      // An interim response (100 Continue and the like): the real one follows.
      if (interim >= kMaxInterimResponses) throw Error(kBadResponse);
      continue;
    }
    head.DecideFraming();
    return head;
  }
}

std::span<const std::uint8_t> HttpClient::Buffered() const { return std::span(buffer_).subspan(begin_, end_ - begin_); }

std::size_t HttpClient::Fill(std::size_t limit) {
  if (disconnected_) throw StopReading();
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t room = std::min(buffer_.size() - end_, limit);
  const std::size_t n = connection_->Receive(std::span(buffer_).subspan(end_, room), WaitMs(settings_.readTimeoutMs));
  end_ += n;
  return n;
}

std::string HttpClient::ReadLine(std::size_t maxLength, const char* tooLong) {
  std::size_t scanned = 0;  // bytes after begin_ known to hold no line feed
  for (;;) {
    const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_ + scanned);
    const auto to = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    const auto lf = std::find(from, to, std::uint8_t{'\n'});
    if (lf != to) {
      std::string line(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), lf);
      begin_ = static_cast<std::size_t>(lf - buffer_.begin()) + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > maxLength) throw Error(tooLong);
      return line;
    }
    scanned = end_ - begin_;
    if (scanned > maxLength + 1) throw Error(tooLong);
    if (Fill(kBufferSize) == 0) throw Error(kClosed);
  }
}

void HttpClient::Pass(std::span<const std::uint8_t> piece, BodySink& sink, std::int64_t& received) {
  if (piece.empty()) return;
  const std::uint64_t cap = settings_.maxBodyBytes;
  if (cap != 0 && static_cast<std::uint64_t>(received) + piece.size() > cap) throw Error(kTooLarge);
  sink.Write(piece);
  received += static_cast<std::int64_t>(piece.size());
  if (events_) events_->Work(*this, received);
}

void HttpClient::ReadBody(const Head& head, BodySink& sink, std::int64_t& received) {
  const bool declared = head.framing == Head::Framing::kLength;
  if (declared && settings_.maxBodyBytes != 0 && static_cast<std::uint64_t>(head.length) > settings_.maxBodyBytes)
    throw Error(kTooLarge);
  if (events_) events_->WorkBegin(*this, declared ? head.length : 0);
  try {
    ReadFramedBody(head, sink, received);
  } catch (const StopReading&) {
    // Disconnected: everything that was buffered has been passed on.
  } catch (...) {
    if (events_) events_->WorkEnd(*this);
    throw;
  }
  if (events_) events_->WorkEnd(*this);
}

void HttpClient::ReadFramedBody(const Head& head, BodySink& sink, std::int64_t& received) {
  // Passes up to `remaining` bytes from the buffer, refilling it first when
  // empty; false when the server closed the connection instead.
  auto passSome = [&](std::uint64_t remaining) {
    if (Buffered().empty() && Fill(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBufferSize))) == 0)
      return std::uint64_t{0};
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(Buffered().size(), remaining));
    const std::span<const std::uint8_t> piece = Buffered().first(take);
    begin_ += take;
    Pass(piece, sink, received);
    return static_cast<std::uint64_t>(take);
  };

  switch (head.framing) {
    case Head::Framing::kNone:
      return;
    case Head::Framing::kLength:
      for (auto remaining = static_cast<std::uint64_t>(head.length); remaining > 0;) {
        const std::uint64_t n = passSome(remaining);
        if (n == 0) throw Error(kClosed);  // shorter than declared: not a complete body
        remaining -= n;
      }
      return;
    case Head::Framing::kClose:
      while (passSome(kBufferSize) != 0) {
      }
      // Only the close tells where this body ends, so a close that anyone on
      // the path could have made (TLS without its close alert) ends nothing.
      if (!connection_->CloseConfirmed()) throw Error(kClosed);
      return;
    case Head::Framing::kChunked:
      for (;;) {
        const std::uint64_t size = ParseChunkSize(ReadLine(kMaxChunkLineLength, "Invalid chunk size."));
        if (size == 0) break;
        for (std::uint64_t remaining = size; remaining > 0;) {
          const std::uint64_t n = passSome(remaining);
          if (n == 0) throw Error(kClosed);
          remaining -= n;
        }
        if (!ReadLine(kMaxChunkLineLength, "Invalid chunk.").empty()) throw Error("Invalid chunk.");
      }
      for (std::size_t trailers = 0; !ReadLine(kMaxLineLength, "Response header too long.").empty();)
        if (++trailers > kMaxHeaderCount) throw Error("Too many response headers.");
      return;
  }
}

std::string ResumeValidator(const GetResult& response) {
  const std::string& etag = response.etag;
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag;
  return response.lastModified;
}

}  // namespace kivrun::net
