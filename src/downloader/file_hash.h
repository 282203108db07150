// File digests as lower-case hex, read in 1024-byte blocks and cancellable
// between blocks through the options' stop events.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "downloader/options.h"
#include "downloader/result.h"
#include "downloader/target_file.h"

namespace ranger {

// One running digest of a hash type (0 MD5, 1 CRC-32, 2 SHA-1, 3 SHA-256),
// fed in pieces and finished as lower-case hex.
class Digest {
 public:
  explicit Digest(int hash_type);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // False for an unknown type or when the algorithm could not start.
  bool ok() const { return ok_; }
  void Update(const void* data, size_t n);
  // Starts again from empty input.
  void Reset();
  // The digest of everything fed; empty when not ok().
  std::string Final();

 private:
  struct Evp;
  int type_;
  bool ok_ = false;
  unsigned long crc_ = 0;
  std::unique_ptr<Evp> evp_;
};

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
