// The service's side of a reply, made with the codec's writers, for tests
// that need replies the local analytics service would never send.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "report/packages/response_packages.h"
#include "report/pipeline/aes_cbc.h"
#include "report/pipeline/gzip.h"
#include "report/wire/wire_writer.h"

namespace reply_builder {

// A "detail" value: the ResponsePackage as a struct at tag 0, without its
// tag 3 when `complete` is false.
inline std::string Detail(int32_t verdict, bool complete = true) {
  struct Partial : WirePackage {
    int32_t verdict = 0;
    const char* type_name() const override { return "common.ResponsePackage"; }
    int Write(WireStream& s) const override {
      int rc = writeInt32(s, verdict, 0);
      if (rc == kWireOk) rc = writeString(s, "ok", 1);
      if (rc == kWireOk) rc = writeInt64(s, 1700000000000, 2);
      return rc;
    }
    int Read(WireStream&) override { return kWireInvalid; }
  };
  WireStream s;
  if (complete) {
    ResponsePackage r;
    r.verdict = verdict;
    r.text1 = "ok";
    r.number2 = 1700000000000;
    writeStruct(s, r);
  } else {
    Partial p;
    p.verdict = verdict;
    writeStruct(s, p);
  }
  return s.buffer.data;
}

// An envelope (length field first) whose attribute map holds `attributes`.
inline std::string Envelope(const AttributeMap& attributes) {
  WireStream map;
  writeHead(map, kWireMap, 0);
  writeInt32(map, static_cast<int32_t>(attributes.size()), 0);
  for (const auto& [key, value] : attributes) {
    writeString(map, key, 0);
    writeByteList(map, value, 1);
  }
  WireStream body;
  writeShort(body, 3, 1);
  writeChar(body, 0, 2);
  writeInt32(body, 0, 3);
  writeInt32(body, 7, 4);
  writeString(body, "", 5);
  writeString(body, "", 6);
  writeByteList(body, map.buffer.data, 7);
  writeInt32(body, 0, 8);
  writeMap(body, WireMap(), 9);
  writeMap(body, WireMap(), 10);
  uint32_t n = body.length() + 4;
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  return out + body.buffer.data;
}

// A reply frame carrying `cipher` as its encrypted body.
inline std::string FrameWithCipher(const std::string& cipher) {
  SocketResponsePackage socket;
  socket.body = cipher;
  WireStream payload;
  socket.Write(payload);
  size_t n = payload.length() + 4;
  return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + payload.buffer.data + "\r\n";
}

// The whole reply: the envelope gzip'd, padded, encrypted under `key`.
inline std::string Frame(const std::string& key, const std::string& envelope) {
  std::string compressed, cipher;
  GzipCompress(envelope, compressed);
  AesCbcEncrypt(key, PadPkcs7(compressed), cipher);
  return FrameWithCipher(cipher);
}

}  // namespace reply_builder
