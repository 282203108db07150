// The slices of one run, the temporary file they fill (target + ".ranger")
// and the resume index (target + ".rgindex") that lets a later run continue.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "downloader/options.h"
#include "downloader/result.h"
#include "downloader/slice.h"
#include "downloader/target_file.h"

namespace ranger {

// First bytes of every resume index.
inline constexpr char kIndexHeader[] = "RANGER:SLICED-DOWNLOADER(2.0)";
inline constexpr size_t kIndexHeaderSize = sizeof(kIndexHeader) - 1;

class SliceManager : public std::enable_shared_from_this<SliceManager> {
 public:
  // Create with std::make_shared: slices hold the manager.
  SliceManager(Options& options, std::string effective_url);

  // Takes over the slices of an earlier run recorded in the index. 0 when
  // taken, otherwise the reason the index is not used (nothing is changed).
  Result LoadExistSlice(int64_t file_size, const std::string& content_md5);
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
  // run (its total size differs). Thread-safe.
  void MarkRemoteChanged() { remote_changed_ = true; }
  bool remote_changed() const { return remote_changed_; }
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
  std::string effective_url_;
  int64_t file_size_ = -1;
  std::string content_md5_;
  std::string index_path_;
  std::vector<std::shared_ptr<Slice>> slices_;
  std::shared_ptr<TargetFile> writer_;
  std::atomic<bool> remote_changed_{false};
  Options& options_;
};

}  // namespace ranger
