// The uploader of any transport type other than TCP: it never sends.
#pragma once

#include "report/uploader/tally_uploader.h"

class HttpUploader : public TallyUploader {
 public:
  // Always false, without any network activity.
  bool Upload(const std::string& host, int port, const std::string& body, std::string& reply) override;
};
