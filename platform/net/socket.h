// A TCP socket of the HTTP client: one owner, always non-blocking, so every
// wait is bounded by a deadline of the caller's choosing. The system calls
// live in win32/socket_win32.cpp (Winsock) and posix/socket_posix.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kivrun::net {

// A point in time after which a wait gives up; a zero time-out never passes.
class Deadline {
 public:
  explicit Deadline(std::uint32_t timeoutMs)
      : unlimited_(timeoutMs == 0), end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}

  bool Unlimited() const noexcept { return unlimited_; }
  // Milliseconds left, rounded up so that a wait never ends early; 0 once passed.
  std::int64_t RemainingMs() const {
    const auto left = end_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return std::chrono::ceil<std::chrono::milliseconds>(left).count();
  }

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point end_;
};

class Socket {
 public:
  // SOCKET on Windows, a file descriptor elsewhere.
  using Native = std::uintptr_t;
  static constexpr Native kInvalid = ~Native{0};

  Socket() noexcept = default;
  explicit Socket(Native handle) noexcept : handle_(handle) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : handle_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.Release();
    }
    return *this;
  }
  ~Socket() { Close(); }

  // Resolves host (a name or an address literal) and connects to the first of
  // its addresses that accepts, all within timeoutMs (0: no limit). Throws
  // Error "Connect timed out." or the socket error of the last address tried.
  static Socket Connect(const std::string& host, std::uint16_t port, std::uint32_t timeoutMs);

  bool IsOpen() const noexcept { return handle_ != kInvalid; }
  Native Handle() const noexcept { return handle_; }
  Native Release() noexcept {
    const Native h = handle_;
    handle_ = kInvalid;
    return h;
  }
  void Close() noexcept;

  enum class Ready { kRead, kWrite };
  // Waits until the socket can be read (data, close or error) or written.
  // False when the deadline passed first.
  bool Wait(Ready what, const Deadline& deadline);

  // Bytes moved, or nothing when the call would block. Receive returns 0 when
  // the peer closed its side. Throws Error on any other failure.
  std::optional<std::size_t> TryReceive(std::span<std::uint8_t> buffer);
  std::optional<std::size_t> TrySend(std::span<const std::uint8_t> bytes);

  // The calling thread's last socket error (WSAGetLastError or errno).
  static int LastErrorCode() noexcept;
  // "Socket Error # <code>\r\n<the system's description>".
  [[noreturn]] static void ThrowError(int code);

 private:
  Native handle_ = kInvalid;
};

}  // namespace kivrun::net
