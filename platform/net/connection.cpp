/*
 * Wraps a connected socket as a plain, non-TLS Connection. Receive and SendAll repeat the socket's
 * non-blocking tries, waiting for readiness whenever a try yields nothing, and throw Error when a
 * wait times out.
 */
#include "platform/net/connection.h"

#include "platform/os/error.h"

namespace kivrun::net {
namespace {

class Plain final : public Connection {
 public:
  explicit Plain(Socket socket) : socket_(std::move(socket)) {}

  std::size_t Receive(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) override {
    // One deadline covers every wait in this call, so repeated wake-ups with nothing to read
    // cannot stretch it.
    const Deadline deadline(timeoutMs);
    for (;;) {
      if (const auto n = socket_.TryReceive(buffer)) return *n;
      if (!socket_.Wait(Socket::Ready::kRead, deadline)) throw Error("Read timed out.");
    }
  }

  void SendAll(std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs) override {
    while (!bytes.empty()) {
      // Each wait for room gets a fresh Deadline, so the time-out bounds each wait, not the whole
      // send.
      if (const auto n = socket_.TrySend(bytes)) {
        bytes = bytes.subspan(*n);
      } else if (!socket_.Wait(Socket::Ready::kWrite, Deadline(timeoutMs))) {
        throw Error("Write timed out.");
      }
    }
  }

 private:
  Socket socket_;
};

}  // namespace

std::unique_ptr<Connection> PlainConnection(Socket socket) { return std::make_unique<Plain>(std::move(socket)); }

}  // namespace kivrun::net
