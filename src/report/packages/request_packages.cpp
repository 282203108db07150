/*
 * Encodes and decodes the three request records field by field in tag order. Write and Read use
 * the same tags in the same order. Each step runs only while rc is kWireOk, so the first codec
 * error is returned and later fields are left untouched. In Read, true marks the fields the header
 * notes as required.
 */
#include "report/packages/request_packages.h"

#include "report/wire/wire_reader.h"
#include "report/wire/wire_writer.h"

int EventRecord::Write(WireStream& s) const {
  int rc = writeString(s, text0, 0);
  if (rc == kWireOk) rc = writeString(s, text1, 1);
  if (rc == kWireOk) rc = writeString(s, text2, 2);
  if (rc == kWireOk) rc = writeString(s, event_name, 3);
  if (rc == kWireOk) rc = writeInt32(s, number4, 4);
  if (rc == kWireOk) rc = writeMap(s, params, 5);
  if (rc == kWireOk) rc = writeByteList(s, bytes6, 6);
  if (rc == kWireOk) rc = writeInt64(s, event_time, 7);
  // The bool goes on the wire as the byte 1 or 0.
  if (rc == kWireOk) rc = writeChar(s, flag8 ? 1 : 0, 8);
  if (rc == kWireOk) rc = writeShort(s, short9, 9);
  if (rc == kWireOk) rc = writeString(s, text10, 10);
  return rc;
}

int EventRecord::Read(WireStream& s) {
  int rc = readString(s, text0, 0, false);
  if (rc == kWireOk) rc = readString(s, text1, 1, false);
  if (rc == kWireOk) rc = readString(s, text2, 2, false);
  if (rc == kWireOk) rc = readString(s, event_name, 3, true);
  if (rc == kWireOk) rc = readInt32(s, number4, 4, false);
  if (rc == kWireOk) rc = readMap(s, params, 5, false);
  // Tag 6 is not read: the reader moves over it on its way to tag 7.
  if (rc == kWireOk) rc = readInt64(s, event_time, 7);
  // The temporary is seeded with the current value, so the conversion back also runs after an
  // earlier failure without changing flag8. Any nonzero byte reads as true.
  int8_t flag = flag8 ? 1 : 0;
  if (rc == kWireOk) rc = readChar(s, flag, 8);
  flag8 = flag != 0;
  if (rc == kWireOk) rc = readShort(s, short9, 9, false);
  if (rc == kWireOk) rc = readString(s, text10, 10, false);
  return rc;
}

int RequestPackage::Write(WireStream& s) const {
  int rc = writeInt32(s, protocol, 0);
  if (rc == kWireOk) rc = writeString(s, app_key, 1);
  if (rc == kWireOk) rc = writeString(s, text2, 2);
  if (rc == kWireOk) rc = writeString(s, sdk_version, 3);
  // Each event is written with its own fields inside the list at tag 4.
  if (rc == kWireOk) rc = writeVector(s, events, 4);
  if (rc == kWireOk) rc = writeString(s, text5, 5);
  if (rc == kWireOk) rc = writeMap(s, map6, 6);
  if (rc == kWireOk) rc = writeString(s, text7, 7);
  if (rc == kWireOk) rc = writeString(s, text8, 8);
  if (rc == kWireOk) rc = writeString(s, text9, 9);
  if (rc == kWireOk) rc = writeString(s, platform, 10);
  return rc;
}

int RequestPackage::Read(WireStream& s) {
  // Tags 0 to 4 must be present; tags 5 to 10 are optional.
  int rc = readInt32(s, protocol, 0, true);
  if (rc == kWireOk) rc = readString(s, app_key, 1, true);
  if (rc == kWireOk) rc = readString(s, text2, 2, true);
  if (rc == kWireOk) rc = readString(s, sdk_version, 3, true);
  if (rc == kWireOk) rc = readVector(s, events, 4, true);
  if (rc == kWireOk) rc = readString(s, text5, 5, false);
  if (rc == kWireOk) rc = readMap(s, map6, 6, false);
  if (rc == kWireOk) rc = readString(s, text7, 7, false);
  if (rc == kWireOk) rc = readString(s, text8, 8, false);
  if (rc == kWireOk) rc = readString(s, text9, 9, false);
  if (rc == kWireOk) rc = readString(s, platform, 10, false);
  return rc;
}

int SocketRequestPackage::Write(WireStream& s) const {
  int rc = writeMap(s, headers, 0);
  // The body bytes are written as a byte list, matching readByteList in Read.
  if (rc == kWireOk) rc = writeByteList(s, body, 1);
  return rc;
}

int SocketRequestPackage::Read(WireStream& s) {
  int rc = readMap(s, headers, 0, true);
  if (rc == kWireOk) rc = readByteList(s, body, 1);
  return rc;
}
