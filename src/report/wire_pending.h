// TEMPORARY: stand-ins for the wire layer's names until it is merged; this
// file goes away then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "report/tally_types.h"

class TallyUploader {
 public:
  virtual ~TallyUploader() = default;
  virtual bool Upload(const std::string& host, int port, const std::string& body, std::string& reply) = 0;
};

class TcpUploader : public TallyUploader {
 public:
  bool Upload(const std::string&, int, const std::string&, std::string&) override { return false; }
};

class HttpUploader : public TallyUploader {
 public:
  bool Upload(const std::string&, int, const std::string&, std::string&) override { return false; }
};

bool PackRequestBody(const std::string& event_code, const ParamMap& params, std::string& body);

// The verdict (tag 0 of the response package) of a reply, or nothing when
// the reply does not unpack.
std::optional<int32_t> UnpackVerdict(const std::string& reply);
