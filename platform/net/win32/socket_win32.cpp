// Winsock for the Windows build. Waits use select(), not WSAPoll: before
// Windows 10 2004 WSAPoll never reports a non-blocking connect that failed, so
// a refused connection would sit out the whole connect time-out.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

#include "platform/net/socket.h"
#include "platform/os/error.h"
#include "platform/os/os.h"
#include "platform/os/win32/handle.h"

namespace kivrun::net {
namespace {

// If WSAStartup fails, the exception leaves the once_flag unset, so the next connect tries the
// startup again.
void StartWinsock() {
  // Once per process and never undone: sockets may outlive any one client.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) Socket::ThrowError(rc);
  });
}

SOCKET Sock(Socket::Native handle) { return static_cast<SOCKET>(handle); }

struct AddrInfoFree {
  void operator()(ADDRINFOW* list) const noexcept { ::FreeAddrInfoW(list); }
};

// recv and send take an int length. A larger span is clamped to INT_MAX, and the caller then sees
// a shorter count.
int Clamp(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

}  // namespace

void Socket::Close() noexcept {
  if (handle_ != kInvalid) ::closesocket(Sock(Release()));
}

int Socket::LastErrorCode() noexcept { return ::WSAGetLastError(); }

// The message holds the decimal code, a CRLF and the system's text for that code.
void Socket::ThrowError(int code) {
  throw Error(u"Socket Error # " + os::AsciiToUtf16(std::to_string(code)) + u"\r\n" +
              os::SystemMessage(static_cast<std::uint32_t>(code)));
}

// Tries each resolved address in order under one deadline. The deadline starts before name
// resolution but does not bound it. The first address that connects is returned, still in
// non-blocking mode.
Socket Socket::Connect(const std::string& host, std::uint16_t port, std::uint32_t timeoutMs) {
  StartWinsock();
  const Deadline deadline(timeoutMs);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* found = nullptr;
  const std::u16string name = os::Utf8ToUtf16(host);
  const std::u16string service = os::AsciiToUtf16(std::to_string(port));
  // GetAddrInfoW returns its error code directly instead of through WSAGetLastError.
  const int rc = ::GetAddrInfoW(os::win32::W(name), os::win32::W(service), &hints, &found);
  if (rc != 0) ThrowError(rc);
  const std::unique_ptr<ADDRINFOW, AddrInfoFree> list(found);

  // This error is thrown if the list holds no address at all.
  int lastError = WSAECONNREFUSED;
  for (const ADDRINFOW* a = list.get(); a; a = a->ai_next) {
    Socket s(static_cast<Native>(::socket(a->ai_family, a->ai_socktype, a->ai_protocol)));
    if (!s.IsOpen()) {
      lastError = ::WSAGetLastError();
      continue;
    }
    // The updater starts other programs while it runs; none of them may
    // inherit the connection.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s.handle_), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    // Non-blocking mode makes connect return WSAEWOULDBLOCK so that select can bound the wait. It
    // also lets TryReceive and TrySend report would-block as nullopt.
    if (::ioctlsocket(Sock(s.handle_), static_cast<long>(FIONBIO), &nonBlocking) != 0) {
      lastError = ::WSAGetLastError();
      continue;
    }
    if (::connect(Sock(s.handle_), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      const int error = ::WSAGetLastError();
      if (error != WSAEWOULDBLOCK) {
        lastError = error;
        continue;
      }
      // A failed connect shows in the exception set, a successful one in the write set.
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(Sock(s.handle_), &writable);
      FD_SET(Sock(s.handle_), &failed);
      timeval tv{};
      const std::int64_t left = deadline.RemainingMs();
      tv.tv_sec = static_cast<long>(left / 1000);
      // 2500 ms left gives tv_sec 2 and tv_usec 500000. An unlimited deadline passes a null
      // timeval, so select blocks.
      tv.tv_usec = static_cast<long>((left % 1000) * 1000);
      if (!deadline.Unlimited() && left == 0) throw Error("Connect timed out.");
      const int n = ::select(0, nullptr, &writable, &failed, deadline.Unlimited() ? nullptr : &tv);
      // A time-out ends the whole connect; the remaining addresses are not tried.
      if (n == 0) throw Error("Connect timed out.");
      if (n < 0) ThrowError(::WSAGetLastError());
      if (FD_ISSET(Sock(s.handle_), &failed)) {
        int soError = 0;
        int length = sizeof soError;
        if (::getsockopt(Sock(s.handle_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) != 0)
          soError = ::WSAGetLastError();
        // SO_ERROR gives the reason for the failure; WSAECONNREFUSED stands in when it reads 0.
        lastError = soError != 0 ? soError : WSAECONNREFUSED;
        continue;
      }
    }
    return s;
  }
  // After every address has failed, the error from the last one is thrown.
  ThrowError(lastError);
}

// Returns false only after the deadline has passed. When select times out, the loop reads the
// remaining time again and then returns false on the next pass.
bool Socket::Wait(Ready what, const Deadline& deadline) {
  for (;;) {
    const std::int64_t left = deadline.RemainingMs();
    if (!deadline.Unlimited() && left == 0) return false;
    fd_set set, failed;
    FD_ZERO(&set);
    FD_ZERO(&failed);
    FD_SET(Sock(handle_), &set);
    FD_SET(Sock(handle_), &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(left / 1000);
    tv.tv_usec = static_cast<long>((left % 1000) * 1000);
    const int n = ::select(0, what == Ready::kRead ? &set : nullptr, what == Ready::kWrite ? &set : nullptr, &failed,
                           deadline.Unlimited() ? nullptr : &tv);
    if (n > 0) return true;  // an error shows in the next call on the socket
    if (n < 0) ThrowError(::WSAGetLastError());
  }
}

std::optional<std::size_t> Socket::TryReceive(std::span<std::uint8_t> buffer) {
  const int n = ::recv(Sock(handle_), reinterpret_cast<char*>(buffer.data()), Clamp(buffer.size()), 0);
  // A count of 0 from recv means the peer closed the connection.
  if (n >= 0) return static_cast<std::size_t>(n);
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return std::nullopt;
  ThrowError(error);
}

std::optional<std::size_t> Socket::TrySend(std::span<const std::uint8_t> bytes) {
  // The count may be lower than bytes.size(); the caller sends the rest.
  const int n = ::send(Sock(handle_), reinterpret_cast<const char*>(bytes.data()), Clamp(bytes.size()), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return std::nullopt;
  ThrowError(error);
}

}  // namespace kivrun::net
