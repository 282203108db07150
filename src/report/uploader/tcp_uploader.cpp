/*
 * Sends one frame over a fresh TCP connection and reads until the service closes it. The connect
 * time-out depends on whether the SDK still runs, and the deadline bounds every step after
 * resolving.
 */
#include "report/uploader/tcp_uploader.h"

#include <cstdio>

#include "platform/tcp_client.h"
#include "report/uploader/tcp_connection.h"

namespace {

constexpr size_t kReceiveStep = 512;

}  // namespace

bool TcpUploader::Upload(const std::string& host, int port, const std::string& body, std::string& reply) {
  reply.clear();
  bool running = !options_.running || options_.running();
  auto connect_timeout = running ? options_.policy.connect_timeout : options_.policy.stopping_connect_timeout;
  auto receive_timeout = options_.policy.receive_timeout;
  // The deadline is fixed before any check. With the defaults this is 3000 + 2×3000 = 9000 ms, or
  // 500 + 6000 = 6500 ms once the SDK is stopping.
  auto deadline = std::chrono::steady_clock::now() + connect_timeout + 2 * receive_timeout;
  if (body.empty() || port <= 0 || port > 65535) return false;

  // Resolving is given only the connect time-out and does not count against the deadline.
  std::optional<uint32_t> address =
      options_.resolve ? options_.resolve(host, connect_timeout) : platform::ResolveIpv4(host, connect_timeout);
  if (!address) return false;

  TcpConnection connection(connect_timeout, receive_timeout);
  if (!connection.Connect(*address, static_cast<uint16_t>(port), deadline)) return false;
  platform::TcpSocket& socket = connection.socket();
  // Closing the sending side tells the service the frame is complete, so it can answer and then
  // close.
  bool ok = socket.SendAll(body, deadline) && socket.ShutdownSend();
  if (ok) {
    int error = 0;
    auto result = socket.ReceiveToEnd(reply, kReceiveStep, receive_timeout, deadline, kMaxReplyLength, &error);
    // Only an orderly close by the service counts as success. Any other result fails, and reply
    // keeps whatever bytes arrived before it.
    ok = result == platform::TcpSocket::ReceiveResult::kClosed;
    if (result == platform::TcpSocket::ReceiveResult::kError || result == platform::TcpSocket::ReceiveResult::kTimedOut) {
      std::printf("recv failed with error: %d\n", error);
      std::fflush(stdout);
    }
  }
  // Reached on success and on failure once connected, so the socket never outlives the call.
  connection.Close();
  return ok;
}
