// A message as it arrives on an IPC channel: read as a packet the way the
// receiver does (only the JSON library's errors are caught there), then
// sent on again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.h"
#include "ipc/ipc_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  nlohmann::json value;
  ipc::IpcPacket packet;
  try {
    value = ipc::ParseWire(bytes);
    packet = value.get<ipc::IpcPacket>();
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  // A packet that was read goes out again in the wire form and reads back.
  std::string wire = ipc::ToWire(nlohmann::json(packet));
  if (wire.empty() || wire.back() != '\0') std::abort();
  try {
    ipc::IpcPacket again = ipc::ParseWire(wire).get<ipc::IpcPacket>();
    if (again.from != packet.from || again.to != packet.to || again.msg_id != packet.msg_id) std::abort();
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
  ipc::DumpCompact(value);
  return 0;
}
