// One open connection to a server, plain or through TLS: what the HTTP client
// reads and writes. Destroying it closes it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/net/socket.h"

namespace kivrun::net {

class Connection {
 public:
  virtual ~Connection() = default;
  // Waits at most timeoutMs (0: no limit) for data and returns what is there,
  // up to buffer.size() bytes; 0 when the peer has closed. Throws Error
  // ("Read timed out.", "Socket Error # ...", a TLS failure).
  virtual std::size_t Receive(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) = 0;
  // After Receive returned 0: whether the close is known to be the peer's own
  // end of the data. TLS knows it from the close alert; a bare TCP close, which
  // anyone on the path can forge, leaves it false. Plain TCP cannot tell and
  // answers true.
  virtual bool CloseConfirmed() const { return true; }
  // Sends every byte, each wait for room bounded by timeoutMs.
  virtual void SendAll(std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs) = 0;
};

std::unique_ptr<Connection> PlainConnection(Socket socket);

}  // namespace kivrun::net
