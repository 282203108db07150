/*
 * Encodes typed, tagged fields into a WireStream: each writer emits a head through writeHead, then
 * either a big-endian body through AppendBigEndian or raw bytes. The integer writers chain
 * downward, from writeInt64 to writeInt32 to writeShort to writeChar, so a value lands in the
 * narrowest width that holds it, and zero becomes a bare head. Strings, maps, vectors and byte
 * lists reuse those writers for their lengths and counts. Each writer stops at the first code
 * other than kWireOk and returns it.
 */
#include "report/wire/wire_writer.h"

#include <limits>

namespace {

int AppendBigEndian(WireStream& stream, uint64_t value, int bytes) {
  unsigned char out[8];
  // Keeps the low `bytes` bytes, most significant first, so 0x1234 with bytes 2 gives 0x12 0x34;
  // callers pass 1, 2, 4 or 8, which fits in out's eight bytes.
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
  return wireStreamAppendRaw(stream, out, bytes);
}

int HeadThen(WireStream& stream, uint8_t type, int tag, uint64_t value, int bytes) {
  int rc = writeHead(stream, type, tag);
  if (rc != kWireOk) return rc;
  return AppendBigEndian(stream, value, bytes);
}

}  // namespace

int writeHead(WireStream& stream, uint8_t type, int tag) {
  // The type has to fit the head's low four bits, hence the limit of 15.
  if (tag < 0 || tag > 255 || type > 15) return kWireInvalid;
  // The head is recorded on the stream before the append, so it is kept even when the append
  // fails.
  stream.head_type = type;
  stream.head_tag = static_cast<uint8_t>(tag);
  // A high nibble of 15 marks the two-byte form, so 14 is the last inline tag: tag 3 with type 2
  // gives 0x32, and tag 20 with type 1 gives 0xF1 0x14.
  if (tag > 14) {
    unsigned char head[2] = {static_cast<unsigned char>(0xF0 | type), static_cast<unsigned char>(tag)};
    return wireStreamAppendRaw(stream, head, 2);
  }
  unsigned char head = static_cast<unsigned char>((tag << 4) | type);
  return wireStreamAppendRaw(stream, &head, 1);
}

int writeChar(WireStream& stream, int8_t value, int tag) {
  // Zero has no body; the head's type alone carries it.
  if (value == 0) return writeHead(stream, kWireZero, tag);
  return HeadThen(stream, kWireInt8, tag, static_cast<uint8_t>(value), 1);
}

int writeShort(WireStream& stream, int16_t value, int tag) {
  // 200 falls outside the int8 range and goes out under kWireInt16 as 0x00 0xC8, while -5 goes
  // down the chain and ends as the single byte 0xFB.
  if (value >= -128 && value <= 127) return writeChar(stream, static_cast<int8_t>(value), tag);
  return HeadThen(stream, kWireInt16, tag, static_cast<uint16_t>(value), 2);
}

int writeInt32(WireStream& stream, int32_t value, int tag) {
  if (value >= -32768 && value <= 32767) return writeShort(stream, static_cast<int16_t>(value), tag);
  return HeadThen(stream, kWireInt32, tag, static_cast<uint32_t>(value), 4);
}

int writeInt64(WireStream& stream, int64_t value, int tag) {
  if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
    return writeInt32(stream, static_cast<int32_t>(value), tag);
  }
  return HeadThen(stream, kWireInt64, tag, static_cast<uint64_t>(value), 8);
}

int writeLength(WireStream& stream, uint32_t n) {
  // The 256 threshold matches writeString's choice between kWireString1 and kWireString4, so the
  // head tells a reader how wide the length is.
  return AppendBigEndian(stream, n, n < 256 ? 1 : 4);
}

int writeString(WireStream& stream, std::string_view bytes, int tag) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kWireInvalid;
  uint32_t n = static_cast<uint32_t>(bytes.size());
  // A 300-byte string gives the kWireString4 head, then 00 00 01 2C, then the bytes.
  int rc = writeHead(stream, n < 256 ? kWireString1 : kWireString4, tag);
  if (rc == kWireOk) rc = writeLength(stream, n);
  if (rc == kWireOk) rc = wireStreamAppendRaw(stream, bytes.data(), n);
  return rc;
}

int writeMap(WireStream& stream, const WireMap& map, int tag) {
  // The check comes before the head, so a mismatch appends nothing.
  if (map.keys.count() != map.values.count()) return kWireInvalid;
  int rc = writeHead(stream, kWireMap, tag);
  if (rc == kWireOk) rc = writeInt32(stream, map.count(), 0);
  for (int32_t i = 0; rc == kWireOk && i < map.count(); ++i) {
    rc = writeString(stream, map.keys.element(i), 0);
    if (rc == kWireOk) rc = writeString(stream, map.values.element(i), 1);
  }
  return rc;
}

int writeVector(WireStream& stream, const WireList& list, int tag) {
  int rc = writeHead(stream, kWireList, tag);
  if (rc == kWireOk) rc = writeInt32(stream, list.count(), 0);
  // The elements go out as stored and are not re-encoded.
  if (rc == kWireOk) rc = wireStreamAppendRaw(stream, list.data.data(), static_cast<int64_t>(list.data.size()));
  return rc;
}

int writeByteList(WireStream& stream, std::string_view bytes, int tag) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kWireInvalid;
  int rc = writeHead(stream, kWireByteList, tag);
  // The kWireInt8 head at tag 0 names the element type; an empty list's count then goes out as a
  // bare zero head.
  if (rc == kWireOk) rc = writeHead(stream, kWireInt8, 0);
  if (rc == kWireOk) rc = writeInt32(stream, static_cast<int32_t>(bytes.size()), 0);
  if (rc == kWireOk) rc = wireStreamAppendRaw(stream, bytes.data(), static_cast<int64_t>(bytes.size()));
  return rc;
}

int writeStruct(WireStream& stream, const WirePackage& record) {
  WireStream fields;
  // The record is written into a scratch stream first, so a record that fails leaves `stream`
  // untouched.
  int rc = record.Write(fields);
  if (rc != kWireOk) return rc;
  rc = writeHead(stream, kWireStructBegin, 0);
  if (rc == kWireOk) rc = wireStreamAppendRaw(stream, fields.data(), fields.length());
  if (rc == kWireOk) rc = writeHead(stream, kWireStructEnd, 0);
  return rc;
}
