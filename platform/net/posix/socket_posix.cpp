// BSD sockets for the host build. getaddrinfo reports its own EAI_* codes
// rather than errno; they are passed on as the error number with their text.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>

#include "platform/net/socket.h"
#include "platform/os/error.h"
#include "platform/os/os.h"

namespace kivrun::net {
namespace {

void IgnoreBrokenPipes() {
  // OpenSSL writes to the socket with write(), which raises SIGPIPE when the
  // peer has gone; the error code is what the client reports instead.
  static std::once_flag once;
  // Ignoring SIGPIPE applies to the whole process and every thread; call_once sets it on the first
  // Connect only, so later calls cost nothing.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

int Fd(Socket::Native handle) { return static_cast<int>(handle); }

struct AddrInfoFree {
  void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};

}  // namespace

void Socket::Close() noexcept {
  if (handle_ != kInvalid) ::close(Fd(Release()));
}

int Socket::LastErrorCode() noexcept { return errno; }

void Socket::ThrowError(int code) {
  throw Error(u"Socket Error # " + os::AsciiToUtf16(std::to_string(code)) + u"\r\n" +
              os::SystemMessage(static_cast<std::uint32_t>(code)));
}

Socket Socket::Connect(const std::string& host, std::uint16_t port, std::uint32_t timeoutMs) {
  IgnoreBrokenPipes();
  // This one budget covers the connect waits of every address in turn; getaddrinfo itself is not
  // bounded by it.
  const Deadline deadline(timeoutMs);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The service is the decimal port text, so no services database lookup is made.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, reported like any socket error.
    if (rc == EAI_SYSTEM) ThrowError(errno);
    throw Error(u"Socket Error # " + os::AsciiToUtf16(std::to_string(rc)) + u"\r\n" +
                os::Utf8ToUtf16(::gai_strerror(rc)));
  }
  const std::unique_ptr<addrinfo, AddrInfoFree> list(found);

  // Reported only when the resolved list has no address to try; otherwise the last address's
  // failure replaces it.
  int lastError = ECONNREFUSED;
  for (const addrinfo* a = list.get(); a; a = a->ai_next) {
    // Non-blocking lets the connect be bounded by the deadline, and it stays so afterwards:
    // TryReceive and TrySend return nothing instead of blocking.
    Socket s(static_cast<Native>(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol)));
    if (!s.IsOpen()) {
      lastError = errno;
      continue;
    }
    if (::connect(Fd(s.handle_), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastError = errno;
        continue;
      }
      // A time-out ends the whole Connect; the remaining addresses are not tried.
      if (!s.Wait(Ready::kWrite, deadline)) throw Error("Connect timed out.");
      int error = 0;
      socklen_t length = sizeof error;
      // Once the socket is writable, SO_ERROR holds the outcome of the pending connect: 0 for
      // success, else the error that moves on to the next address.
      if (::getsockopt(Fd(s.handle_), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        lastError = error;
        continue;
      }
    }
    return s;
  }
  ThrowError(lastError);
}

bool Socket::Wait(Ready what, const Deadline& deadline) {
  pollfd p{};
  p.fd = Fd(handle_);
  p.events = what == Ready::kRead ? POLLIN : POLLOUT;
  for (;;) {
    // Recomputed on every pass, so an EINTR retry waits only for what is left rather than
    // restarting the full time.
    const std::int64_t left = deadline.Unlimited() ? -1 : deadline.RemainingMs();
    if (left == 0) return false;
    // The cap keeps the time within int; with 5000 ms left, poll waits up to 5000, and on expiry
    // the loop sees 0 left and returns false.
    const int n = ::poll(&p, 1, left < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(left, 1 << 30)));
    if (n > 0) return true;  // POLLERR and POLLHUP count: the next call reports them
    if (n < 0 && errno != EINTR) ThrowError(errno);
  }
}

std::optional<std::size_t> Socket::TryReceive(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::recv(Fd(handle_), buffer.data(), buffer.size(), 0);
    // 0 means the peer closed its side; nothing-to-read-yet comes back as an empty optional, after
    // which the caller waits.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    ThrowError(errno);
  }
}

std::optional<std::size_t> Socket::TrySend(std::span<const std::uint8_t> bytes) {
  for (;;) {
    // MSG_NOSIGNAL keeps this send from raising SIGPIPE even without the process-wide ignore.
    const ssize_t n = ::send(Fd(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    ThrowError(errno);
  }
}

}  // namespace kivrun::net
