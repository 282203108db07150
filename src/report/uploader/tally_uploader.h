// How one framed analytics request reaches the service.
#pragma once

#include <string>

class TallyUploader {
 public:
  virtual ~TallyUploader() = default;
  // Sends `body` to host:port and collects the whole answer in `reply`
  // (replaced). True when every byte was sent and the service closed the
  // connection in order (the reply may be empty); false otherwise, with
  // whatever bytes arrived before the failure.
  virtual bool Upload(const std::string& host, int port, const std::string& body, std::string& reply) = 0;
};
