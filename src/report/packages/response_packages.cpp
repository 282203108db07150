/*
 * Encodes and decodes the reply records, and parses a decrypted reply body into a
 * ResponseEnvelope. ParseResponseEnvelope skips the 4-byte length and reads tags 1 to 10. It then
 * points the same stream at the tag-7 bytes and reads the attribute map from them. FindDetail
 * looks up the "detail" entry among the decoded attributes. As in the request records, each read
 * stops at the first error, so a failure can leave the envelope partly filled.
 */
#include "report/packages/response_packages.h"

#include "report/wire/wire_reader.h"
#include "report/wire/wire_writer.h"

int SocketResponsePackage::Write(WireStream& s) const {
  int rc = writeInt32(s, number0, 0);
  if (rc == kWireOk) rc = writeMap(s, map1, 1);
  if (rc == kWireOk) rc = writeByteList(s, body, 2);
  if (rc == kWireOk) rc = writeString(s, text3, 3);
  return rc;
}

int SocketResponsePackage::Read(WireStream& s) {
  int rc = readInt32(s, number0, 0, true);
  if (rc == kWireOk) rc = readMap(s, map1, 1, true);
  if (rc == kWireOk) rc = readByteList(s, body, 2);
  if (rc == kWireOk) rc = readString(s, text3, 3, false);
  return rc;
}

int ResponsePackage::Write(WireStream& s) const {
  int rc = writeInt32(s, verdict, 0);
  if (rc == kWireOk) rc = writeString(s, text1, 1);
  if (rc == kWireOk) rc = writeInt64(s, number2, 2);
  if (rc == kWireOk) rc = writeString(s, text3, 3);
  return rc;
}

int ResponsePackage::Read(WireStream& s) {
  int rc = readInt32(s, verdict, 0, true);
  if (rc == kWireOk) rc = readString(s, text1, 1, true);
  if (rc == kWireOk) rc = readInt64(s, number2, 2);
  if (rc == kWireOk) rc = readString(s, text3, 3, true);
  return rc;
}

namespace {

// The attribute map: an optional map at tag 0 whose entries are a string
// key at tag 0 and a byte-list value at tag 1, both decoded.
int ReadAttributeMap(WireStream& s, AttributeMap& attributes) {
  // A missing tag 0 is not an error: `attributes` stays empty and the result is kWireOk.
  if (seekTag(s, 0) != kWireOk) return kWireOk;  // absent: stays empty
  uint8_t type = 0, tag = 0;
  uint32_t size = 0;
  peekHead(s, type, tag, size);
  // The stream position moves by the size peekHead reports, before the type is checked.
  s.position += size;
  if (type != kWireMap) {
    wireStreamSetError(s, "read 'map' type mismatch, tag: %d, get type: %d.", 0, type);
    return kWireMalformed;
  }
  int32_t count = 0;
  int rc = readInt32(s, count, 0, true);
  if (rc != kWireOk) return rc;
  // Each entry takes at least two heads and a byte-list body.
  if (count < 0 || static_cast<uint64_t>(count) * 2 > s.remaining()) {
    wireStreamSetError(s, "invalid map, tag: %d, size: %d", 0, count);
    return kWireMalformed;
  }
  for (int32_t i = 0; i < count; ++i) {
    std::string key, value;
    rc = readString(s, key, 0, true);
    if (rc == kWireOk) rc = readByteList(s, value, 1);
    if (rc != kWireOk) return rc;
    // Entries keep their received order and duplicate keys are kept; FindDetail returns the first.
    attributes.emplace_back(std::move(key), std::move(value));
  }
  return kWireOk;
}

}  // namespace

int ParseResponseEnvelope(const void* bytes, size_t n, ResponseEnvelope& e) {
  // Fewer than 4 bytes fail before anything in `e` is written.
  if (n < 4) return kWireMalformed;
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  WireStream s;
  int rc = wireStreamAttach(s, b + 4, static_cast<int64_t>(n - 4));
  if (rc == kWireOk) rc = readShort(s, e.number1, 1, true);
  if (rc == kWireOk) rc = readChar(s, e.number2, 2);
  if (rc == kWireOk) rc = readInt32(s, e.number3, 3, false);
  if (rc == kWireOk) rc = readInt32(s, e.number4, 4, true);
  if (rc == kWireOk) rc = readString(s, e.text5, 5, true);
  if (rc == kWireOk) rc = readString(s, e.text6, 6, true);
  if (rc == kWireOk) rc = readByteList(s, e.payload, 7);
  if (rc == kWireOk) rc = readInt32(s, e.number8, 8, false);
  if (rc == kWireOk) rc = readMap(s, e.map9, 9, false);
  if (rc == kWireOk) rc = readMap(s, e.map10, 10, false);
  // The stream now reads from e.payload, so the payload must not change until the attribute map
  // has been read.
  if (rc == kWireOk) rc = wireStreamAttach(s, e.payload.data(), static_cast<int64_t>(e.payload.size()));
  if (rc == kWireOk) rc = ReadAttributeMap(s, e.attributes);
  // Decoded big-endian only after every read succeeds. For example, 00 00 01 02 gives 258.
  if (rc == kWireOk) e.length = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return rc;
}

// The view points into `attributes` and is valid only while that entry lives unchanged.
std::optional<std::string_view> FindDetail(const AttributeMap& attributes) {
  for (const auto& [key, value] : attributes) {
    if (key == "detail") return std::string_view(value);
  }
  return std::nullopt;
}
