// The JSON block appended to the installer's own file and closed by a
// 40-byte trailer: magic 0x0EF4 (u16 LE), length L (u32 LE), the block's MD5
// as 32 hex digits and a zero, one unused byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

inline constexpr uint16_t kInstallConfigMagic = 0x0EF4;
inline constexpr size_t kInstallConfigTrailerSize = 40;

// Reads the block of the file at host path `path`. Returns the JSON text
// (the block up to its first zero byte) or nullopt after logging one of:
// "GetFileSizeEx failed.", "ReadFile read magic block failed.",
// "compare magic failed." (bad magic or L == 0), "ReadFile failed."
// (L larger than the bytes in front of the trailer, or a read error),
// "install json md5 mismatch" (digest differs, ignoring case, or the digest
// text is not 32 characters followed by a zero). Never reads out of range.
std::optional<std::string> ReadAppendedInstallConfig(const std::string& path);

// The 40-byte trailer for `block` (upper-case MD5, last byte 1).
std::string MakeInstallConfigTrailer(const std::string& block);
