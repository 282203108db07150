// Helpers shared by the telemetry tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/registry.h"

namespace telemetry_test {

// Writes a REG_DWORD value (the product reads numbers only as REG_QWORD).
inline void SetDword(platform::reg::Root root, const std::string& key, const std::string& name, uint32_t value) {
  platform::reg::CreateKey(root, key);
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &value, 4);
  platform::reg::SetValue(root, key, name, platform::reg::kRegDword, bytes);
}

}  // namespace telemetry_test
