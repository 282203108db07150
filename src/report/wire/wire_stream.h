// The tag/type wire codec's runtime records: a growable byte buffer, the
// list and map containers and the stream every writer and reader works on.
// Nothing here is shared between threads; every object belongs to the
// thread that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Result codes of every codec operation.
constexpr int kWireOk = 0;
constexpr int kWireMalformed = -3;  // malformed input; the stream holds a text
constexpr int kWireInvalid = -5;    // invalid argument or allocation failure
constexpr int kWireAbsent = -6;     // optional field absent (internal to readers)

// Type codes: the low four bits of a field head.
enum WireType : uint8_t {
  kWireInt8 = 0,
  kWireInt16 = 1,
  kWireInt32 = 2,
  kWireInt64 = 3,
  kWireFloat = 4,
  kWireDouble = 5,
  kWireString1 = 6,
  kWireString4 = 7,
  kWireMap = 8,
  kWireList = 9,
  kWireStructBegin = 10,
  kWireStructEnd = 11,
  kWireZero = 12,
  kWireByteList = 13,
};

// Longest long-form string a reader accepts (100 MiB).
constexpr uint32_t kWireMaxStringLength = 104857600;
// Deepest nesting of structs, maps and lists a reader follows.
constexpr int kWireMaxDepth = 32;

// A growable byte string; std::string keeps the NUL after the last byte.
struct WireBuffer {
  std::string data;
  uint32_t length() const { return static_cast<uint32_t>(data.size()); }
};

// Makes room for n bytes (plus the NUL). -5 when n is negative or memory
// runs out.
int wireBufferReserve(WireBuffer& buffer, int64_t n);
// The buffer holds exactly those n bytes. -5 for a missing source (with
// n > 0) or a negative n.
int wireBufferAssign(WireBuffer& buffer, const void* bytes, int64_t n);

// An ordered list of byte strings in one block: element i is
// data[offsets[i], offsets[i + 1]).
struct WireList {
  explicit WireList(std::string type = "string") : type_name(std::move(type)) {}
  std::string type_name;  // informational only ("string", "list<char>", ...)
  std::vector<int32_t> offsets{0};
  std::string data;

  int32_t count() const { return static_cast<int32_t>(offsets.size() - 1); }
  std::string_view element(int32_t i) const {
    return std::string_view(data).substr(offsets[i], offsets[i + 1] - offsets[i]);
  }
};

// Adds one element. -5 on a missing source, a negative size, a block that
// would pass 2 GiB, or no memory.
int wireListAppend(WireList& list, const void* bytes, int64_t n);

// Keys (type "string") and values of equal count, in insertion order; keys
// are neither sorted nor checked for duplicates.
struct WireMap {
  explicit WireMap(std::string value_type = "string") : keys("string"), values(std::move(value_type)) {}
  WireList keys;
  WireList values;
  int32_t count() const { return keys.count(); }
};

// Appends one entry (-5 as wireListAppend; on failure the map is unchanged).
int wireMapAppend(WireMap& map, std::string_view key, std::string_view value);

// What every writer writes into and every reader reads from.
struct WireStream {
  WireBuffer buffer;
  uint32_t position = 0;
  char error[32] = {0};  // last malformed-input text, cut to 31 characters
  uint8_t head_type = 0;  // the head being written or the last head read
  uint8_t head_tag = 0;
  int depth = 0;  // nesting of the struct this stream holds (readers)

  const char* data() const { return buffer.data.data(); }
  uint32_t length() const { return buffer.length(); }
  uint32_t remaining() const { return position < length() ? length() - position : 0; }
};

// The stream holds exactly those bytes; position 0. -5 as wireBufferAssign.
int wireStreamAttach(WireStream& stream, const void* bytes, int64_t n);
// Adds bytes at the end without a head. -5 on a bad argument or no memory.
int wireStreamAppendRaw(WireStream& stream, const void* bytes, int64_t n);
// Records a malformed-input text (printf format), cut to 31 characters.
void wireStreamSetError(WireStream& stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
