// A whole reply as the uploader receives it: frame, SocketResponsePackage,
// decryption, gunzip, envelope and verdict. The first 16 bytes of the input
// are the session key, so a corpus can carry replies that decrypt.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "report/pipeline/request_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  SessionKeyPair session;
  session.key.assign(reinterpret_cast<const char*>(data), 16);
  // An exact copy, so reading past the reply is caught.
  std::string reply(reinterpret_cast<const char*>(data) + 16, size - 16);
  UnpackResponse(reply, session);
  return 0;
}
