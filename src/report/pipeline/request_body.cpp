/*
 * Turns one event into a length-framed, encrypted request and turns a reply frame back into a
 * ResponsePackage. Packing serializes an EventRecord, nests its bytes as the single entry of a
 * RequestPackage, gzips that, pads and AES-CBC-encrypts it with the session key, then wraps the
 * ciphertext with fixed headers in a SocketRequestPackage. Unpacking strips the frame, decrypts,
 * inflates and reads a ResponseEnvelope whose "detail" attribute holds the ResponsePackage. The
 * app key is process-wide state behind a mutex.
 */
#include "report/pipeline/request_body.h"

#include <mutex>

#include "report/packages/request_packages.h"
#include "report/pipeline/aes_cbc.h"
#include "report/pipeline/event_fields.h"
#include "report/pipeline/gzip.h"
#include "report/wire/wire_reader.h"
#include "report/wire/wire_writer.h"

namespace {

// Serializes every access to AppKeySlot(); RequestAppKey returns a copy, so no caller keeps a
// reference into the shared string.
std::mutex app_key_mutex;
std::string& AppKeySlot() {
  static std::string key;
  return key;
}

// The RequestPackage of one event, written at the top level.
bool WriteRequestPackage(const std::string& event_name, const ParamMap& params, const std::string& app_key,
                         std::string& out) {
  EventRecord event;
  event.event_name = event_name;
  event.event_time = GetEventTime(params);
  for (const auto& [key, value] : params) {
    // Values are percent-encoded before storage and keys go in unchanged; any failed append
    // abandons the whole package.
    if (wireMapAppend(event.params, key, PercentEncodeValue(value)) != kWireOk) return false;
  }
  // The event is serialized on its own first, and its bytes become one opaque element of
  // request.events.
  WireStream event_stream;
  if (writeStruct(event_stream, event) != kWireOk) return false;

  RequestPackage request;
  request.protocol = 2;
  request.app_key = app_key;
  request.sdk_version = "1.1.2.3";
  request.platform = "win";
  if (wireListAppend(request.events, event_stream.data(), event_stream.length()) != kWireOk) return false;
  WireStream request_stream;
  if (request.Write(request_stream) != kWireOk) return false;
  out = std::move(request_stream.buffer.data);
  return true;
}

}  // namespace

void SetRequestAppKey(const std::string& app_key) {
  std::lock_guard<std::mutex> lock(app_key_mutex);
  AppKeySlot() = app_key;
}

std::string RequestAppKey() {
  std::lock_guard<std::mutex> lock(app_key_mutex);
  return AppKeySlot();
}

bool PackRequestBody(const std::string& event_name, const ParamMap& params, std::string& body) {
  return PackRequestBody(event_name, params, RequestAppKey(), SessionKey(), body);
}

bool PackRequestBody(const std::string& event_name, const ParamMap& params, const std::string& app_key,
                     const SessionKeyPair& session, std::string& body) {
  if (event_name.empty()) return false;
  std::string plain, compressed, cipher;
  if (!WriteRequestPackage(event_name, params, app_key, plain)) return false;
  if (!GzipCompress(plain, compressed)) return false;
  // PadPkcs7 fills the gzip output out to whole cipher blocks, as CBC needs; on replies the
  // padding is left to GzipDecompress, which ignores bytes after the gzip member.
  if (!AesCbcEncrypt(session.key, PadPkcs7(compressed), cipher)) return false;

  SocketRequestPackage socket;
  static constexpr std::pair<const char*, const char*> kHeaders[] = {
      {"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"},     {"cmd", "request_v2"},
      {"tal_key", nullptr},  {"zem_version", "3.0"},   {"TYPE_COMPRESS", "2"}};
  for (const auto& [key, value] : kHeaders) {
    // The null entry for tal_key takes session.wrapped, the RSA-wrapped session key; every other
    // header carries its fixed text.
    if (wireMapAppend(socket.headers, key, value ? std::string_view(value) : session.wrapped) != kWireOk) return false;
  }
  socket.body = std::move(cipher);
  WireStream payload;
  if (socket.Write(payload) != kWireOk) return false;

  // The 2-byte length counts itself and the trailing CR LF: a 100-byte payload gives a total of
  // 104, written as 0x00 0x68. A total above 65535 cannot fit the field, so it fails before body
  // is touched.
  size_t total = payload.length() + 4;
  if (total > kMaxFrameLength) return false;
  std::string frame;
  frame.reserve(total);
  frame += static_cast<char>(total >> 8);
  frame += static_cast<char>(total & 0xFF);
  frame.append(payload.data(), payload.length());
  frame += "\r\n";
  body = std::move(frame);
  return true;
}

std::optional<ResponsePackage> UnpackResponse(std::string_view reply) { return UnpackResponse(reply, SessionKey()); }

std::optional<ResponsePackage> UnpackResponse(std::string_view reply, const SessionKeyPair& session) {
  // The length field and the last two bytes are dropped unchecked.
  SocketResponsePackage socket;
  if (reply.size() >= 4) {
    WireStream stream;
    // Skips the 2 length bytes at the front and the 2 bytes at the end; a reply under 4 bytes
    // leaves socket.body default, so the decrypt step decides the outcome.
    if (wireStreamAttach(stream, reply.data() + 2, static_cast<int64_t>(reply.size() - 4)) == kWireOk) {
      socket.Read(stream);  // a failed read keeps the fields read so far
    }
  }
  std::string plain, inflated;
  if (!AesCbcDecrypt(session.key, socket.body, plain)) return std::nullopt;
  if (!GzipDecompress(plain, inflated)) return std::nullopt;
  ResponseEnvelope envelope;
  if (ParseResponseEnvelope(inflated.data(), inflated.size(), envelope) != kWireOk) return std::nullopt;
  // The verdict is not the envelope itself but the bytes of its "detail" attribute, read as a
  // second nested struct.
  std::optional<std::string_view> detail = FindDetail(envelope.attributes);
  if (!detail) return std::nullopt;
  WireStream detail_stream;
  if (wireStreamAttach(detail_stream, detail->data(), static_cast<int64_t>(detail->size())) != kWireOk) {
    return std::nullopt;
  }
  ResponsePackage response;
  if (readStruct(detail_stream, response) != kWireOk) return std::nullopt;
  return response;
}
