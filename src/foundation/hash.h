// MD5 fingerprints of bytes and files, and XXTEA encryption of short values
// carried as Base64 text. Stateless; safe on any thread; nothing throws for
// bad input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {
class File;
}

// MD5 (RFC 1321) of `size` bytes at `data`, as 32 upper-case hex digits.
// A zero size gives the digest of empty input.
std::string Md5Hex(const void* data, uint32_t size);

// MD5 of a file's bytes, read in 64 KiB pieces, as 32 upper-case hex digits.
// `path` is a Windows path (a host path "/..." passes unchanged). "null"
// when the file cannot be opened; a read error stops the reading and the
// digest covers what was read.
std::string FileMd5Hex(std::string_view path);

// MD5 of the bytes of a file already open, read from its start through that
// descriptor; "null" when it is not open.
std::string FileMd5Hex(const platform::File& file);

// Encrypts `data` with XXTEA under the first 16 bytes of `key` (bytes after
// its first zero byte count as zero, a shorter key is filled with zeros):
// the data packed little-endian into words, one more word holding its
// length, all encrypted as one block, the block's bytes as Base64 (RFC 4648,
// "=" fill). Empty data gives an empty string.
std::string XxteaEncryptBase64(std::string_view key, std::string_view data);

// Reverses XxteaEncryptBase64. `text` is read up to its first zero
// character. Gives an empty string for an empty text, a length that is not
// a multiple of 4, a block of fewer than 2 words, a stored length that does
// not fit the block (wrong key or damaged text) or an empty plaintext.
// Characters outside the Base64 alphabet decode as zero bits; decoding never
// reads or writes outside the text and its own buffers.
std::string XxteaDecryptBase64(std::string_view key, std::string_view text);
