/*
 * Opens and closes the uploader's one socket, and records whether the last connect succeeded.
 */
#include "report/uploader/tcp_connection.h"

#include <algorithm>

bool TcpConnection::Connect(uint32_t address, uint16_t port, platform::SteadyTime deadline) {
  Close();
  // The connect gives up at whichever comes first: now plus the connect time-out, or the caller's
  // deadline.
  auto until = std::min(deadline, std::chrono::steady_clock::now() +
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(connect_timeout_));
  connected_ = socket_.Connect(address, port, until);
  return connected_;
}

void TcpConnection::Close() {
  socket_.Close();
  connected_ = false;
}
