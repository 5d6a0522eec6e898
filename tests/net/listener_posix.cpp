#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/net/listener.h"

namespace kivrun::net::test {

Listener::Listener(int backlog) {
  socket_ = Socket(static_cast<Socket::Native>(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const int fd = static_cast<int>(socket_.Handle());
  if (!socket_.IsOpen() || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
}

std::optional<Socket> Listener::Accept(std::uint32_t timeoutMs) {
  // Waiting first means accept is only tried once a connection is pending; a failed accept still
  // gives nullopt.
  if (!socket_.Wait(Socket::Ready::kRead, Deadline(timeoutMs))) return std::nullopt;
  const int fd = ::accept4(static_cast<int>(socket_.Handle()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return Socket(static_cast<Socket::Native>(fd));
}

void AbortConnection(Socket& socket) {
  // Linger on with a zero timeout makes close drop unsent data and send RST.
  const linger abortive{1, 0};
  ::setsockopt(static_cast<int>(socket.Handle()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  socket.Close();
}

bool RunningUnderWine() { return false; }

}  // namespace kivrun::net::test
