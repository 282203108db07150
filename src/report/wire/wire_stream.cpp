/*
 * Implements the codec's buffer, list, map and stream helpers on std::string storage. Allocation
 * exceptions become kWireInvalid, and every block stays below the int32 maximum so sizes and
 * offsets fit int32_t and uint32_t. Error texts are formatted into the stream's fixed 32-byte
 * array.
 */
#include "report/wire/wire_stream.h"

#include <cstdarg>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>

namespace {

constexpr int64_t kMaxBlock = std::numeric_limits<int32_t>::max();

}  // namespace

int wireBufferReserve(WireBuffer& buffer, int64_t n) {
  // Sizes of 2^31-1 and above are refused, so every buffer length stays within int32 range.
  if (n < 0 || n >= kMaxBlock) return kWireInvalid;
  try {
    buffer.data.reserve(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return kWireInvalid;
  } catch (const std::length_error&) {
    return kWireInvalid;
  }
  return kWireOk;
}

int wireBufferAssign(WireBuffer& buffer, const void* bytes, int64_t n) {
  if (n < 0 || n >= kMaxBlock || (bytes == nullptr && n > 0)) return kWireInvalid;
  try {
    buffer.data.assign(static_cast<const char*>(bytes), static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return kWireInvalid;
  }
  return kWireOk;
}

int wireListAppend(WireList& list, const void* bytes, int64_t n) {
  if (n < 0 || (bytes == nullptr && n > 0)) return kWireInvalid;
  // The limit covers the whole block, because each element's end offset is stored as an int32_t.
  if (static_cast<int64_t>(list.data.size()) + n >= kMaxBlock) return kWireInvalid;
  try {
    // Reserving the offset slot first means push_back cannot throw once the data has grown. If
    // append throws, the data is cut back to the last recorded end offset.
    list.offsets.reserve(list.offsets.size() + 1);
    list.data.append(static_cast<const char*>(bytes), static_cast<size_t>(n));
    list.offsets.push_back(static_cast<int32_t>(list.data.size()));
  } catch (const std::bad_alloc&) {
    list.data.resize(static_cast<size_t>(list.offsets.back()));
    return kWireInvalid;
  }
  return kWireOk;
}

int wireMapAppend(WireMap& map, std::string_view key, std::string_view value) {
  int rc = wireListAppend(map.keys, key.data(), static_cast<int64_t>(key.size()));
  if (rc != kWireOk) return rc;
  rc = wireListAppend(map.values, value.data(), static_cast<int64_t>(value.size()));
  if (rc != kWireOk) {
    // Removes the key just added, so keys and values keep equal counts.
    map.keys.offsets.pop_back();
    map.keys.data.resize(static_cast<size_t>(map.keys.offsets.back()));
  }
  return rc;
}

int wireStreamAttach(WireStream& stream, const void* bytes, int64_t n) {
  int rc = wireBufferAssign(stream.buffer, bytes, n);
  // The position resets only when the copy succeeded.
  if (rc == kWireOk) stream.position = 0;
  return rc;
}

int wireStreamAppendRaw(WireStream& stream, const void* bytes, int64_t n) {
  if (n < 0 || (bytes == nullptr && n > 0)) return kWireInvalid;
  if (static_cast<int64_t>(stream.buffer.data.size()) + n >= kMaxBlock) return kWireInvalid;
  try {
    stream.buffer.data.append(static_cast<const char*>(bytes), static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return kWireInvalid;
  }
  return kWireOk;
}

void wireStreamSetError(WireStream& stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf cuts longer texts to 31 characters and always ends them with a NUL.
  std::vsnprintf(stream.error, sizeof(stream.error), format, args);
  va_end(args);
}
