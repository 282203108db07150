// The INI counters of the analytics SDK and the process-wide cache through
// which every INI value is read and written:
//   %APPDATA%\Corvane\TallyConfig\<app key>.ini  [<exe name>] logid  ("A100")
//   %APPDATA%\Corvane\TlConfig\<app key>.ini     [seq_time] timestamp ("A88")
// The cache keeps every value it read or set and writes all of them back
// after each counter increment; it never reloads a file.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class IniCache {
 public:
  // The process's cache (created on first use, never destroyed).
  static IniCache& Instance();

  // The cached value, else the file's value (or `fallback`), cached.
  std::string Get(const std::string& file, const std::string& section, const std::string& key,
                  const std::string& fallback);
  void Set(const std::string& file, const std::string& section, const std::string& key, const std::string& value);
  // Writes every cached value to its file (values only read too). A file
  // whose values are as this cache last wrote them is not written again;
  // entries of an empty file path are never written.
  void Flush();

  // Get, add one (text that is not a number counts as 0), Set and Flush,
  // all under one hold of the cache, so concurrent callers get distinct
  // values. Returns the new value in decimal.
  std::string Increment(const std::string& file, const std::string& section, const std::string& key);

 private:
  IniCache() = default;
  std::string GetLocked(const std::string& file, const std::string& section, const std::string& key,
                        const std::string& fallback);
  void FlushLocked();
  // One log line per file that is there but is not a usable INI file (a
  // FIFO, a link): the values go on in memory.
  void NoteDamagedLocked(const std::string& file, const std::string& problem);

  std::recursive_mutex mutex_;
  using Sections = std::map<std::string, std::map<std::string, std::string>>;
  std::map<std::string, Sections> entries_;
  std::map<std::string, Sections> written_;  // what each file got at the last flush
  std::set<std::string> damaged_;
};

// Fixes the two INI paths from the effective app key (the first call of
// the process only; both "" with an empty key; the folders are created),
// then numbers the events that were prepared before, oldest first.
void ResolveIniPaths(const std::string& app_key);
// The two paths; "" until ResolveIniPaths.
std::string TallyConfigIniPath();
std::string TlConfigIniPath();

// The next value of this executable's event counter ("1" on a fresh
// profile).
std::string NextLogId();
// The stored sequence timestamp ("0" when none).
std::string SeqTimestamp();

// The counter values one event carries: "A100" and "A88".
struct EventCounters {
  std::string log_id;
  std::string seq_timestamp;
};
class CounterSlot;
// The values of the next event. Once the paths are resolved they are set
// in *values at once and the result is null. Before that the counter file
// is not known yet: *values stays empty and the returned slot receives the
// values when ResolveIniPaths runs, in the order the slots were handed
// out, ahead of every later event.
std::shared_ptr<CounterSlot> NextEventCounters(EventCounters* values);
// The values a slot received; false while the paths are unresolved.
bool FilledCounters(const CounterSlot& slot, EventCounters* values);
