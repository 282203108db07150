// The decrypted reply body: the envelope, its attribute map, the "detail"
// entry and the verdict read from it.
#include <cstddef>
#include <cstdint>

#include "report/packages/response_packages.h"
#include "report/wire/wire_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResponseEnvelope envelope;
  if (ParseResponseEnvelope(data, size, envelope) != kWireOk) return 0;
  auto detail = FindDetail(envelope.attributes);
  if (!detail) return 0;
  WireStream s;
  if (wireStreamAttach(s, detail->data(), static_cast<int64_t>(detail->size())) != kWireOk) return 0;
  ResponsePackage response;
  readStruct(s, response);
  return 0;
}
