// The packet that participants exchange: sender, addressee, message id and a
// JSON payload, with optional routing and timing fields. On a channel a
// packet travels as its compact JSON text followed by one NUL byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/client_type.h"

namespace ipc {

// Message id that marks a query.
constexpr int32_t kQueryMsgId = 9999;

// Longest packet text read; the packets of the system are a few hundred
// bytes. A longer message is refused unread.
constexpr size_t kMaxPacketBytes = 64 * 1024;

struct IpcPacket {
  int32_t from = 0;
  int32_t to = 0;
  int32_t msg_id = 0;
  nlohmann::json data;
  std::optional<bool> uac;
  std::optional<bool> handle_self_ipc;
  std::optional<uint64_t> send_time_us;
  std::optional<std::string> unique_id;
  std::optional<uint64_t> from_process_id;
  std::optional<uint64_t> to_process_id;  // 0: any process of the type
  std::optional<std::string> response_channel;
  // The sending process as the kernel reported it for the connection the
  // packet came on; set by the receiver, never read from or written to the
  // wire.
  std::optional<uint64_t> peer_pid;

  // An empty packet, for reading one.
  IpcPacket() = default;
  // A new outgoing packet: uac = this process runs elevated, send_time_us =
  // now, unique_id = a new GUID, from_process_id = this process,
  // to_process_id = 0, no response channel.
  IpcPacket(ClientType from, ClientType to, int32_t msg_id, nlohmann::json data, bool handle_self_ipc);
  // The same, sent by the own client type of the IPC context.
  IpcPacket(ClientType to, int32_t msg_id, nlohmann::json data, bool handle_self_ipc);
};

using IpcPacketPtr = std::shared_ptr<IpcPacket>;

// JSON form: "from", "to", "msg_id", "data", then each engaged optional
// field under its own name.
void to_json(nlohmann::json& j, const IpcPacket& packet);
// Requires "from", "to", "msg_id" (integers) and "data"; reads each optional
// key that is present (the number fields must be integers too). Throws
// nlohmann::json::exception on a missing key or a wrong type.
void from_json(const nlohmann::json& j, IpcPacket& packet);

// Compact JSON text; text that is not valid UTF-8 is replaced (U+FFFD), so
// this never throws.
std::string DumpCompact(const nlohmann::json& value);

// A peer's text as a log line shows it: the first kLoggedPeerBytes (never
// cutting a UTF-8 sequence), then how many bytes were left out.
inline constexpr size_t kLoggedPeerBytes = 1024;
std::string ShortForLog(std::string_view text);

// The wire form: compact JSON text and one NUL byte.
std::string ToWire(const nlohmann::json& value);

// Parses the text of a message up to its first NUL, within the bounded
// parser's depth and kMaxPacketBytes. Throws nlohmann::json::exception when
// it is not JSON or out of bounds.
nlohmann::json ParseWire(std::string_view bytes);

// Whether this process runs elevated; evaluated once per process and then
// reused.
bool ProcessElevated();

// Wall-clock time in microseconds since 1970-01-01 UTC.
uint64_t NowMicros();

}  // namespace ipc
