// The records the service answers with: the reply frame's payload, the
// envelope found inside its decrypted body, the envelope's attribute map
// and the verdict under its "detail" entry. Fields named by their tag are
// the service's own and unused here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/wire/wire_package.h"

// "common.SocketResponsePackage": the payload of a reply frame.
struct SocketResponsePackage : WirePackage {
  int32_t number0 = 0;
  WireMap map1;      // kept encoded
  std::string body;  // tag 2: the encrypted reply body
  std::string text3;

  const char* type_name() const override { return "common.SocketResponsePackage"; }
  int Write(WireStream& stream) const override;
  int Read(WireStream& stream) override;
};

// "common.ResponsePackage": the service's verdict; every field required.
struct ResponsePackage : WirePackage {
  int32_t verdict = 0;  // tag 0: -1 means the service refused the request
  std::string text1;
  int64_t number2 = 0;
  std::string text3;

  const char* type_name() const override { return "common.ResponsePackage"; }
  int Write(WireStream& stream) const override;
  int Read(WireStream& stream) override;
};

// The attribute map: a string key and a byte-list value per entry, decoded,
// in the order received.
using AttributeMap = std::vector<std::pair<std::string, std::string>>;

// The decrypted reply body: a 4-byte big-endian length (kept, unchecked),
// then top-level fields; tag 7 holds the attribute map.
struct ResponseEnvelope {
  uint32_t length = 0;
  int16_t number1 = 2;
  int8_t number2 = 0;
  int32_t number3 = 0;
  int32_t number4 = 0;
  std::string text5;
  std::string text6;
  std::string payload;  // tag 7: the encoded attribute map
  int32_t number8 = 0;
  WireMap map9;
  WireMap map10;
  AttributeMap attributes;
};

// Reads `n` bytes into `envelope`: -3 below 4 bytes; otherwise the codec's
// result of reading tags 1 to 10 and then the attribute map (an optional
// map at tag 0 of the tag-7 bytes).
int ParseResponseEnvelope(const void* bytes, size_t n, ResponseEnvelope& envelope);

// The value of the first entry whose key is exactly "detail".
std::optional<std::string_view> FindDetail(const AttributeMap& attributes);
