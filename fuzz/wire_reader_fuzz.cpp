// Every reader of the tag/type codec over arbitrary bytes: the package
// readers, the container readers and the skips.
#include <cstddef>
#include <cstdint>
#include <string>

#include "report/packages/request_packages.h"
#include "report/packages/response_packages.h"
#include "report/wire/wire_reader.h"

namespace {

// Each block builds its own stream over the whole input, so every reader starts at offset zero
// instead of where an earlier reader stopped.
WireStream Over(const uint8_t* data, size_t size) {
  WireStream s;
  wireStreamAttach(s, data, static_cast<int64_t>(size));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    WireStream s = Over(data, size);
    EventRecord event;
    readStruct(s, event);
  }
  {
    WireStream s = Over(data, size);
    RequestPackage request;
    request.Read(s);
  }
  {
    WireStream s = Over(data, size);
    SocketRequestPackage socket;
    socket.Read(s);
  }
  {
    WireStream s = Over(data, size);
    SocketResponsePackage socket;
    socket.Read(s);
  }
  {
    WireStream s = Over(data, size);
    ResponsePackage response;
    readStruct(s, response);
  }
  {
    // One of each reader at tags chosen by the first byte.
    WireStream s = Over(data, size);
    // tag falls in 0 to 15, so the eight readers below ask for tags tag to tag+7. For example, a
    // first byte of 0x13 gives tag 3 and readers at tags 3 to 10.
    int tag = size > 0 ? data[0] % 16 : 0;
    int8_t c = 0;
    int16_t h = 0;
    int32_t i = 0;
    int64_t l = 0;
    std::string text;
    WireMap map;
    WireList list;
    // The eight readers run in this order on the one stream s.
    readChar(s, c, tag);
    readShort(s, h, tag + 1, false);
    readInt32(s, i, tag + 2, false);
    readString(s, text, tag + 3, false);
    readMap(s, map, tag + 4, false);
    readVector(s, list, tag + 5, false);
    readByteList(s, text, tag + 6);
    readInt64(s, l, tag + 7);
    // Walks what is left one field at a time. peekHead gives the head's type and size, the
    // position moves past the head, and skipField moves past the value by its type. A failure from
    // either call ends the walk.
    while (s.remaining() > 0) {
      uint8_t type = 0, head_tag = 0;
      uint32_t head_size = 0;
      if (peekHead(s, type, head_tag, head_size) != kWireOk) break;
      s.position += head_size;
      if (skipField(s, type) != kWireOk) break;
    }
  }
  return 0;
}
