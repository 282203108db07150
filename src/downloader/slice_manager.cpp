/*
 * Manages the byte-range slices of one download, the single temporary file they fill and the
 * resume index that records them. A run either takes over an earlier run's slices through
 * LoadExistSlice, which checks the index's age, size, MD5, validators, paths and tiling before
 * changing anything, or cuts fresh ones through MakeSlices after creating the file at its final
 * size. StartHashing can attach a HashCursor as the writer's write observer, so the digest grows
 * as bytes land. Finish stops every slice and then either records the index, discards both files,
 * or verifies and renames the temporary file onto the target. Slices hold a shared_ptr to the
 * manager and the manager holds the slices, so Release must break that cycle.
 */
#include "downloader/slice_manager.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "downloader/file_hash.h"
#include "downloader/file_helpers.h"
#include "downloader/verbose_log.h"
#include "foundation/bounded_json.h"
#include "foundation/json_number.h"
#include "platform/file_io.h"
#include "platform/safe_open.h"
#include "platform/winpath.h"

namespace ranger {
namespace {

constexpr int64_t kAutoWholeLimit = 15728640;  // 15 MiB
constexpr int64_t kAutoSliceSize = 10485760;   // 10 MiB
// The slice list (and the index that records it) never grows with the size
// a server announces: past this many, slices get longer instead.
constexpr int64_t kMaxSlices = 10000;

// Wall-clock seconds; IndexBytes stores this as update_time and LoadExistSlice compares against
// it, so both sides use the same clock.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Accepts a boolean as 0 or 1 and any JSON number through JsonNumberAs; the caller narrows the
// result to int32_t. Anything else throws, which LoadExistSlice turns into INVALID_INDEX_FORMAT.
int64_t IndexNumber(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) return JsonNumberAs<int64_t>(value);
  throw std::runtime_error("\"index\" is not a number");
}

// at() throws on a missing key, and a float or string value throws too, so every integer field in
// the index must be a JSON integer.
int64_t Integer(const nlohmann::json& object, const char* key) {
  const auto& value = object.at(key);
  if (!value.is_number_integer()) throw std::runtime_error(std::string("\"") + key + "\" is not an integer");
  return value.get<int64_t>();
}

// Throws for a missing key or a value that is not a string, null included.
std::string Text(const nlohmann::json& object, const char* key) {
  return object.at(key).get<std::string>();
}

// capacity is what IndexBytes writes from bytes_on_disk, and it goes back into the Slice
// constructor as bytes_on_disk.
struct RecordedSlice {
  int32_t index;
  int64_t begin;
  int64_t end;
  int64_t capacity;
};

// Recorded slices must tile the file without gaps or overlaps, so that no
// slice can write over another's bytes or past the file.
bool SlicesConsistent(const std::vector<RecordedSlice>& slices, int64_t file_size) {
  // The position the next slice must begin at; starting at 0 forces the first slice to begin at 0.
  int64_t next = 0;
  for (size_t i = 0; i < slices.size(); ++i) {
    const RecordedSlice& s = slices[i];
    // An end of INT64_MAX would overflow end - begin + 1 in Slice::length.
    if (s.begin != next || s.capacity < 0 || s.end == std::numeric_limits<int64_t>::max()) return false;
    // A slice without an end must be the last one. It covers the rest of the file, so the final
    // next == file_size check is skipped.
    if (s.end < 0) {
      if (i + 1 != slices.size()) return false;
      if (file_size >= 0 && s.capacity > file_size - s.begin) return false;
      return true;
    }
    // Rejects a capacity longer than the slice: begin 0, end 9 (length 10) with capacity 11 gives
    // 10 > 9.
    if (s.end < s.begin || s.capacity - 1 > s.end - s.begin) return false;
    if (file_size >= 0 && s.end >= file_size) return false;
    next = s.end + 1;
  }
  // With a known size, the last end + 1 must equal it: slices 0~49 and 50~99 pass for 100 bytes.
  // An empty list passes only for size 0.
  return file_size < 0 || next == file_size;
}

}  // namespace

// Joins the target's directory and name with '/' when the target starts with '/', otherwise '\\',
// and appends .rgindex. An empty target leaves index_path_ empty, and FlushIndexFile then returns
// false.
SliceManager::SliceManager(Options& options, std::string effective_url)
    : effective_url_(std::move(effective_url)), options_(options) {
  const std::string& target = options_.target_file_path;
  std::string dir = ParentDirectory(target);
  std::string name = target.substr(dir.empty() ? 0 : dir.size() + 1);
  if (!target.empty()) {
    char sep = !target.empty() && target[0] == '/' ? '/' : '\\';
    index_path_ = dir.empty() || dir.back() == sep ? dir + name : dir + sep + name;
    index_path_ += ".rgindex";
  }
}

SliceManager::~SliceManager() {
  // The observer captures a raw pointer into cursor_, so it is cleared before cursor_ dies with
  // the manager while the writer may still be held elsewhere.
  if (writer_) writer_->set_write_observer(nullptr);
}

Result SliceManager::LoadExistSlice(int64_t file_size, const std::string& content_md5,
                                    const Validators& server) {
  const auto& log = options_.verbose_functor;
  auto host = platform::winpath::ToHost(index_path_);
  if (!host) return OPEN_INDEX_FILE_FAILED;
  std::error_code why;
  std::optional<std::string> read = platform::ReadRegularFile(*host, kIndexHeaderSize + kMaxJsonBytes, &why);
  if (!read) {
    // No index file at all is reported apart from a damaged one.
    if (why == std::errc::no_such_file_or_directory) return OPEN_INDEX_FILE_FAILED;
    // Anything but a regular file (a FIFO, a link) is a damaged index: the
    // download starts over and its next index replaces it.
    VerboseLog(log, "Open index file failed: %s.\n", why.message().c_str());
    return INVALID_INDEX_FORMAT;
  }
  const std::string& bytes = *read;
  // The header must match byte for byte. The size bound also applies to what the read returned.
  if (bytes.size() < kIndexHeaderSize || bytes.size() > kIndexHeaderSize + kMaxJsonBytes ||
      bytes.compare(0, kIndexHeaderSize, kIndexHeader) != 0) {
    return INVALID_INDEX_FORMAT;
  }
  std::string text = bytes.substr(kIndexHeaderSize);
  // Only the text before the first NUL byte is parsed.
  text = text.substr(0, text.find('\0'));

  nlohmann::json doc;
  std::vector<RecordedSlice> recorded;
  std::string tmp_path;
  Validators stored;
  try {
    // Every at(), get and field check below throws on a bad field, and the catch reports
    // INVALID_INDEX_FORMAT.
    doc = ParseBoundedJson(text);
    // A negative tmp_file_max_age disables expiry. With 3600, an index updated 5000 seconds ago is
    // expired.
    if (options_.tmp_file_max_age >= 0 &&
        NowSeconds() - Integer(doc, "update_time") > options_.tmp_file_max_age) {
      return TMP_FILE_EXPIRED;
    }
    int64_t recorded_size = Integer(doc, "file_size");
    if (recorded_size != file_size) {
      VerboseLog(log, "File size has changed, tmp file expired: %lld -> %lld.\n",
                 static_cast<long long>(recorded_size), static_cast<long long>(file_size));
      return TMP_FILE_EXPIRED;
    }
    std::string recorded_md5 = Text(doc, "content_md5");
    // Compared case-insensitively, and only when Content-MD5 checking is enabled.
    if (options_.content_md5_enabled && !EqualsNoCase(recorded_md5, content_md5)) {
      VerboseLog(log, "Content md5 has changed, tmp file expired: %s -> %s.\n", recorded_md5.c_str(),
                 content_md5.c_str());
      return TMP_FILE_EXPIRED;
    }
    // Indexes of earlier versions have no validators: resumed without one.
    if (doc.contains("etag")) stored.etag = Text(doc, "etag");
    if (doc.contains("last_modified")) stored.last_modified = Text(doc, "last_modified");
    // A validator is compared only when both sides have it: a stored ETag with no ETag from the
    // server passes.
    for (const auto& [recorded_value, current] : {std::pair(stored.etag, server.etag),
                                                  std::pair(stored.last_modified, server.last_modified)}) {
      if (!recorded_value.empty() && !current.empty() && recorded_value != current) {
        VerboseLog(log, "Validator has changed, tmp file expired: %s -> %s.\n", recorded_value.c_str(),
                   current.c_str());
        return TMP_FILE_EXPIRED;
      }
    }
    tmp_path = Text(doc, "target_tmp_file_path");
    if (doc.contains("slices")) {
      for (const auto& s : doc.at("slices")) {
        recorded.push_back({static_cast<int32_t>(IndexNumber(s.at("index"))), Integer(s, "begin"),
                            Integer(s, "end"), Integer(s, "capacity")});
      }
    }
    // Read only so that a missing or non-string field throws inside the try; the values are
    // compared once the temporary file has been opened.
    Text(doc, "url");
    Text(doc, "redirect_url");
  } catch (const std::exception& e) {
    VerboseLog(log, "Load exist slice exception: %s.\n", e.what());
    return INVALID_INDEX_FORMAT;
  }

  // Only our own temporary file may be reopened and written.
  auto tmp_host = platform::winpath::ToHost(tmp_path);
  // The recorded path must be exactly the one derived from the current target.
  if (tmp_path.empty() || tmp_path != tmp_file_path() || !tmp_host ||
      !platform::IsReadWritable(*tmp_host)) {
    return TMP_FILE_CANNOT_RW;
  }
  auto file = std::make_shared<TargetFile>(tmp_path);
  if (!file->Open()) return OPEN_TMP_FILE_FAILED;
  if (file->Size() != file_size) return TMP_FILE_SIZE_ERROR;
  if (Text(doc, "url") != options_.url) return URL_DIFFERENT;
  if (options_.check_redirect_url && Text(doc, "redirect_url") != effective_url_) {
    return REDIRECT_URL_DIFFERENT;
  }
  // Tiling is checked last, after the file checks, so a bad list is never used.
  if (!SlicesConsistent(recorded, file_size)) {
    VerboseLog(log, "Load exist slice exception: %s.\n", "slices do not cover the file");
    return INVALID_INDEX_FORMAT;
  }

  // Members change only from here on, so every earlier return leaves the manager as it was.
  slices_.clear();
  for (const RecordedSlice& s : recorded) {
    // shared_from_this requires that the manager is owned by a shared_ptr.
    slices_.push_back(std::make_shared<Slice>(shared_from_this(), s.index, s.begin, s.end, s.capacity));
  }
  writer_ = std::move(file);
  file_size_ = file_size;
  content_md5_ = content_md5;
  // The stored validators are kept rather than the server's; IfRangeValidator sends them.
  validators_ = stored;
  // An index whose slices hold no bytes does not count as resumed.
  resumed_ = DownloadedBytes() > 0;
  VerboseLog(log, "Load exist slice success.\n");
  DumpSlices();
  return SUCCESSED;
}

Result SliceManager::MakeSlices(bool accept_ranges) {
  slices_.clear();
  resumed_ = false;
  writer_ = std::make_shared<TargetFile>(tmp_file_path());
  {
    std::lock_guard lock(writer_->mutex());
    // Created under the writer's mutex; an unknown size creates an empty file, which the single
    // slice without an end grows.
    if (!CreateFixedSizeFile(writer_->path(), file_size_ < 0 ? 0 : file_size_) || !writer_->Open()) {
      create_error_ = platform::LastSystemError();
      VerboseLog(options_.verbose_functor, "Create target file failed, GLE: %d.\n", create_error_);
      return CREATE_TARGET_FILE_FAILED;
    }
  }
  auto self = shared_from_this();
  // Ranged slices need a known size and range support; otherwise one slice with index 0 and no end
  // takes the whole body.
  if (file_size_ >= 0 && accept_ranges) {
    int64_t length = 0;
    // Policy 0: the whole file up to kAutoWholeLimit, else kAutoSliceSize pieces; 1: fixed length;
    // 2: a slice count, so 100 bytes in 3 gives length 33.
    switch (options_.slice_policy) {
      case 0: length = file_size_ <= kAutoWholeLimit ? file_size_ : kAutoSliceSize; break;
      case 1: length = options_.slice_policy_value; break;
      case 2: length = options_.slice_policy_value >= 1 ? file_size_ / options_.slice_policy_value : 0; break;
      default: length = 0; break;
    }
    // Caps the count at kMaxSlices: 1,000,000,000 bytes with length 1000 becomes length 100001,
    // giving 10000 slices.
    if (length > 0) length = std::max(length, file_size_ / kMaxSlices + 1);
    // A zero length (policy 2 below 1, an unknown policy, or an empty file) leaves the slice list
    // empty. Ranged slices are numbered from 1.
    if (length > 0) {
      int64_t begin = 0;
      for (int32_t i = 1; begin < file_size_; ++i) {
        int64_t end = std::min(begin + length - 1, file_size_ - 1);
        // The last counted slice absorbs the remainder: for 100 bytes in 3, slices 0~32, 33~65 and
        // 66~99.
        if (options_.slice_policy == 2 && i == options_.slice_policy_value) end = file_size_ - 1;
        slices_.push_back(std::make_shared<Slice>(self, i, begin, end, 0));
        begin = end + 1;
      }
    }
  } else {
    slices_.push_back(std::make_shared<Slice>(self, 0, 0, -1, 0));
  }
  DumpSlices();
  return SUCCESSED;
}

Result SliceManager::CheckHash(bool verify) {
  const auto& log = options_.verbose_functor;
  // Policy 0 always allows the hash check; policy 1 allows it only for an unknown size.
  const bool policy_allows =
      options_.hash_verify_policy == 0 || (options_.hash_verify_policy == 1 && file_size_ < 0);
  const bool use_md5 = !content_md5_.empty() && options_.content_md5_enabled;
  const bool wanted = verify && policy_allows && (!options_.hash_value.empty() || use_md5);
  Result result = NOT_CLEARLY_RESULT;
  // With an unknown size there is nothing to check the size against, and the result stays
  // NOT_CLEARLY_RESULT.
  if (file_size_ >= 0) {
    int64_t sum = DownloadedBytes();
    if (sum != file_size_) {
      VerboseLog(log, "Slices total size(%lld) not qualified(%lld).\n", static_cast<long long>(sum),
                 static_cast<long long>(file_size_));
      return SLICE_DOWNLOAD_FAILED;
    }
    result = SUCCESSED;
  }
  // Only the digest is asked for: nothing to compare it with.
  const bool digest_only = !wanted && verify && options_.keep_digest && result == SUCCESSED;
  if (!wanted && !digest_only) return result;
  const bool by_value = !options_.hash_value.empty() || digest_only;
  // Comparing with hash_value needs the writer; the MD5 path goes on and fails below as
  // CALCULATE_HASH_FAILED.
  if (by_value && !writer_) return NOT_CLEARLY_RESULT;
  VerboseLog(log, by_value ? "Start calculate temp file hash.\n" : "Start calculate temp file md5.\n");
  std::string digest;
  Result computed = CALCULATE_HASH_FAILED;
  const int type = DigestType();
  if (cursor_) {
    // Most of the file was hashed while it arrived; only the rest is read.
    computed = cursor_->Finish(file_size_ >= 0 ? file_size_ : DownloadedBytes(), &options_, &digest);
    if (computed == SUCCESSED) {
      VerboseLog(log, "Hash computed while downloading, %lld bytes read back.\n",
                 static_cast<long long>(cursor_->read_back()));
    }
  }
  // A whole-file hash runs when there is no cursor or the cursor failed: through the open writer
  // under its mutex, otherwise by path for types 0 to 3. Any other type stays failed.
  if (writer_ && computed == CALCULATE_HASH_FAILED) {
    std::lock_guard lock(writer_->mutex());
    if (writer_->IsOpen()) {
      computed = FileHash(type, *writer_, &options_, &digest);
    } else {
      switch (type) {
        case 0: computed = FileMD5(writer_->path(), &options_, &digest); break;
        case 1: computed = FileCRC32(writer_->path(), &options_, &digest); break;
        case 2: computed = FileSHA1(writer_->path(), &options_, &digest); break;
        case 3: computed = FileSHA256(writer_->path(), &options_, &digest); break;
        default: break;
      }
    }
  }
  if (computed != SUCCESSED) {
    VerboseLog(log, by_value ? "Calculate temp file hash failed.\n" : "Calculate temp file md5 failed.\n");
    return CALCULATE_HASH_FAILED;
  }
  VerboseLog(log, by_value ? "Temp file hash: %s.\n" : "Temp file md5: %s.\n", digest.c_str());
  // Stored even for digest_only, where nothing is compared.
  digest_ = digest;
  if (digest_only) return result;
  // hash_value takes precedence over Content-MD5; both are compared case-insensitively.
  const bool pass = EqualsNoCase(digest, !options_.hash_value.empty() ? options_.hash_value : content_md5_);
  VerboseLog(log, pass ? "Hash check passed.\n" : "Hash check not pass.\n");
  return pass ? SUCCESSED : HASH_VERIFY_NOT_PASS;
}

int SliceManager::DigestType() const {
  const bool use_md5 = !content_md5_.empty() && options_.content_md5_enabled;
  // MD5 (0) only when Content-MD5 is the sole expected hash; any given hash_value uses hash_type.
  return options_.hash_value.empty() && use_md5 ? 0 : options_.hash_type;
}

void SliceManager::StartHashing() {
  // Runs at most once: an existing cursor returns early.
  if (!writer_ || cursor_) return;
  const bool policy_allows =
      options_.hash_verify_policy == 0 || (options_.hash_verify_policy == 1 && file_size_ < 0);
  const bool use_md5 = !content_md5_.empty() && options_.content_md5_enabled;
  // The same condition as CheckHash's wanted, except for verify; keep_digest alone also starts
  // hashing.
  const bool expected = policy_allows && (!options_.hash_value.empty() || use_md5);
  if (!expected && !options_.keep_digest) return;
  cursor_ = std::make_shared<HashCursor>(DigestType(), *writer_);
  HashCursor* cursor = cursor_.get();
  writer_->set_write_observer([cursor](int64_t offset, const void* data, int64_t n) {
    cursor->OnWritten(offset, data, n);
  });
  // Each slice's bytes already on disk, counted from its begin, are recorded before new writes
  // arrive.
  for (const auto& s : slices_) cursor_->MarkWritten(s->begin(), s->bytes_on_disk());
}

void SliceManager::OnSliceDropped(int64_t offset, int64_t n) {
  // Ignored unless hashing was started.
  if (cursor_) cursor_->OnDropped(offset, n);
}

std::string SliceManager::IfRangeValidator() const {
  // If-Range takes only a strong ETag; a weak one falls back to the date.
  if (!validators_.etag.empty() && validators_.etag.rfind("W/", 0) != 0) return validators_.etag;
  return validators_.last_modified;
}

bool SliceManager::FlushAllSlices() {
  bool ok = true;
  // FlushToDisk is called before && ok, so every slice is flushed even after one fails.
  for (auto& slice : slices_) ok = slice->FlushToDisk() && ok;
  return ok;
}

std::string SliceManager::IndexBytes() const {
  nlohmann::json slices = nlohmann::json::array();
  for (const auto& s : slices_) {
    // capacity records only bytes on disk; cached bytes not yet flushed are left out of the index.
    slices.push_back({{"begin", s->begin()}, {"capacity", s->bytes_on_disk()}, {"end", s->end()},
                      {"index", s->index()}});
  }
  nlohmann::json doc = {{"content_md5", content_md5_},
                        {"file_size", file_size_},
                        {"redirect_url", effective_url_},
                        {"slices", slices},
                        {"target_tmp_file_path", tmp_file_path()},
                        {"update_time", NowSeconds()},
                        {"url", options_.url}};
  // Only when the server named its version, so other indexes keep their form.
  if (!validators_.etag.empty()) doc["etag"] = validators_.etag;
  if (!validators_.last_modified.empty()) doc["last_modified"] = validators_.last_modified;
  // The replace handler swaps invalid UTF-8 in strings instead of throwing.
  return std::string(kIndexHeader, kIndexHeaderSize) +
         doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool SliceManager::FlushIndexFile() {
  if (index_path_.empty()) return false;
  auto host = platform::winpath::ToHost(index_path_);
  if (!host) return false;
  // The index must never claim bytes that a crash could still lose.
  if (writer_ && writer_->IsOpen() && !writer_->Sync()) return false;
  return platform::WriteFileAtomically(*host, IndexBytes());
}

Result SliceManager::Finish(bool verify, CURLM* multi) {
  const auto& log = options_.verbose_functor;
  VerboseLog(log, "Start flushing cache to disk.\n");
  Result result = SUCCESSED;
  for (auto& slice : slices_) {
    // Every slice is stopped even after one flush fails; any failure becomes the result.
    if (slice->Stop(multi) == FLUSH_TMP_FILE_FAILED) result = FLUSH_TMP_FILE_FAILED;
  }
  // The index is recorded for every run that leaves the temporary file
  // behind; a run that renames it would only delete the index again, and
  // writing it costs a sync of the whole file.
  auto record_index = [&] {
    if (!FlushIndexFile()) VerboseLog(log, "Flush index file failed.\n");
  };
  auto discard = [&] {
    VerboseLog(log, "Remove temp file and index file.\n");
    std::error_code ignored;
    if (writer_) {
      std::lock_guard lock(writer_->mutex());
      writer_->Close();
    }
    for (const std::string& path : {tmp_file_path(), index_path_}) {
      if (auto host = platform::winpath::ToHost(path)) std::filesystem::remove(*host, ignored);
    }
  };
  // A remote change turns an otherwise clean stop into a failure.
  if (result == SUCCESSED && remote_changed_) {
    VerboseLog(log, "Remote file has changed during the download.\n");
    result = SLICE_DOWNLOAD_FAILED;
  }
  if (result != SUCCESSED) {
    // Bytes of a changed file are discarded; any other failure keeps them and records the index
    // for resuming.
    remote_changed_ ? discard() : record_index();
    return result;
  }
  // With verify unset, the size and hash checks are both skipped.
  if (verify) {
    Result checked = CheckHash(true);
    if (checked == HASH_VERIFY_NOT_PASS) {
      discard();
      return checked;
    }
    if (checked != SUCCESSED) {
      record_index();
      return checked;
    }
  }
  // A failed rename keeps the temporary file resumable by recording its index.
  if (!writer_ || !writer_->Rename(options_.target_file_path)) {
    VerboseLog(log, "Rename file failed, GLE: %u, %s => %s.\n",
               static_cast<unsigned>(platform::LastSystemError()), tmp_file_path().c_str(),
               options_.target_file_path.c_str());
    record_index();
    return RENAME_TMP_FILE_FAILED;
  }
  std::error_code ec;
  auto host = platform::winpath::ToHost(index_path_);
  // remove returns false without setting ec when the file is absent, which is not logged.
  if (!host || (!std::filesystem::remove(*host, ec) && ec)) VerboseLog(log, "Remove index file failed.\n");
  VerboseLog(log, "Flush cache to disk successful.\n");
  return SUCCESSED;
}

int SliceManager::system_error() const {
  const int written = writer_ ? writer_->last_error() : 0;
  // The writer's error takes precedence over a creation error.
  return written != 0 ? written : create_error_;
}

int64_t SliceManager::DownloadedBytes() const {
  int64_t sum = 0;
  // Includes cached bytes not yet written.
  for (const auto& s : slices_) sum += s->received();
  return sum;
}

void SliceManager::DumpSlices() {
  std::ostringstream out;
  for (const auto& s : slices_) {
    out << "<" << s->index() << "> [" << s->begin() << "~" << s->end();
    if (s->has_end()) {
      out << "] (" << s->length() << "), Disk: ";
    } else {
      out << "] (*), Disk: ";
    }
    out << s->bytes_on_disk() << ", Buffer: " << s->cached_bytes() << "\r\n";
  }
  // The text is built even when no verbose functor is set.
  if (options_.verbose_functor) options_.verbose_functor(out.str());
}

void SliceManager::Release() {
  // The observer is cleared before cursor_ is reset, so the writer never calls into a freed
  // cursor; clearing the slices drops their references to the manager.
  if (writer_) writer_->set_write_observer(nullptr);
  cursor_.reset();
  slices_.clear();
  writer_.reset();
}

}  // namespace ranger
