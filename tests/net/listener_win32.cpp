#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdexcept>

#include "tests/net/listener.h"

namespace kivrun::net::test {

Listener::Listener(int backlog) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  socket_ = Socket(static_cast<Socket::Native>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname on Windows takes an int length, not socklen_t.
  int length = sizeof address;
  const SOCKET s = static_cast<SOCKET>(socket_.Handle());
  u_long nonBlocking = 1;
  if (!socket_.IsOpen() || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, backlog) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::ioctlsocket(s, static_cast<long>(FIONBIO), &nonBlocking) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
}

std::optional<Socket> Listener::Accept(std::uint32_t timeoutMs) {
  if (!socket_.Wait(Socket::Ready::kRead, Deadline(timeoutMs))) return std::nullopt;
  const SOCKET s = ::accept(static_cast<SOCKET>(socket_.Handle()), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::nullopt;
  Socket accepted(static_cast<Socket::Native>(s));
  u_long nonBlocking = 1;
  ::ioctlsocket(s, static_cast<long>(FIONBIO), &nonBlocking);
  return accepted;
}

void AbortConnection(Socket& socket) {
  const linger abortive{1, 0};
  ::setsockopt(static_cast<SOCKET>(socket.Handle()), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
               sizeof abortive);
  socket.Close();
}

bool RunningUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // GetModuleHandleW only finds an already loaded module, and ntdll.dll is loaded in every
  // process.
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kivrun::net::test
