// The installer state told to the store SDK (client type 20001) as message
// 80005: that an install started, ended or was cancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

inline constexpr int32_t kMsgInstallerState = 80005;

struct InstallerStateMessage {
  std::string state;
  std::string product_id;
  std::optional<int32_t> hwnd;  // the sending window's handle, when it has one
};

// {"state", "product_id"} and "hwnd" only when set.
void to_json(nlohmann::json& j, const InstallerStateMessage& message);

// Logs "send state:{}", then sends the message to the store SDK as message
// 80005 (data: the object's compact JSON text as a JSON string,
// handle_self_ipc true): first on the elevated channel, then on the other,
// each failure logged and not retried. Runs on the caller's thread.
void SendInstallerState(const std::string& state, const std::string& product_id,
                        std::optional<int32_t> hwnd = std::nullopt);
