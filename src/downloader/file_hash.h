// File digests as lower-case hex, read in 1024-byte blocks and cancellable
// between blocks through the options' stop events.
#pragma once

#include <string>

#include "downloader/options.h"
#include "downloader/result.h"
#include "downloader/target_file.h"

namespace ranger {

// Path form: opens the file (Windows or host path); CALCULATE_HASH_FAILED
// when it cannot be opened. Stream form: hashes the open file from offset 0;
// CALCULATE_HASH_FAILED when it is not open. Both return CANCELED when a stop
// event of options (may be null) is set, SUCCESSED with *out filled otherwise.
Result FileMD5(const std::string& path, const Options* options, std::string* out);
Result FileMD5(TargetFile& file, const Options* options, std::string* out);
Result FileCRC32(const std::string& path, const Options* options, std::string* out);
Result FileCRC32(TargetFile& file, const Options* options, std::string* out);
Result FileSHA1(const std::string& path, const Options* options, std::string* out);
Result FileSHA1(TargetFile& file, const Options* options, std::string* out);
Result FileSHA256(const std::string& path, const Options* options, std::string* out);
Result FileSHA256(TargetFile& file, const Options* options, std::string* out);

// Picks the function by hash type (0 MD5, 1 CRC-32, 2 SHA-1, 3 SHA-256);
// an unknown type gives CALCULATE_HASH_FAILED.
Result FileHash(int hash_type, TargetFile& file, const Options* options, std::string* out);

}  // namespace ranger
