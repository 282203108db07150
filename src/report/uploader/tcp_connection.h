// One TCP connection of the uploader: the socket, whether it is connected,
// and its connect and receive time-outs.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/tcp_client.h"

class TcpConnection {
 public:
  TcpConnection(std::chrono::microseconds connect_timeout, std::chrono::milliseconds receive_timeout)
      : connect_timeout_(connect_timeout), receive_timeout_(receive_timeout) {}

  // Connects to address:port (address in network byte order) within the
  // connect time-out, and never after `deadline`. True when connected.
  bool Connect(uint32_t address, uint16_t port, platform::SteadyTime deadline);
  // Closes the socket when open and clears the connected flag.
  void Close();

  bool connected() const { return connected_; }
  platform::TcpSocket& socket() { return socket_; }
  std::chrono::milliseconds receive_timeout() const { return receive_timeout_; }

 private:
  platform::TcpSocket socket_;
  bool connected_ = false;
  std::chrono::microseconds connect_timeout_;
  std::chrono::milliseconds receive_timeout_;
};
