// Hashes a download's temporary file while it is being written: a cursor
// follows the contiguous prefix of the file as it grows. Bytes written at the
// cursor are hashed from memory; bytes written ahead of it (other slices) are
// read back from the file once the cursor reaches them. The hashing runs on
// its own thread, so the transfers never wait for the digest.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "downloader/file_hash.h"
#include "downloader/options.h"
#include "downloader/result.h"
#include "downloader/target_file.h"
#include "platform/file_io.h"
#include "platform/thread.h"

namespace ranger {

class HashCursor {
 public:
  // Reads `file` through a handle of its own (the file must be open).
  HashCursor(int hash_type, TargetFile& file);
  // Ends the hashing thread.
  ~HashCursor();
  HashCursor(const HashCursor&) = delete;
  HashCursor& operator=(const HashCursor&) = delete;

  // Bytes [offset, offset + n) were written to the file; `data` holds them
  // for this call only.
  void OnWritten(int64_t offset, const void* data, int64_t n);
  // Bytes [offset, offset + n) are in the file already (a resumed download's
  // stored slices); they are read back when the cursor gets there.
  void MarkWritten(int64_t offset, int64_t n);
  // Bytes [offset, offset + n) are no longer valid and will be written
  // again; when some of them were hashed already, hashing starts over.
  void OnDropped(int64_t offset, int64_t n);
  // After the last write: reads what is still unhashed of [0, size) and
  // yields the digest. CANCELED when a stop event of `options` is set,
  // CALCULATE_HASH_FAILED when the file cannot be read. Ends the thread.
  Result Finish(int64_t size, const Options* options, std::string* out);

  // Bytes hashed so far, and of them the bytes that were read back.
  int64_t hashed() const;
  int64_t read_back() const;

 private:
  struct Chunk {
    int64_t offset;
    std::vector<char> bytes;
  };
  void Loop();
  // Caller holds mutex_.
  void AddRegion(int64_t begin, int64_t end);
  void RemoveRegion(int64_t begin, int64_t end);
  void StartOver();

  Digest digest_;
  // Reads what was written ahead of the cursor, beside the writer.
  platform::File reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable progress_cv_;
  // Written but neither hashed nor queued: begin -> end (exclusive), merged.
  std::map<int64_t, int64_t> regions_;
  // Bytes written at the cursor, waiting to be hashed from memory.
  std::deque<Chunk> queue_;
  int64_t queued_bytes_ = 0;
  // Buffers of hashed chunks, used again: fresh ones would fault in new
  // pages for every byte of the file.
  std::vector<std::vector<char>> spare_;
  int64_t cursor_ = 0;       // hashed up to here
  int64_t queued_end_ = 0;   // cursor_ plus the queued bytes
  int64_t read_back_ = 0;
  uint64_t generation_ = 0;  // bumped when hashing starts over
  bool stop_ = false;
  bool failed_ = false;
  platform::Thread thread_;
};

}  // namespace ranger
