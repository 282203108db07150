// AES-128-CBC of analytics bodies: the 16 key bytes are both the key and
// the initialisation vector. Each call keeps its own cipher state, so any
// number of threads may encrypt and decrypt at once.
#pragma once

#include <string>
#include <string_view>

// PKCS#7: pads to the next multiple of 16; an aligned input gains a whole
// block of sixteen 16s.
std::string PadPkcs7(std::string_view data);

// Encrypts `data` (a multiple of 16 bytes) into `out`. False for a key that
// is not 16 bytes, unaligned data or a cipher failure.
bool AesCbcEncrypt(std::string_view key, std::string_view data, std::string& out);

// Decrypts `data` into `out`, padding kept. False for a key that is not 16
// bytes, empty or unaligned data, or a cipher failure.
bool AesCbcDecrypt(std::string_view key, std::string_view data, std::string& out);
