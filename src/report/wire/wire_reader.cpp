/*
 * Decodes the tag/type wire format. Each field is a head byte plus a body whose size depends on
 * the type: the type sits in the low four bits, the tag in the high four, and tag 15 means the
 * real tag follows in a second byte. Public readers seek their tag with seekTag, which passes
 * smaller-tagged fields through the recursive SkipFieldAt, SkipFields and SkipStructAt. They then
 * check the head type and consume the body. Nesting depth travels through that recursion and is
 * checked against kWireMaxDepth, and every count or length is compared with the bytes left before
 * it is used. readStruct finds a struct's matching end, copies the body into a fresh stream one
 * level deeper and hands it to the record's own Read.
 */
#include "report/wire/wire_reader.h"

#include <cstring>
#include <initializer_list>
#include <new>

namespace {

// Folds n bytes with the most significant first, so bytes 01 02 give 0x0102 = 258. With n at most
// 8 the result fits in 64 bits.
uint64_t BigEndian(const unsigned char* bytes, int n) {
  uint64_t value = 0;
  for (int i = 0; i < n; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Moves the position over n body bytes that must all be there.
int Advance(WireStream& stream, uint64_t n) {
  // The check comes before moving, so the position never passes the end. Taking n as 64-bit means
  // a body length near 2^32 cannot wrap.
  if (n > stream.remaining()) {
    wireStreamSetError(stream, "buffer overflow when skip, over %u.", stream.length());
    return kWireMalformed;
  }
  stream.position += static_cast<uint32_t>(n);
  return kWireOk;
}

// Reads an n-byte big-endian body at the position and moves past it.
int TakeBigEndian(WireStream& stream, int n, uint64_t& value) {
  unsigned char bytes[8];
  // peekBuf fails without moving when fewer than n bytes remain, so the position only advances
  // after a complete read.
  int rc = peekBuf(stream, bytes, static_cast<uint32_t>(n), 0);
  if (rc != kWireOk) return rc;
  stream.position += static_cast<uint32_t>(n);
  value = BigEndian(bytes, n);
  return kWireOk;
}

int TooDeep(WireStream& stream) {
  wireStreamSetError(stream, "nesting too deep, over %d.", kWireMaxDepth);
  return kWireMalformed;
}

int SkipFieldAt(WireStream& stream, uint8_t type, int depth);

// Passes `count` whole fields (head and body).
int SkipFields(WireStream& stream, uint64_t count, int depth) {
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t type = 0, tag = 0;
    uint32_t size = 0;
    int rc = peekHead(stream, type, tag, size);
    if (rc != kWireOk) return rc;
    // The head is passed here so that SkipFieldAt starts at the body, as it expects.
    stream.position += size;
    rc = SkipFieldAt(stream, type, depth);
    if (rc != kWireOk) return rc;
  }
  return kWireOk;
}

// Passes the rest of a struct whose begin head is passed; `end_head` gets
// the offset of its matching end head.
int SkipStructAt(WireStream& stream, int depth, uint32_t* end_head) {
  // level counts the struct begins still open, starting with the one already passed. Nested begins
  // raise it and ends lower it, so the loop stops at the end head that balances the first begin.
  int level = 1;
  for (;;) {
    uint8_t type = 0, tag = 0;
    uint32_t size = 0;
    // The offset before the head is passed, kept so the caller can learn where the matching end
    // head starts.
    uint32_t at = stream.position;
    int rc = peekHead(stream, type, tag, size);
    if (rc != kWireOk) return rc;
    stream.position += size;
    if (type == kWireStructBegin) {
      // Allowed depth is the caller's nesting plus the open levels. With depth 30, a second open
      // begin gives 32, which is allowed; a third gives 33, which fails.
      if (depth + ++level > kWireMaxDepth) return TooDeep(stream);
    } else if (type == kWireStructEnd) {
      if (--level == 0) {
        if (end_head) *end_head = at;
        return kWireOk;
      }
    } else {
      // Other fields inside are skipped at the current nesting, so lists and maps within the
      // struct still count toward the depth limit.
      rc = SkipFieldAt(stream, type, depth + level);
      if (rc != kWireOk) return rc;
    }
  }
}

// ReadCount's answer for a count that cannot be right.
constexpr int kBadCount = 1;

// The element count of a map or list: an int32 at tag 0 that must be
// non-negative and must not promise more than the bytes left (each element
// takes at least `min_size` bytes). kBadCount leaves the text to the caller.
int ReadCount(WireStream& stream, int32_t& count, uint64_t min_size) {
  int rc = readInt32(stream, count, 0, true);
  if (rc != kWireOk) return rc;
  // The product is taken in 64 bits so it cannot overflow. For example, a list count of 1000 with
  // 10 bytes left is refused, since each element needs at least one head byte.
  if (count < 0 || static_cast<uint64_t>(count) * min_size > stream.remaining()) return kBadCount;
  return kWireOk;
}

int SkipFieldAt(WireStream& stream, uint8_t type, int depth) {
  // This check comes first, so every recursive path into nested containers stops once the limit is
  // passed.
  if (depth > kWireMaxDepth) return TooDeep(stream);
  switch (type) {
    case kWireInt8: return Advance(stream, 1);
    case kWireInt16: return Advance(stream, 2);
    case kWireInt32:
    case kWireFloat: return Advance(stream, 4);
    case kWireInt64:
    case kWireDouble: return Advance(stream, 8);
    case kWireString1:
    case kWireString4: {
      uint64_t n = 0;
      // The short form carries a one-byte length and the long form a four-byte one, both
      // big-endian, followed by that many body bytes.
      int rc = TakeBigEndian(stream, type == kWireString1 ? 1 : 4, n);
      if (rc == kWireOk) rc = Advance(stream, n);
      return rc;
    }
    case kWireMap:
    case kWireList: {
      int32_t count = 0;
      // A map entry is a key field plus a value field, so it is skipped as two fields and needs at
      // least two bytes.
      uint64_t per_entry = type == kWireMap ? 2 : 1;
      int rc = ReadCount(stream, count, per_entry);
      // ReadCount's own failures already carry a text, so only kBadCount needs one written here.
      // Its value 1 differs from every codec result code.
      if (rc == kBadCount) {
        wireStreamSetError(stream, "invalid size, type: %d, size: %d", type, count);
        return kWireMalformed;
      }
      if (rc != kWireOk) return rc;
      return SkipFields(stream, static_cast<uint64_t>(count) * per_entry, depth + 1);
    }
    // The depth is passed unchanged, because SkipStructAt adds its own levels.
    case kWireStructBegin: return SkipStructAt(stream, depth, nullptr);
    // The end head is balanced only by SkipStructAt and has no body here. The zero type carries
    // its value in the head alone.
    case kWireStructEnd:
    case kWireZero: return kWireOk;
    case kWireByteList: {
      uint8_t inner_type = 0, inner_tag = 0;
      uint32_t size = 0;
      int rc = peekHead(stream, inner_type, inner_tag, size);
      if (rc != kWireOk) return rc;
      // A byte list must wrap an inner int8 head. The count follows as an int32 at tag 0, then
      // exactly that many raw bytes.
      if (inner_type != kWireInt8) {
        wireStreamSetError(stream, "skipField with invalid type, type value: %d, %d.", kWireByteList, inner_type);
        return kWireMalformed;
      }
      stream.position += size;
      int32_t count = 0;
      rc = readInt32(stream, count, 0, true);
      if (rc != kWireOk) return rc;
      if (count < 0) {
        wireStreamSetError(stream, "invalid size, type: %d, size: %d", type, count);
        return kWireMalformed;
      }
      return Advance(stream, static_cast<uint64_t>(count));
    }
    default:
      wireStreamSetError(stream, "skipField with invalid type, type value:%d.", type);
      return kWireMalformed;
  }
}

// The seek every reader starts with: on success the head is in the
// stream's scratch and the position is past it.
int SeekField(WireStream& stream, int tag, bool required) {
  // Any seek failure, including running out of bytes, counts as absence for an optional field.
  if (seekTag(stream, tag) != kWireOk) {
    if (!required) return kWireAbsent;
    wireStreamSetError(stream, "require field not exist, tag: %d", tag);
    return kWireMalformed;
  }
  uint8_t type = 0, found = 0;
  uint32_t size = 0;
  // The result is not checked, because seekTag has just read this same head successfully.
  peekHead(stream, type, found, size);
  // The head is kept in the stream so type checks and Mismatch texts can still see it after it has
  // been passed.
  stream.head_type = type;
  stream.head_tag = found;
  stream.position += size;
  return kWireOk;
}

int Mismatch(WireStream& stream, const char* what, int tag) {
  wireStreamSetError(stream, "read '%s' type mismatch, tag: %d, get type: %d.", what, tag, stream.head_type);
  return kWireMalformed;
}

// Reads an integer field of any type in `accepted` (bit per type code),
// sign-extending the narrower bodies.
int ReadInteger(WireStream& stream, int64_t& value, int tag, bool required, unsigned accepted, const char* what) {
  // Tags above 255 cannot be encoded, because the long head form holds the tag in one byte.
  if (tag < 0 || tag > 255) return kWireInvalid;
  int rc = SeekField(stream, tag, required);
  if (rc == kWireAbsent) return kWireAbsent;
  if (rc != kWireOk) return rc;
  uint8_t type = stream.head_type;
  // A type code has four bits, and the mask holds one bit per accepted code. For example,
  // Types({0, 12}) is 0x1001.
  if (type > 15 || !(accepted & (1u << type))) return Mismatch(stream, what, tag);
  uint64_t raw = 0;
  switch (type) {
    case kWireZero: value = 0; return kWireOk;
    // Narrow bodies are cast through the signed type of their width so negative values
    // sign-extend. A byte 0xFF becomes -1.
    case kWireInt8: rc = TakeBigEndian(stream, 1, raw); value = static_cast<int8_t>(raw); break;
    case kWireInt16: rc = TakeBigEndian(stream, 2, raw); value = static_cast<int16_t>(raw); break;
    case kWireInt32: rc = TakeBigEndian(stream, 4, raw); value = static_cast<int32_t>(raw); break;
    // Only kWireInt64 can reach this branch, because every reader's mask rules out the other codes
    // that are not handled above.
    default: rc = TakeBigEndian(stream, 8, raw); value = static_cast<int64_t>(raw); break;
  }
  return rc;
}

constexpr unsigned Types(std::initializer_list<int> types) {
  unsigned bits = 0;
  for (int t : types) bits |= 1u << t;
  return bits;
}

// Turns the internal absent code into 0, so an absent optional field leaves the target untouched
// and reports success.
int Finish(int rc) { return rc == kWireAbsent ? kWireOk : rc; }

// Appends the next whole field, head included, to `list`.
int TakeEncodedField(WireStream& stream, WireList& list, int depth) {
  uint32_t start = stream.position;
  // Skipping one whole field both validates it and finds where it ends, so the list receives
  // exactly its encoded bytes.
  int rc = SkipFields(stream, 1, depth);
  if (rc != kWireOk) return rc;
  return wireListAppend(list, stream.data() + start, stream.position - start);
}

// Copies the next n bytes into `target` and moves past them; nothing is
// allocated unless they are all there.
int TakeBytes(WireStream& stream, uint64_t n, std::string& target) {
  // Checked before assigning, so a length that promises more bytes than remain never causes a
  // large allocation.
  if (n > stream.remaining()) {
    wireStreamSetError(stream, "buffer overflow when peekBuf, over %u.", stream.length());
    return kWireMalformed;
  }
  try {
    target.assign(stream.data() + stream.position, static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return kWireInvalid;
  }
  stream.position += static_cast<uint32_t>(n);
  return kWireOk;
}

// Seeks a map or list field at `tag`, checks its type and reads its
// element count (kWireAbsent when an optional one is absent).
int OpenContainer(WireStream& stream, int tag, bool required, uint8_t type, int32_t& count) {
  if (tag < 0 || tag > 255) return kWireInvalid;
  int rc = SeekField(stream, tag, required);
  if (rc != kWireOk) return rc;
  bool map = type == kWireMap;
  if (stream.head_type != type) return Mismatch(stream, map ? "map" : "vector", tag);
  rc = ReadCount(stream, count, map ? 2 : 1);
  if (rc == kBadCount) {
    if (map) {
      wireStreamSetError(stream, "invalid map, tag: %d, size: %d", tag, count);
    } else {
      wireStreamSetError(stream, "invalid size, tag: %d, type: %d, size: %d", tag, kWireList, count);
    }
    return kWireMalformed;
  }
  if (rc != kWireOk) return rc;
  // The elements will be read one level deeper, so the limit is checked before any of them is
  // taken.
  if (stream.depth + 1 > kWireMaxDepth) return TooDeep(stream);
  return kWireOk;
}

}  // namespace

int peekHead(WireStream& stream, uint8_t& type, uint8_t& tag, uint32_t& size) {
  if (stream.remaining() < 1) {
    wireStreamSetError(stream, "buffer overflow when peekHead, over %u.", stream.length());
    return kWireMalformed;
  }
  unsigned char first = static_cast<unsigned char>(stream.data()[stream.position]);
  type = first & 0x0F;
  tag = first >> 4;
  size = 1;
  // A high nibble of 15 marks the long form: the tag is the next byte, and the head takes two
  // bytes.
  if (tag == 15) {
    if (stream.remaining() < 2) {
      wireStreamSetError(stream, "buffer overflow when peekHead, over %u.", stream.length());
      return kWireMalformed;
    }
    tag = static_cast<unsigned char>(stream.data()[stream.position + 1]);
    size = 2;
  }
  return kWireOk;
}

int peekBuf(WireStream& stream, void* target, uint32_t n, uint32_t offset) {
  if (target == nullptr && n > 0) return kWireInvalid;
  // The sum is taken in 64 bits, so a large offset plus n cannot wrap past the check.
  if (static_cast<uint64_t>(offset) + n > stream.remaining()) {
    wireStreamSetError(stream, "buffer overflow when peekBuf, over %u.", stream.length());
    return kWireMalformed;
  }
  if (n > 0) std::memcpy(target, stream.data() + stream.position + offset, n);
  return kWireOk;
}

int seekTag(WireStream& stream, int tag) {
  for (;;) {
    uint8_t type = 0, found = 0;
    uint32_t size = 0;
    int rc = peekHead(stream, type, found, size);
    if (rc != kWireOk) return rc;
    if (found == tag) return kWireOk;
    // The search relies on ascending tag order within a struct. A larger tag or the struct's end
    // means the wanted tag is not there, and the position stays on that head.
    if (found > tag || type == kWireStructEnd) {
      wireStreamSetError(stream, "tag %d not found", found);
      return kWireMalformed;
    }
    stream.position += size;
    rc = SkipFieldAt(stream, type, stream.depth);
    if (rc != kWireOk) return rc;
  }
}

// Skips at the stream's own depth, so nested bodies count toward the limit from that level.
int skipField(WireStream& stream, uint8_t type) { return SkipFieldAt(stream, type, stream.depth); }

int skipStruct(WireStream& stream) { return SkipStructAt(stream, stream.depth, nullptr); }

int readChar(WireStream& stream, int8_t& target, int tag) {
  int64_t value = 0;
  int rc = ReadInteger(stream, value, tag, false, Types({kWireInt8, kWireZero}), "Char");
  if (rc == kWireOk) target = static_cast<int8_t>(value);
  return Finish(rc);
}

int readShort(WireStream& stream, int16_t& target, int tag, bool required) {
  int64_t value = 0;
  int rc = ReadInteger(stream, value, tag, required, Types({kWireInt8, kWireInt16, kWireZero}), "Short");
  if (rc == kWireOk) target = static_cast<int16_t>(value);
  return Finish(rc);
}

int readInt32(WireStream& stream, int32_t& target, int tag, bool required) {
  int64_t value = 0;
  int rc = ReadInteger(stream, value, tag, required, Types({kWireInt8, kWireInt16, kWireInt32, kWireZero}), "Int32");
  if (rc == kWireOk) target = static_cast<int32_t>(value);
  return Finish(rc);
}

int readInt64(WireStream& stream, int64_t& target, int tag) {
  int64_t value = 0;
  int rc = ReadInteger(stream, value, tag, true,
                       Types({kWireInt8, kWireInt16, kWireInt32, kWireInt64, kWireZero}), "Int64");
  if (rc == kWireOk) target = value;
  return Finish(rc);
}

int readString(WireStream& stream, std::string& target, int tag, bool required) {
  if (tag < 0 || tag > 255) return kWireInvalid;
  int rc = SeekField(stream, tag, required);
  if (rc != kWireOk) return Finish(rc);
  uint8_t type = stream.head_type;
  if (type != kWireString1 && type != kWireString4) return Mismatch(stream, "string", tag);
  uint64_t n = 0;
  rc = TakeBigEndian(stream, type == kWireString1 ? 1 : 4, n);
  if (rc != kWireOk) return rc;
  // The limit applies to both forms, but a one-byte length is at most 255, so only the long form
  // can exceed it.
  if (n > kWireMaxStringLength) {
    wireStreamSetError(stream, "invalid string size, tag: %d, size: %d", tag, static_cast<int32_t>(n));
    return kWireMalformed;
  }
  return TakeBytes(stream, n, target);
}

int readMap(WireStream& stream, WireMap& target, int tag, bool required) {
  int32_t count = 0;
  int rc = OpenContainer(stream, tag, required, kWireMap, count);
  if (rc != kWireOk) return Finish(rc);
  for (int32_t i = 0; i < count; ++i) {
    // Keys and values go to separate lists at matching indexes. Each one is stored as its whole
    // encoded field.
    rc = TakeEncodedField(stream, target.keys, stream.depth + 1);
    if (rc == kWireOk) rc = TakeEncodedField(stream, target.values, stream.depth + 1);
    if (rc != kWireOk) return rc;
  }
  return kWireOk;
}

int readVector(WireStream& stream, WireList& target, int tag, bool required) {
  int32_t count = 0;
  int rc = OpenContainer(stream, tag, required, kWireList, count);
  if (rc != kWireOk) return Finish(rc);
  for (int32_t i = 0; i < count; ++i) {
    rc = TakeEncodedField(stream, target, stream.depth + 1);
    if (rc != kWireOk) return rc;
  }
  return kWireOk;
}

int readByteList(WireStream& stream, std::string& target, int tag) {
  if (tag < 0 || tag > 255) return kWireInvalid;
  int rc = SeekField(stream, tag, true);
  if (rc != kWireOk) return rc;
  if (stream.head_type != kWireByteList) {
    wireStreamSetError(stream, "type mismatch, tag: %d, type: %d", tag, stream.head_type);
    return kWireMalformed;
  }
  uint8_t inner_type = 0, inner_tag = 0;
  uint32_t size = 0;
  rc = peekHead(stream, inner_type, inner_tag, size);
  if (rc != kWireOk) return rc;
  if (inner_type != kWireInt8) {
    wireStreamSetError(stream, "type mismatch, tag: %d, type: %d, %d", tag, kWireByteList, inner_type);
    return kWireMalformed;
  }
  stream.position += size;
  int32_t count = 0;
  // The element count is an int32 with tag 0, directly after the inner head.
  rc = readInt32(stream, count, 0, true);
  if (rc != kWireOk) return rc;
  if (count < 0) {
    wireStreamSetError(stream, "invalid size, tag: %d, type: %d, %d, size: %d", tag, kWireByteList, inner_type, count);
    return kWireMalformed;
  }
  return TakeBytes(stream, static_cast<uint64_t>(count), target);
}

int readStruct(WireStream& stream, WirePackage& record) {
  // Only tag 0 is searched, and the struct is required.
  int rc = SeekField(stream, 0, true);
  if (rc != kWireOk) return rc;
  if (stream.head_type != kWireStructBegin) return Mismatch(stream, "struct", 0);
  if (stream.depth + 1 > kWireMaxDepth) return TooDeep(stream);
  // start is the first byte after the begin head, and end_head is where the matching end head
  // starts. The range between them is the struct's body alone, and the outer stream ends past the
  // end head.
  uint32_t start = stream.position;
  uint32_t end_head = 0;
  rc = SkipStructAt(stream, stream.depth, &end_head);
  if (rc != kWireOk) return rc;
  // The copy lets the record's reader treat the body as a whole stream, so running out of bytes
  // there means the struct has ended.
  WireStream fields;
  fields.depth = stream.depth + 1;
  rc = wireStreamAttach(fields, stream.data() + start, end_head - start);
  if (rc != kWireOk) return rc;
  rc = record.Read(fields);
  // Only malformed results carry a text, so only those are copied back for the caller's stream to
  // report.
  if (rc == kWireMalformed) std::memcpy(stream.error, fields.error, sizeof(stream.error));
  return rc;
}
