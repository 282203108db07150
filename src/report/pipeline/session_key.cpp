/*
 * Picks the analytics key material from settings and builds the process's session key pair from
 * it. ResolveKeyMaterial takes the three settings only when all pass their format checks.
 * MakeSessionKey starts from the fallback pair and swaps in a random key wrapped with the public
 * key when both steps work. SessionKey runs both once, inside a function-local static.
 */
#include "report/pipeline/session_key.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <limits>

#include "foundation/logger.h"
#include "report/pipeline/rsa_wrap.h"

namespace {

constexpr size_t kKeyLength = 16;
constexpr size_t kWrappedLength = 172;

bool IsHexKey(const std::string& text) {
  if (text.size() != kKeyLength) return false;
  for (unsigned char c : text) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

// Accepts only 172 characters of the Base64 alphabet, with '=' allowed only as a tail of at most
// two: a '=' followed by any other character fails.
bool IsWrappedKey(const std::string& text) {
  if (text.size() != kWrappedLength) return false;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      ++padding;
    } else if (padding > 0 || !(std::isalnum(c) || c == '+' || c == '/')) {
      return false;
    }
  }
  return padding <= 2;
}

}  // namespace

AnalyticsKeyMaterial ResolveKeyMaterial(const platform::Settings& settings, bool* used_builtin) {
  bool valid = IsRsa1024PublicKeyPem(settings.analytics_rsa_public_key) && IsHexKey(settings.analytics_fallback_key) &&
               IsWrappedKey(settings.analytics_fallback_wrapped_key);
  if (used_builtin) *used_builtin = !valid;
  // One invalid setting discards all three, so a public key is never paired with fallback keys
  // from another source; a default Settings supplies the built-in values.
  const platform::Settings& source = valid ? settings : platform::Settings{};
  return {source.analytics_rsa_public_key, source.analytics_fallback_key, source.analytics_fallback_wrapped_key};
}

bool SystemRandomBytes(uint8_t* out, size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

SessionKeyPair MakeSessionKey(const AnalyticsKeyMaterial& material, const RandomBytes& random) {
  SessionKeyPair pair{material.fallback_key, material.fallback_wrapped_key, false};
  uint8_t bytes[8];
  if (!random || !random(bytes, sizeof(bytes))) return pair;
  char key[kKeyLength + 1];
  // Each of the 8 bytes becomes two upper-case hex digits, exactly 16 characters plus the NUL the
  // buffer allows.
  std::snprintf(key, sizeof(key), "%02X%02X%02X%02X%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                bytes[5], bytes[6], bytes[7]);
  std::string wrapped = RsaEncryptBase64(material.public_key_pem, key);
  // A wrap of any other length, including the empty string of a failure, keeps the fallback pair,
  // so key and wrapped only change together.
  if (wrapped.size() == kWrappedLength) pair = {key, wrapped, true};
  return pair;
}

const SessionKeyPair& SessionKey() {
  static const SessionKeyPair pair = [] {
    bool used_builtin = false;
    AnalyticsKeyMaterial material = ResolveKeyMaterial(platform::GetSettings(), &used_builtin);
    if (used_builtin) LOG("analytics key settings missing or invalid, built-in analytics keys used");
    return MakeSessionKey(material);
  }();
  return pair;
}
