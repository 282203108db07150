// Readers of the tag/type wire codec. Each reads from the stream's position
// and returns 0, -3 for malformed input (with a text in stream.error) or -5
// for a bad argument. A reader first seeks its tag, skipping fields with
// smaller tags; an absent optional field returns 0 and leaves the target
// unchanged, an absent required one is -3. Every length and count is
// checked against the bytes left before anything is allocated or looped
// over, and nesting is followed at most kWireMaxDepth levels deep.
#pragma once

#include <cstdint>
#include <string>

#include "report/wire/wire_package.h"
#include "report/wire/wire_stream.h"

// The head at the position (not consumed): its type, tag and size (1 or 2).
int peekHead(WireStream& stream, uint8_t& type, uint8_t& tag, uint32_t& size);
// Copies n bytes from position + offset without moving.
int peekBuf(WireStream& stream, void* target, uint32_t n, uint32_t offset);
// Moves to the head with `tag`, passing fields with smaller tags; stops
// (-3) at a larger tag, a struct end or the end of the bytes.
int seekTag(WireStream& stream, int tag);
// Moves over one field body of `type` (its head already passed).
int skipField(WireStream& stream, uint8_t type);
// Moves past the struct end that matches an already passed struct begin.
int skipStruct(WireStream& stream);

// Always optional: types 0 and 12.
int readChar(WireStream& stream, int8_t& target, int tag);
// Types 0 (sign-extended), 1 and 12.
int readShort(WireStream& stream, int16_t& target, int tag, bool required);
// Types 0 and 1 (sign-extended), 2 and 12.
int readInt32(WireStream& stream, int32_t& target, int tag, bool required);
// Always required: types 0, 1 and 2 (sign-extended), 3 and 12.
int readInt64(WireStream& stream, int64_t& target, int tag);
// Types 6 and 7 (a long form over 100 MiB is refused); exactly the bytes.
int readString(WireStream& stream, std::string& target, int tag, bool required);
// Type 8; each key and value appended as its encoded field (head included).
int readMap(WireStream& stream, WireMap& target, int tag, bool required);
// Type 9; each element appended as its encoded field (head included).
int readVector(WireStream& stream, WireList& target, int tag, bool required);
// Always required: type 13 with an inner type-0 head; the raw bytes.
int readByteList(WireStream& stream, std::string& target, int tag);
// Required struct at tag 0: the bytes up to its matching end are decoded by
// the record's own reader from a fresh stream.
int readStruct(WireStream& stream, WirePackage& record);
