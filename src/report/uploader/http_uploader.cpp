/*
 * The non-TCP uploader only clears the reply and reports failure.
 */
#include "report/uploader/http_uploader.h"

bool HttpUploader::Upload(const std::string&, int, const std::string&, std::string& reply) {
  reply.clear();
  return false;
}
