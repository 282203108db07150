// The request store: every analytics request the service has not accepted
// yet, kept in "<folder>zq_<app key>_0e.db" (SQLite, WAL, synchronous FULL)
// so that events survive failed uploads and the end of the process. Every
// program using the same app key shares the file; the first process of a
// key (the one that finds no process with the named mutex "TTallyClient_" +
// key open) makes the rows left in flight by earlier processes due again.
//
// Only the transport manager's main thread calls a store. No call throws;
// failures are logged to the SDK log and reported as false / no rows.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "report/tally_types.h"

namespace SQLite {
class Database;
}
namespace platform {
class NamedMutex;
}
class TallyRequest;

class RequestStorage {
 public:
  // Seconds since 1970 (the back-off clock); injectable for tests.
  using WallClock = std::function<int64_t()>;
  explicit RequestStorage(WallClock now_seconds = nullptr);
  ~RequestStorage();

  // The store's file for a folder ("" = the default folder
  // %APPDATA%\Corvane\tally) and app key: the folder with a trailing
  // backslash, then "zq_<key>_0e.db".
  static std::string DatabasePath(const std::string& db_path, const std::string& app_key);

  // Opens (creating it 0600 when missing) the store of `config`'s db_path
  // and app key, creates the table and runs the start-up reset.
  bool Init(const std::string& folder, const TallyConfig& config);
  bool CreateTableIfNotExist();
  // The first process of the app key clears every `running` mark.
  bool UpdateRequestState();

  // Inserts a request (running 1 or 0); *id receives the new row id.
  bool RecordRequest(const TallyRequest& request, bool running, int64_t* id);
  // True when exactly one row was deleted.
  bool DeleteRequest(int64_t id);
  // Whether the last write failed on a database error (rather than, for a
  // delete, finding no row).
  bool write_error() const { return write_error_; }
  // A request that is retried at once: content, attempts, failure time.
  bool UpdateRequest(const TallyRequest& request);
  // A request that goes back to the store: as UpdateRequest and running 0.
  bool UpdateFailedRequest(const TallyRequest& request);
  // A request this process took but never tried: running 0, nothing else.
  bool ReleaseRequest(int64_t id);
  // Up to 10 due rows (fewer than 10 attempts, or more than
  // (attempts - 2)^2 seconds since the last failure), highest priority
  // first, then oldest; each is marked in flight. A row whose content is
  // unusable is logged and deleted. On a database error: no rows, no marks.
  std::list<std::shared_ptr<TallyRequest>> LoadPendingRequests();

  const std::string& path() const { return path_; }
  // Why Init failed ("" when it did not).
  const std::string& init_problem() const { return init_problem_; }

  // Groups the writes made while it lives into one transaction (one sync
  // of the file instead of one per request). Commit ends it; a batch gone
  // without Commit is rolled back. When SQLite gives the transaction up
  // (a full disk, an I/O error), later writes of the batch fail instead of
  // being stored one by one. Without an open store it does nothing.
  class Batch {
   public:
    explicit Batch(RequestStorage* storage);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // False when the writes of the batch are not in the store: the COMMIT
    // failed and everything was rolled back. True without a transaction
    // (no store, or BEGIN failed and each write stood alone).
    bool Commit();

   private:
    void Rollback();

    RequestStorage* storage_ = nullptr;
    bool open_ = false;
  };

 private:
  bool UpdateContent(const TallyRequest& request, bool leave_flight);
  int64_t NowSeconds() const;
  // False (and a log line) when a batch is open but SQLite already rolled
  // its transaction back: a write now would stand alone.
  bool BatchUsable(const char* function);

  WallClock now_seconds_;
  bool in_batch_ = false;
  bool write_error_ = false;
  std::shared_ptr<SQLite::Database> db_;
  std::string app_key_;
  std::string path_;
  std::string init_problem_;
};

// The text stored for a parameter map: compact JSON, invalid UTF-8
// replaced rather than refused.
std::string ParamsToJson(const ParamMap& params);
