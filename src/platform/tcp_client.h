// A plain TCP client over IPv4 (in place of Winsock): name resolution with
// a bound on the wait, and a non-blocking socket whose every wait (connect,
// send, receive) is bounded by poll, so that a silent or trickling peer
// cannot hold the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// The first IPv4 address of `host` (a dotted quad or a name, through
// getaddrinfo), in network byte order; nothing when it does not resolve
// within `timeout` (a slow lookup finishes on its own thread, unwaited).
std::optional<uint32_t> ResolveIpv4(const std::string& host, std::chrono::milliseconds timeout);

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Opens a socket with 64 KiB send and receive buffers and connects it to
  // address:port (network byte order address), waiting until `deadline`.
  // False (socket closed) when it cannot be made or does not connect.
  bool Connect(uint32_t address, uint16_t port, SteadyTime deadline);
  // Sends every byte (never raising SIGPIPE); false on an error, a send of
  // nothing, or the deadline.
  bool SendAll(std::string_view bytes, SteadyTime deadline);
  // Closes the sending side.
  bool ShutdownSend();

  enum class ReceiveResult { kClosed, kError, kTimedOut, kTooLong };
  // Appends what arrives to `out` in steps of at most `step` bytes until the
  // peer closes (kClosed). kTimedOut when nothing arrives for
  // `idle_timeout` or `deadline` passes; kTooLong once `out` would pass
  // `max_bytes`; kError with *error set to the errno of a failed receive.
  ReceiveResult ReceiveToEnd(std::string& out, size_t step, std::chrono::milliseconds idle_timeout,
                             SteadyTime deadline, size_t max_bytes, int* error);

  void Close();
  bool is_open() const { return fd_ >= 0; }

 private:
  // Waits for `events` until the earlier of now + limit and deadline;
  // true when ready.
  bool Wait(short events, std::chrono::milliseconds limit, SteadyTime deadline);

  int fd_ = -1;
};

}  // namespace platform
