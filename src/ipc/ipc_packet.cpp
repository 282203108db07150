/*
 * Builds outgoing packets stamped with this process's elevation, time, a new GUID and its pid. It
 * converts packets to and from JSON, writing only engaged optional fields and, on reading,
 * requiring the number fields to be true integers. Wire text is compact JSON plus a NUL; reading
 * cuts at the first NUL and parses within depth and size bounds.
 */
#include "ipc/ipc_packet.h"

#include <chrono>
#include <type_traits>

#include <fmt/format.h>

#include "foundation/bounded_json.h"
#include "foundation/platform_helpers.h"
#include "ipc/ipc_context.h"
#include "platform/ipc_channel.h"

namespace ipc {

IpcPacket::IpcPacket(ClientType from_type, ClientType to_type, int32_t id, nlohmann::json payload,
                     bool handle_self)
    : from(from_type),
      to(to_type),
      msg_id(id),
      data(std::move(payload)),
      uac(ProcessElevated()),
      handle_self_ipc(handle_self),
      send_time_us(NowMicros()),
      unique_id(::NewGuidString()),
      from_process_id(platform::ipc_channel::CurrentProcessId()),
      to_process_id(0) {}

IpcPacket::IpcPacket(ClientType to_type, int32_t id, nlohmann::json payload, bool handle_self)
    : IpcPacket(IpcContext::Instance().own_type(), to_type, id, std::move(payload), handle_self) {}

void to_json(nlohmann::json& j, const IpcPacket& p) {
  j = nlohmann::json{{"from", p.from}, {"to", p.to}, {"msg_id", p.msg_id}, {"data", p.data}};
  if (p.uac) j["uac"] = *p.uac;
  if (p.handle_self_ipc) j["handle_self_ipc"] = *p.handle_self_ipc;
  if (p.send_time_us) j["send_time_us"] = *p.send_time_us;
  if (p.unique_id) j["unique_id"] = *p.unique_id;
  if (p.from_process_id) j["from_process_id"] = *p.from_process_id;
  if (p.to_process_id) j["to_process_id"] = *p.to_process_id;
  if (p.response_channel) j["response_channel"] = *p.response_channel;
}

namespace {

// The library converts between number kinds silently (a float out of an
// integer's range is undefined); a packet field must really be an integer.
void RequireInteger(const nlohmann::json& value, const char* key) {
  if (!value.is_number_integer()) {
    // Raised as the library's type_error, so callers catch it like any other wrong-type error from
    // from_json.
    throw nlohmann::json::type_error::create(302, fmt::format("\"{}\" is not an integer", key), &value);
  }
}

template <typename T>
void ReadOptional(const nlohmann::json& j, const char* key, std::optional<T>& field) {
  auto it = j.find(key);
  if (it == j.end()) return;
  // bool is left out because a JSON boolean is not a number. Example: "uac": true is read as bool,
  // while "send_time_us": 1.5 throws.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) RequireInteger(*it, key);
  field = it->template get<T>();
}

int32_t ReadInt(const nlohmann::json& j, const char* key) {
  const nlohmann::json& value = j.at(key);
  RequireInteger(value, key);
  return value.get<int32_t>();
}

}  // namespace

void from_json(const nlohmann::json& j, IpcPacket& p) {
  p.from = ReadInt(j, "from");
  p.to = ReadInt(j, "to");
  p.msg_id = ReadInt(j, "msg_id");
  p.data = j.at("data");
  ReadOptional(j, "uac", p.uac);
  ReadOptional(j, "handle_self_ipc", p.handle_self_ipc);
  ReadOptional(j, "send_time_us", p.send_time_us);
  ReadOptional(j, "unique_id", p.unique_id);
  ReadOptional(j, "from_process_id", p.from_process_id);
  ReadOptional(j, "to_process_id", p.to_process_id);
  ReadOptional(j, "response_channel", p.response_channel);
}

std::string DumpCompact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ShortForLog(std::string_view text) {
  if (text.size() <= kLoggedPeerBytes) return std::string(text);
  size_t cut = kLoggedPeerBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} more bytes)", text.substr(0, cut), text.size() - cut);
}

std::string ToWire(const nlohmann::json& value) {
  std::string text = DumpCompact(value);
  text.push_back('\0');
  return text;
}

nlohmann::json ParseWire(std::string_view bytes) {
  size_t end = bytes.find('\0');
  // Anything after the first NUL is ignored, matching the terminator ToWire appends.
  if (end != std::string_view::npos) bytes = bytes.substr(0, end);
  return ParseBoundedJson(bytes, kMaxJsonDepth, kMaxPacketBytes);
}

bool ProcessElevated() {
  // A function-local static, evaluated on the first call; C++11 makes that initialisation
  // thread-safe.
  static const bool elevated = IsProcessElevated();
  return elevated;
}

uint64_t NowMicros() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

}  // namespace ipc
