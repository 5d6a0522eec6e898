// The listening side of the loopback tests: 127.0.0.1, a port the system picks.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/net/socket.h"

namespace kivrun::net::test {

class Listener {
 public:
  // backlog is passed to listen() as is; a small one lets a test fill it.
  explicit Listener(int backlog = 16);
  std::uint16_t Port() const { return port_; }
  // A non-blocking connection, or nothing when none arrived within timeoutMs.
  std::optional<Socket> Accept(std::uint32_t timeoutMs);

 private:
  Socket socket_;
  std::uint16_t port_ = 0;
};

// Closes with a reset (RST) instead of an orderly close.
void AbortConnection(Socket& socket);

// True under Wine, whose socket layer differs from Windows in a few
// observable ways the tests must allow for.
bool RunningUnderWine();

}  // namespace kivrun::net::test
