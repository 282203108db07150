// Who the gateway requests come from and where they go.
#pragma once

#include <string>

namespace network {

// The machine id sent with every gateway request (32 lower-case hex digits).
std::string GatewayMachineId();

// The signing key of the gateway signature (settings, built-in default).
// Never logged.
std::string GatewaySigningKey();

// "https://" + host + `path`: the settings' test host when the product's
// api_debug_mode is 1 (decided per call), the production host otherwise.
std::string GatewayUrl(const std::string& path);

}  // namespace network
