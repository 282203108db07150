// Wrapping the analytics session key for the service: RSA PKCS#1 v1.5
// under the service's public key, carried as Base64 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Standard Base64 (RFC 4648 alphabet, "=" padding to a multiple of 4).
std::string EncodeBase64(const void* bytes, size_t n);

// The Base64 text of the RSA PKCS#1 v1.5 encryption of `text` under the
// public key in `public_key_pem` (a PEM "PUBLIC KEY" block); empty on any
// failure. A 1024-bit key gives 172 characters.
std::string RsaEncryptBase64(std::string_view public_key_pem, std::string_view text);

// True when `pem` holds an RSA public key of exactly 1024 bits.
bool IsRsa1024PublicKeyPem(std::string_view pem);
