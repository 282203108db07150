// The slices of one run, the temporary file they fill (target + ".ranger")
// and the resume index (target + ".rgindex") that lets a later run continue.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "downloader/hash_cursor.h"
#include "downloader/options.h"
#include "downloader/result.h"
#include "downloader/slice.h"
#include "downloader/target_file.h"

namespace ranger {

// First bytes of every resume index.
inline constexpr char kIndexHeader[] = "RANGER:SLICED-DOWNLOADER(2.0)";
inline constexpr size_t kIndexHeaderSize = sizeof(kIndexHeader) - 1;

// What identifies one version of the remote file: its ETag and
// Last-Modified texts, as the server sent them (empty when not sent).
struct Validators {
  std::string etag;
  std::string last_modified;
};

class SliceManager : public std::enable_shared_from_this<SliceManager> {
 public:
  // Create with std::make_shared: slices hold the manager.
  SliceManager(Options& options, std::string effective_url);
  ~SliceManager();

  // Takes over the slices of an earlier run recorded in the index. 0 when
  // taken, otherwise the reason the index is not used (nothing is changed).
  // An index recorded under other validators than the server's is refused
  // (TMP_FILE_EXPIRED); an index without them is taken and its resumed
  // ranges carry the stored validator in If-Range, if any.
  Result LoadExistSlice(int64_t file_size, const std::string& content_md5, const Validators& server = {});
  // Creates the temporary file at its final size and cuts fresh slices by
  // the slice policy. SUCCESSED or CREATE_TARGET_FILE_FAILED.
  Result MakeSlices(bool accept_ranges);
  // Size check and, when verify is set and a hash is known, hash check:
  // SUCCESSED, SLICE_DOWNLOAD_FAILED, HASH_VERIFY_NOT_PASS,
  // CALCULATE_HASH_FAILED or NOT_CLEARLY_RESULT.
  Result CheckHash(bool verify);
  // Writes every slice's cache; true when every write was complete.
  bool FlushAllSlices();
  // Syncs the temporary file, then replaces the index atomically.
  bool FlushIndexFile();
  // Stops every slice, records the index, checks and renames. The run's
  // final code. A run that fails its hash check, or fails after the remote
  // file changed, removes the temporary file and the index instead, so the
  // next run starts from nothing rather than from bytes of another file.
  Result Finish(bool verify, CURLM* multi);
  // A response showed that the remote file is no longer the one of this
  // run (its total size differs, or a ranged request under If-Range got the
  // whole file). Thread-safe.
  void MarkRemoteChanged(bool by_validator = false) {
    if (by_validator) validator_changed_ = true;
    remote_changed_ = true;
  }
  bool remote_changed() const { return remote_changed_; }
  bool validator_changed() const { return validator_changed_; }
  // The validator sent in If-Range with every ranged request: a strong ETag,
  // else Last-Modified; empty when there is none.
  std::string IfRangeValidator() const;
  const Validators& validators() const { return validators_; }
  void set_validators(Validators v) { validators_ = std::move(v); }
  // Starts hashing the temporary file as it is written, when a digest will
  // be wanted at the end. The slices already on disk are hashed first.
  void StartHashing();
  // A slice gave up the bytes it had written from offset on.
  void OnSliceDropped(int64_t offset, int64_t n);
  // The digest computed by the last hash check (empty when none was).
  const std::string& digest() const { return digest_; }
  // True when the slices were taken over from an index with bytes on disk.
  bool resumed() const { return resumed_; }
  // errno of the last failed creation of, write to or sync of the
  // temporary file; 0 when none failed.
  int system_error() const;
  // Bytes on disk plus cached bytes over all slices.
  int64_t DownloadedBytes() const;
  // Logs the slice list, one CR LF line per slice.
  void DumpSlices();
  // The index text (header and JSON) as it would be written now.
  std::string IndexBytes() const;
  // Empties the slice list and drops the writer (ends the ownership cycle).
  void Release();

  Options& options() { return options_; }
  const std::string& effective_url() const { return effective_url_; }
  int64_t file_size() const { return file_size_; }
  void set_file_size(int64_t size) { file_size_ = size; }
  const std::string& content_md5() const { return content_md5_; }
  void set_content_md5(std::string md5) { content_md5_ = std::move(md5); }
  const std::string& index_path() const { return index_path_; }
  std::string tmp_file_path() const { return options_.target_file_path + ".ranger"; }
  std::vector<std::shared_ptr<Slice>>& slices() { return slices_; }
  const std::shared_ptr<TargetFile>& writer() const { return writer_; }

 private:
  // The hash type of the digest: MD5 when only Content-MD5 is checked.
  int DigestType() const;

  std::string effective_url_;
  int64_t file_size_ = -1;
  std::string content_md5_;
  std::string index_path_;
  std::vector<std::shared_ptr<Slice>> slices_;
  std::shared_ptr<TargetFile> writer_;
  std::atomic<bool> remote_changed_{false};
  std::atomic<bool> validator_changed_{false};
  Validators validators_;
  std::shared_ptr<HashCursor> cursor_;
  std::string digest_;
  bool resumed_ = false;
  int create_error_ = 0;
  Options& options_;
};

}  // namespace ranger
