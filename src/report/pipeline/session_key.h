// The per-process analytics session key: 16 characters used as both the
// AES-128 key and IV, sent to the service wrapped under its RSA public key.
// The key text is a secret: it is never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/settings.h"

// The service's public key and the fallback pair, taken together from the
// settings analytics_rsa_public_key, analytics_fallback_key and
// analytics_fallback_wrapped_key.
struct AnalyticsKeyMaterial {
  std::string public_key_pem;
  std::string fallback_key;          // 16 hex characters
  std::string fallback_wrapped_key;  // 172 Base64 characters
};

// The three values of `settings` when all are valid (a 1024-bit RSA public
// key in PEM, 16 hex characters, 172 Base64 characters); otherwise all three
// built-in defaults, and *used_builtin (when given) is set.
AnalyticsKeyMaterial ResolveKeyMaterial(const platform::Settings& settings, bool* used_builtin = nullptr);

struct SessionKeyPair {
  std::string key;      // 16 characters
  std::string wrapped;  // 172 Base64 characters
  bool fresh = false;   // false: the fallback pair
};

// Fills `n` random bytes; false when no randomness can be had.
using RandomBytes = std::function<bool(uint8_t* out, size_t n)>;
// The system's generator (getrandom through OpenSSL).
bool SystemRandomBytes(uint8_t* out, size_t n);

// The fallback pair, replaced by a fresh key (8 random bytes as 16
// upper-case hex digits) when randomness is there and its wrapped form has
// exactly 172 characters.
SessionKeyPair MakeSessionKey(const AnalyticsKeyMaterial& material, const RandomBytes& random = SystemRandomBytes);

// The process's pair, made on the first call from the machine's settings
// (safe against concurrent first calls); never changes afterwards. An
// invalid key setting is logged once to the product log.
const SessionKeyPair& SessionKey();
