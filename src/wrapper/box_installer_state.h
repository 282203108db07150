// Installer states sent to the store SDK of the calling program: message
// 80005 to client type 20001, {"state", "product_id"[, "hwnd"]} as JSON text
// inside the packet, once to the elevated channel and once to the plain one
// (results ignored).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

void SendInstallerState(const std::string& state, const std::string& product_id,
                        std::optional<int32_t> hwnd = std::nullopt);

// "cancel_install" for the run's SDK product (a confirmed box).
void SendBoxCancelInstallState();
