/*
 * Supplies who gateway requests come from and where they go; each call reads the settings and
 * debug mode anew, so nothing is cached.
 */
#include "network/gateway_identity.h"

#include "foundation/machine_id.h"
#include "foundation/product_env.h"
#include "platform/settings.h"

namespace network {

std::string GatewayMachineId() { return base::zwyz_guid::GetGuid(); }

std::string GatewaySigningKey() { return platform::GetSettings().gateway_signing_key; }

std::string GatewayUrl(const std::string& path) {
  platform::Settings settings = platform::GetSettings();
  bool debug = ProductEnv::Instance().IsApiDebugMode();
  return "https://" + (debug ? settings.gateway_test_host : settings.gateway_host) + path;
}

}  // namespace network
