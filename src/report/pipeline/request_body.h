// One analytics event to the bytes the uploader sends, and the service's
// reply back to its verdict. Safe on any number of threads at once.
//
// Request frame: 2-byte big-endian length (payload + 4), the payload (a
// SocketRequestPackage: the seven request headers and the gzip'd,
// AES-128-CBC-encrypted RequestPackage that carries one EventRecord),
// then CR LF. A reply frame has the same layout.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "report/packages/response_packages.h"
#include "report/param_map.h"
#include "report/pipeline/session_key.h"

// Longest frame the 16-bit length field can state.
constexpr size_t kMaxFrameLength = 65535;

// The app key every request carries; the SDK sets it from its stored
// configuration (empty until then).
void SetRequestAppKey(const std::string& app_key);
std::string RequestAppKey();

// Sets `body` to the request frame of one event and returns true; false
// (body untouched) for an empty event name, a codec or compression failure,
// or a frame longer than kMaxFrameLength. Uses RequestAppKey() and the
// process's SessionKey(). Parameter values are percent-encoded.
bool PackRequestBody(const std::string& event_name, const ParamMap& params, std::string& body);
// The same with an explicit app key and session key.
bool PackRequestBody(const std::string& event_name, const ParamMap& params, const std::string& app_key,
                     const SessionKeyPair& session, std::string& body);

// The service's verdict in a reply frame, or nothing when the reply cannot
// be read, decrypted (a ciphertext that is not whole blocks), inflated (at
// most kGzipMaxOutput) or parsed, or holds no "detail". Never reads past
// the reply. Uses the process's SessionKey().
std::optional<ResponsePackage> UnpackResponse(std::string_view reply);
// The same with an explicit session key.
std::optional<ResponsePackage> UnpackResponse(std::string_view reply, const SessionKeyPair& session);
