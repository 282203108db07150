/*
 * Keeps analytics requests in an SQLite table so they survive failed uploads and restarts, and
 * hands them to the uploader under a running mark. Init opens the file, creates the table,
 * registers POWER and, in the first process of the app key, clears stale running marks.
 * RecordRequest, LoadPendingRequests, the update calls and DeleteRequest then move a row through
 * stored, in flight and gone. Batch wraps a group of writes in one transaction and shares
 * in_batch_ with the write calls, which refuse to run once SQLite has abandoned that transaction.
 */
#include "report/request_storage.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "foundation/bounded_json.h"
#include "foundation/logger.h"
#include "platform/named_mutex.h"
#include "platform/safe_open.h"
#include "platform/winpath.h"
#include "report/tally_request.h"
#include "report/utils/log/tally_log.h"
#include "report/utils/tally_paths.h"

namespace {

// The installer and the downloader share the store; a locked database is
// waited for this long instead of failing the write at once.
constexpr int kBusyTimeoutMs = 1000;
// Rows handed out per LoadPendingRequests call.
constexpr int kLoadLimit = 10;

// Registered as the SQL function POWER for the back-off test in LoadPendingRequests; both
// arguments are read as doubles, so POWER(2, 2) gives 4.0, and any other argument count gives
// NULL.
void Power(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_double(context, std::pow(sqlite3_value_double(argv[0]), sqlite3_value_double(argv[1])));
}

// The store's named mutexes stay open for the life of the process.
std::vector<std::unique_ptr<platform::NamedMutex>>& HeldMutexes() {
  // Allocated with new and never deleted, so static destruction at exit does not close the held
  // mutexes.
  static auto* held = new std::vector<std::unique_ptr<platform::NamedMutex>>();
  return *held;
}
std::mutex& HeldMutexesLock() {
  // Leaked like the vector it guards, so it also outlives static destruction.
  static auto* m = new std::mutex();
  return *m;
}

std::filesystem::path HostPathOf(const std::string& path) {
  // An absolute Windows-style path is translated to a host path; anything else is used as given.
  if (platform::winpath::IsAbsolute(path)) return platform::winpath::ToHostOrInvalid(path);
  return std::filesystem::path(path);  // relative to the current folder
}

// Only a JSON object whose values are all strings passes; a parse error, a non-object or one
// non-string value returns false, possibly after earlier keys were already written into params.
bool ReadParams(const std::string& text, ParamMap* params) {
  nlohmann::json doc;
  try {
    doc = ParseBoundedJson(text);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  if (!doc.is_object()) return false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_string()) return false;
    (*params)[it.key()] = it.value().get<std::string>();
  }
  return true;
}

}  // namespace

std::string ParamsToJson(const ParamMap& params) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, value] : params) doc[name] = value;
  // Replacing invalid UTF-8 instead of throwing keeps one bad value from making dump fail and
  // losing the whole request.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// in_batch_ is set only after BEGIN succeeds, so a failed BEGIN leaves the writes unguarded, each
// committing on its own.
RequestStorage::Batch::Batch(RequestStorage* storage) : storage_(storage) {
  if (!storage_ || !storage_->db_) return;
  try {
    storage_->db_->exec("BEGIN");
    open_ = true;
    storage_->in_batch_ = true;
  } catch (const std::exception& e) {
    TALLY_LOG(Tally::kLogError, "RequestStorage::Batch") << "db query error:" << e.what();
  }
}

RequestStorage::Batch::~Batch() {
  if (open_) Rollback();
}

void RequestStorage::Batch::Rollback() {
  open_ = false;
  storage_->in_batch_ = false;
  // Autocommit back on means SQLite already ended the transaction after an error; a ROLLBACK now
  // would only fail.
  if (sqlite3_get_autocommit(storage_->db_->getHandle())) return;  // SQLite already undid it
  try {
    storage_->db_->exec("ROLLBACK");
  } catch (const std::exception& e) {
    TALLY_LOG(Tally::kLogError, "RequestStorage::Batch") << "db query error:" << e.what();
  }
}

bool RequestStorage::Batch::Commit() {
  if (!open_) return true;
  try {
    storage_->db_->exec("COMMIT");
    open_ = false;
    storage_->in_batch_ = false;
    return true;
  } catch (const std::exception& e) {
    TALLY_LOG(Tally::kLogError, "RequestStorage::Batch") << "db query error:" << e.what();
    // A failed COMMIT can leave the transaction open, so it is rolled back here; the batch's
    // writes are then lost, as the false return reports.
    Rollback();
    return false;
  }
}

bool RequestStorage::BatchUsable(const char* function) {
  // Autocommit off means the batch transaction is still open. If it is back on inside a batch,
  // SQLite has rolled the transaction back, and a write now would commit alone.
  if (!in_batch_ || !sqlite3_get_autocommit(db_->getHandle())) return true;
  TALLY_LOG(Tally::kLogError, function) << "db query error:the batch was rolled back";
  write_error_ = true;
  return false;
}

RequestStorage::RequestStorage(WallClock now_seconds) : now_seconds_(std::move(now_seconds)) {}

RequestStorage::~RequestStorage() = default;

int64_t RequestStorage::NowSeconds() const {
  if (now_seconds_) return now_seconds_();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string RequestStorage::DatabasePath(const std::string& db_path, const std::string& app_key) {
  std::string folder = db_path;
  if (folder.empty()) {
    std::string app_data = utils::GetAppDataFolder();
    if (!app_data.empty()) {
      // Both levels are created in turn; if either fails the folder stays empty, no separator is
      // added, and the file name is relative to the current folder.
      std::string corvane = utils::AddTrailingBackslash(app_data) + "Corvane";
      std::string tally = corvane + "\\tally";
      if (utils::CreateDirectories(corvane) && utils::CreateDirectories(tally)) folder = tally;
    }
  }
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  // Folder C:\data and key abc give C:\data\zq_abc_0e.db.
  return folder + "zq_" + app_key + "_" + "0e" + ".db";
}

bool RequestStorage::Init(const std::string& folder, const TallyConfig& config) {
  app_key_ = config.app_key;
  path_ = DatabasePath(folder, app_key_);
  try {
    std::filesystem::path host = HostPathOf(path_);
    // Made 0600 before SQLite opens it: it holds device ids and network
    // names. A FIFO or a link in its place is not handed to SQLite.
    if (std::error_code why = platform::PrepareDatabaseFile(host)) {
      throw std::runtime_error(host.string() + ": " + why.message());
    }
    db_ = std::make_shared<SQLite::Database>(host.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                             kBusyTimeoutMs);
  } catch (const std::exception& e) {
    init_problem_ = e.what();
    TALLY_LOG(Tally::kLogError, "RequestStorage::Init") << "db init error:" << e.what() << ", path: " << path_;
    // Every later call checks db_, so with it empty they return false or no rows.
    db_.reset();
    return false;
  }
  if (!CreateTableIfNotExist()) return false;
  return UpdateRequestState();
}

bool RequestStorage::CreateTableIfNotExist() {
  try {
    // POWER is a per-connection function, so it is registered before LoadPendingRequests can use
    // it; the SELECT below calls it once, so a broken registration fails Init instead of the first
    // load.
    db_->createFunction("POWER", 2, false, nullptr, Power);
    db_->exec(
        "CREATE TABLE IF NOT EXISTS tally_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,"
        "priority INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,"
        "last_upload_failed_time INTEGER,running INTEGER)");
    db_->exec("SELECT POWER(2, 2)");
    // In WAL mode readers in other processes are not blocked by this one's writes; synchronous
    // FULL syncs at each commit, which a Batch cuts to one per batch.
    db_->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    return true;
  } catch (const std::exception& e) {
    init_problem_ = e.what();
    TALLY_LOG(Tally::kLogError, "RequestStorage::CreateTableIfNotExist") << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::UpdateRequestState() {
  bool already_exists = false;
  // Kept open even when it existed: the name must outlive the process that
  // created it while this one still has rows in flight.
  // Only analytics needs it: one that cannot be had is no fault of the
  // machine, and the run goes on without it.
  std::string problem;
  // already_exists reports whether any process, this one included, had the name open; only the
  // process that creates it treats running marks as stale.
  auto mutex = platform::NamedMutex::CreateOrOpen("TTallyClient_" + app_key_, &already_exists, &problem,
                                                  platform::named_object::Need::kOptional);
  const bool usable = mutex != nullptr;
  if (mutex) {
    std::lock_guard<std::mutex> lock(HeldMutexesLock());
    HeldMutexes().push_back(std::move(mutex));
  }
  if (already_exists) return true;  // another process of the key owns the rows in flight
  if (!usable) {
    // Held past the wait, or not to be made: a process of the key may be
    // uploading, so its rows stay in flight until a first process frees them.
    LOG("analytics goes on without its store mutex this run: {}", problem);
    TALLY_LOG(Tally::kLogError, "RequestStorage::UpdateRequestState") << "store mutex unusable, rows in flight kept";
    return true;
  }
  try {
    // Rows left running by a process that ended mid-upload become due again.
    db_->exec("UPDATE tally_events SET running = 0");
    TALLY_LOG(Tally::kLogError, "RequestStorage::UpdateRequestState") << "update db state........";
    return true;
  } catch (const std::exception& e) {
    init_problem_ = e.what();
    TALLY_LOG(Tally::kLogError, "RequestStorage::UpdateRequestState") << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::RecordRequest(const TallyRequest& request, bool running, int64_t* id) {
  write_error_ = false;
  if (!db_) return false;
  if (!BatchUsable("RequestStorage::RecordRequest")) return false;
  std::string content = ParamsToJson(request.params);
  try {
    SQLite::Statement insert(*db_,
                             "INSERT INTO tally_events (event_code, priority, report_count, event_time, "
                             "event_content, last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, request.event_code);
    insert.bind(2, static_cast<int32_t>(request.priority));
    insert.bind(3, static_cast<int64_t>(request.report_count));
    insert.bind(4, request.event_time);
    insert.bind(5, content.data(), static_cast<int>(content.size()));
    // A new row has no failure time yet; running 1 keeps LoadPendingRequests from selecting it
    // until a release, a failed update or a restart clears the mark.
    insert.bind(6, 0);
    insert.bind(7, running ? 1 : 0);
    insert.exec();
    SQLite::Statement last(*db_, "SELECT last_insert_rowid()");
    // last_insert_rowid is per connection, so it is the id of the insert just above.
    if (!last.executeStep()) return false;
    *id = last.getColumn(0).getInt64();
    return true;
  } catch (const std::exception& e) {
    TALLY_LOG(Tally::kLogError, "RequestStorage::RecordRequest") << "db query error:" << e.what();
    write_error_ = true;
    return false;
  }
}

bool RequestStorage::DeleteRequest(int64_t id) {
  write_error_ = false;
  if (!db_) return false;
  if (!BatchUsable("RequestStorage::DeleteRequest")) return false;
  try {
    // exec returns the number of changed rows: 0 means no such id, which write_error_ staying
    // false tells apart from a database error.
    return db_->exec("DELETE FROM tally_events WHERE id=" + std::to_string(id)) == 1;
  } catch (const std::exception& e) {
    TALLY_LOG(Tally::kLogError, "RequestStorage::DeleteRequest") << "db query error:" << e.what();
    write_error_ = true;
    return false;
  }
}

bool RequestStorage::UpdateContent(const TallyRequest& request, bool leave_flight) {
  write_error_ = false;
  if (!db_) return false;
  const char* function = leave_flight ? "RequestStorage::UpdateFailedRequest" : "RequestStorage::UpdateRequest";
  if (!BatchUsable(function)) return false;
  std::string content = ParamsToJson(request.params);
  try {
    std::string sql = leave_flight ? "UPDATE tally_events SET event_content = ?, report_count = ?, "
                                     "last_upload_failed_time = ?, running = ? WHERE id="
                                   : "UPDATE tally_events SET event_content = ?, report_count = ?, "
                                     "last_upload_failed_time = ? WHERE id=";
    SQLite::Statement update(*db_, sql + std::to_string(request.id));
    update.bind(1, content.data(), static_cast<int>(content.size()));
    update.bind(2, static_cast<int64_t>(request.report_count));
    // Truncated to 32 bits, the same cast LoadPendingRequests applies to the time it subtracts
    // from.
    update.bind(3, static_cast<int64_t>(static_cast<uint32_t>(NowSeconds())));
    if (leave_flight) update.bind(4, 0);
    update.exec();
    return true;
  } catch (const std::exception& e) {
    TALLY_LOG(Tally::kLogError, function) << "db query error:" << e.what();
    write_error_ = true;
    return false;
  }
}

bool RequestStorage::UpdateRequest(const TallyRequest& request) { return UpdateContent(request, false); }

bool RequestStorage::UpdateFailedRequest(const TallyRequest& request) { return UpdateContent(request, true); }

bool RequestStorage::ReleaseRequest(int64_t id) {
  write_error_ = false;
  if (!db_) return false;
  if (!BatchUsable("RequestStorage::ReleaseRequest")) return false;
  try {
    return db_->exec("UPDATE tally_events SET running = 0 WHERE id=" + std::to_string(id)) == 1;
  } catch (const std::exception& e) {
    TALLY_LOG(Tally::kLogError, "RequestStorage::ReleaseRequest") << "db query error:" << e.what();
    write_error_ = true;
    return false;
  }
}

std::list<std::shared_ptr<TallyRequest>> RequestStorage::LoadPendingRequests() {
  std::list<std::shared_ptr<TallyRequest>> loaded;
  if (!db_) return loaded;
  std::string now = std::to_string(static_cast<uint32_t>(NowSeconds()));
  std::string condition =
      "( " + now + " - last_upload_failed_time ) > POWER( ( report_count - 3 + 1 ) , 2 )";
  std::string query = "SELECT * FROM tally_events WHERE running = 0 AND ( report_count < 10 OR " + condition +
                      " ) ORDER BY priority DESC, id ASC, report_count DESC LIMIT " + std::to_string(kLoadLimit);
  try {
    // An error anywhere leaves the transaction uncommitted, and its destructor rolls back every
    // mark made in this call.
    SQLite::Transaction transaction(*db_);
    SQLite::Statement select(*db_, query);
    SQLite::Statement mark(*db_, "UPDATE tally_events SET running=1 WHERE id=?");
    std::vector<int64_t> unusable;
    while (select.executeStep()) {
      int64_t id = select.getColumn(0).getInt64();
      std::string event_code = select.getColumn(1).getString();
      std::string content = select.getColumn(5).getString();
      ParamMap params;
      if (!ReadParams(content, &params)) {
        // Kept, it would stop every later scan at this row.
        TALLY_LOG(Tally::kLogError, "RequestStorage::LoadPendingRequests") << "LoadPendingRequests json parse error";
        // Deleted after the scan, not while the select is still stepping.
        unusable.push_back(id);
        continue;
      }
      std::shared_ptr<TallyRequest> request = MakeTallyRequest(event_code, params);
      request->id = id;
      request->priority = select.getColumn(2).getInt();
      request->report_count = static_cast<uint32_t>(select.getColumn(3).getInt64());
      request->event_time = select.getColumn(4).getInt64();
      loaded.push_back(request);
      // The statement is prepared once; reset lets it take the next id.
      mark.bind(1, id);
      mark.exec();
      mark.reset();
    }
    for (int64_t id : unusable) db_->exec("DELETE FROM tally_events WHERE id=" + std::to_string(id));
    transaction.commit();
  } catch (const std::exception& e) {
    TALLY_LOG(Tally::kLogError, "RequestStorage::LoadPendingRequests") << "LoadPendingRequests db error:" << e.what();
    loaded.clear();  // the marks were rolled back: handing the rows out would send them twice
  }
  return loaded;
}
