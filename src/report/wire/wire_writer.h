// Writers of the tag/type wire codec. Each appends one field (head and
// body) to a stream and returns 0, or -5 for a tag outside 0..255, a bad
// argument or no memory (bytes already appended stay). Integers take the
// narrowest form that holds the value; 0 is the lone zero head; numbers are
// big-endian.
#pragma once

#include <cstdint>
#include <string_view>

#include "report/wire/wire_package.h"
#include "report/wire/wire_stream.h"

// One byte (tag << 4 | type) for tags 0..14, else 0xF0 | type and the tag.
int writeHead(WireStream& stream, uint8_t type, int tag);
// 0 as a zero head, else type 0 and one byte.
int writeChar(WireStream& stream, int8_t value, int tag);
int writeShort(WireStream& stream, int16_t value, int tag);
int writeInt32(WireStream& stream, int32_t value, int tag);
int writeInt64(WireStream& stream, int64_t value, int tag);
// Type 6 with one length byte below 256 bytes, else type 7 and 4 bytes.
int writeString(WireStream& stream, std::string_view bytes, int tag);
// A bare length: one byte below 256, else 4 bytes big-endian.
int writeLength(WireStream& stream, uint32_t n);
// Type 8, the count at tag 0, then each key at tag 0 and value at tag 1 as
// strings, in insertion order.
int writeMap(WireStream& stream, const WireMap& map, int tag);
// Type 9, the count at tag 0, then each element's bytes as they are (each
// already an encoded field with tag 0).
int writeVector(WireStream& stream, const WireList& list, int tag);
// Type 13, the inner head 0x00, the count at tag 0, then the raw bytes.
int writeByteList(WireStream& stream, std::string_view bytes, int tag);
// Struct begin at tag 0, the record's own fields, struct end (0x0B).
int writeStruct(WireStream& stream, const WirePackage& record);
