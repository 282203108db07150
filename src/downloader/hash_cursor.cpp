/*
 * Writers report bytes under mutex_. Bytes that continue the queued stream exactly are copied into
 * queue_, and every other write becomes a merged entry in regions_. Loop runs on thread_ and
 * hashes queued chunks first; it reads a region back through reader_ only when that region starts
 * at or before cursor_. StartOver bumps generation_ so Loop resets the digest and throws away
 * whatever it finished while unlocked. Finish replaces regions_ with the unhashed tail, waits for
 * cursor_ to reach the size, then joins the thread and finalises the digest.
 */
#include "downloader/hash_cursor.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ranger {
namespace {

// In-order bytes kept in memory for the hashing thread; past this the
// writer does not wait, and the bytes are read back later instead.
constexpr int64_t kQueueLimit = 64 * 1048576;
// A read-back takes at most 1 MiB per turn, so the lock is retaken between blocks and new chunks
// or a restart are seen.
constexpr int64_t kReadBlock = 1048576;
constexpr size_t kMaxSpareBuffers = 40;

}  // namespace

HashCursor::HashCursor(int hash_type, TargetFile& file)
    : digest_(hash_type), reader_(file.DuplicateForReading()) {
  thread_ = platform::Thread([this] { Loop(); });
}

HashCursor::~HashCursor() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Merges with overlapping or touching entries. Example: {0->10, 20->30} plus AddRegion(10, 20):
// prev 0->10 touches, giving 0->20; then 20->30 starts at 20 <= 20 and is absorbed, leaving
// {0->30}.
void HashCursor::AddRegion(int64_t begin, int64_t end) {
  if (end <= begin) return;
  auto it = regions_.upper_bound(begin);
  if (it != regions_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= begin) {
      begin = prev->first;
      end = std::max(end, prev->second);
      it = regions_.erase(prev);
    }
  }
  while (it != regions_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = regions_.erase(it);
  }
  regions_[begin] = end;
}

// Cuts the range out and keeps the outer pieces. Example: {0->30} minus RemoveRegion(10, 20)
// erases the entry and re-adds 0->10 and 20->30.
void HashCursor::RemoveRegion(int64_t begin, int64_t end) {
  if (end <= begin) return;
  auto it = regions_.upper_bound(begin);
  if (it != regions_.begin()) --it;
  while (it != regions_.end() && it->first < end) {
    const int64_t b = it->first, e = it->second;
    if (e <= begin) {
      ++it;
      continue;
    }
    it = regions_.erase(it);
    if (b < begin) regions_[b] = begin;
    if (e > end) regions_[end] = e;
  }
}

void HashCursor::StartOver() {
  // Everything hashed or queued is in the file: read it back from 0.
  AddRegion(0, queued_end_);
  queue_.clear();
  queued_bytes_ = 0;
  cursor_ = 0;
  queued_end_ = 0;
  ++generation_;
}

void HashCursor::OnWritten(int64_t offset, const void* data, int64_t n) {
  if (n <= 0) return;
  {
    std::lock_guard lock(mutex_);
    if (offset < queued_end_) {
      // Hashed (or queued) bytes were written again.
      StartOver();
      AddRegion(offset, offset + n);
    } else if (offset == queued_end_ && queued_bytes_ + n <= kQueueLimit &&
               (regions_.empty() || regions_.begin()->first > offset)) {
      const auto* p = static_cast<const char*>(data);
      std::vector<char> bytes;
      if (!spare_.empty()) {
        bytes = std::move(spare_.back());
        spare_.pop_back();
      }
      // assign reuses the spare buffer's capacity when one was taken.
      bytes.assign(p, p + n);
      queue_.push_back({offset, std::move(bytes)});
      queued_bytes_ += n;
      queued_end_ += n;
    } else {
      AddRegion(offset, offset + n);
    }
  }
  cv_.notify_all();
}

void HashCursor::MarkWritten(int64_t offset, int64_t n) {
  if (n <= 0) return;
  {
    std::lock_guard lock(mutex_);
    if (offset < queued_end_) StartOver();
    AddRegion(offset, offset + n);
  }
  cv_.notify_all();
}

void HashCursor::OnDropped(int64_t offset, int64_t n) {
  if (n <= 0) return;
  std::lock_guard lock(mutex_);
  if (offset < queued_end_) StartOver();
  RemoveRegion(offset, offset + n);
}

void HashCursor::Loop() {
  std::vector<char> buffer;
  uint64_t digest_generation = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // The predicate drops regions below cursor_ on each check. It wakes the loop for stop, a
    // queued chunk, or a region reaching the cursor; once failed_ is set, read-back is never tried
    // again.
    cv_.wait(lock, [&] {
      if (stop_) return true;
      if (!queue_.empty()) return true;
      RemoveRegion(0, cursor_);
      auto first = regions_.begin();
      return !failed_ && first != regions_.end() && first->first <= cursor_;
    });
    if (stop_) return;
    // The generation is captured before unlocking; if StartOver runs meanwhile, the results of
    // this turn are not counted.
    const uint64_t generation = generation_;
    if (digest_generation != generation) {
      digest_.Reset();
      digest_generation = generation;
    }
    if (!queue_.empty()) {
      Chunk chunk = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // Hashing outside the lock lets writers keep queueing while the digest runs.
      digest_.Update(chunk.bytes.data(), chunk.bytes.size());
      lock.lock();
      if (generation_ == generation) {
        const auto n = static_cast<int64_t>(chunk.bytes.size());
        queued_bytes_ -= n;
        cursor_ += n;
      }
      if (spare_.size() < kMaxSpareBuffers) spare_.push_back(std::move(chunk.bytes));
      progress_cv_.notify_all();
      continue;
    }
    auto first = regions_.begin();
    const int64_t from = cursor_;
    // Example: first region 0->3 MiB with cursor_ at 1 MiB gives n = min(2 MiB, 1 MiB) = 1 MiB.
    const int64_t n = std::min(first->second - from, kReadBlock);
    buffer.resize(static_cast<size_t>(n));
    lock.unlock();
    int64_t got = 0;
    // Short reads are continued; a zero or negative return ends the block with got < n.
    while (got < n) {
      const int64_t r = reader_.ReadAt(from + got, buffer.data() + got, n - got);
      if (r <= 0) break;
      got += r;
    }
    if (got == n) digest_.Update(buffer.data(), static_cast<size_t>(n));
    lock.lock();
    if (generation_ != generation) continue;
    if (got != n) {
      failed_ = true;
      progress_cv_.notify_all();
      continue;
    }
    cursor_ += n;
    // queued_end_ moves up with the cursor so that the next write at the cursor can be queued from
    // memory.
    queued_end_ = std::max(queued_end_, cursor_);
    read_back_ += n;
    RemoveRegion(from, cursor_);
    progress_cv_.notify_all();
  }
}

Result HashCursor::Finish(int64_t size, const Options* options, std::string* out) {
  {
    std::unique_lock lock(mutex_);
    // Every write is done: whatever is neither hashed nor queued is read.
    regions_.clear();
    AddRegion(queued_end_, size);
    cv_.notify_all();
    // Polls every 50 ms so a stop request is seen while the thread hashes.
    while (cursor_ < size && !failed_) {
      if (options != nullptr && options->StopRequested()) return CANCELED;
      progress_cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    // On cancel or failure stop_ stays unset, and the destructor ends the thread.
    if (failed_ || cursor_ != size) return CALCULATE_HASH_FAILED;
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::string text = digest_.Final();
  if (text.empty()) return CALCULATE_HASH_FAILED;
  if (out != nullptr) *out = std::move(text);
  return SUCCESSED;
}

int64_t HashCursor::hashed() const {
  std::lock_guard lock(mutex_);
  return cursor_;
}

int64_t HashCursor::read_back() const {
  std::lock_guard lock(mutex_);
  return read_back_;
}

}  // namespace ranger
