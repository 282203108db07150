#include "platform/registry.h"

#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "platform/close_request.h"
#include "platform/crash_lock_watch.h"
#include "platform/machine_fault.h"
#include "platform/registry_text.h"
#include "platform/safe_open.h"
#include "platform/sysroot.h"

namespace platform::reg {
namespace {

constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys(hive TEXT NOT NULL, path TEXT NOT NULL COLLATE NOCASE,"
    " PRIMARY KEY(hive, path));"
    "CREATE TABLE IF NOT EXISTS reg_values(hive TEXT NOT NULL, path TEXT NOT NULL COLLATE NOCASE,"
    " name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(hive, path, name));";

// A key as stored: hive 'HKLM' or 'HKCU' and a normalised path ("" is the
// hive root).
struct Location {
  std::string hive;
  std::string path;
};

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The same comparison as SQLite's NOCASE.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::vector<std::string> SplitKey(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string JoinKey(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

// The 32-bit view keeps its software below SOFTWARE\WOW6432Node.
std::vector<std::string> ApplyView(const std::string& hive, std::vector<std::string> parts, View view) {
  if (view == View::k32 && hive == "HKLM" && !parts.empty() && EqualsNoCase(parts[0], "SOFTWARE") &&
      !(parts.size() > 1 && EqualsNoCase(parts[1], "WOW6432Node"))) {
    parts.insert(parts.begin() + 1, "WOW6432Node");
  }
  return parts;
}

Location Locate(const std::string& hive, const std::vector<std::string>& prefix, std::string_view path,
                View view) {
  std::vector<std::string> parts = prefix;
  for (auto& part : SplitKey(path)) parts.push_back(std::move(part));
  return Location{hive, JoinKey(ApplyView(hive, std::move(parts), view))};
}

// Where a read looks, in order: HKEY_CLASSES_ROOT merges the user's classes
// over the machine's.
std::vector<Location> ReadLocations(Root root, std::string_view path, View view) {
  switch (root) {
    case Root::kLocalMachine: return {Locate("HKLM", {}, path, view)};
    case Root::kCurrentUser: return {Locate("HKCU", {}, path, view)};
    case Root::kClassesRoot:
      return {Locate("HKCU", {"Software", "Classes"}, path, view),
              Locate("HKLM", {"Software", "Classes"}, path, view)};
  }
  return {};
}

Location WriteLocation(Root root, std::string_view path, View view) {
  switch (root) {
    case Root::kLocalMachine: return Locate("HKLM", {}, path, view);
    case Root::kCurrentUser: return Locate("HKCU", {}, path, view);
    case Root::kClassesRoot: return Locate("HKLM", {"Software", "Classes"}, path, view);
  }
  return {};
}

using Clock = std::chrono::steady_clock;

// Once the process is asked to close, a lock held elsewhere is waited on
// only this long, so that the way out stays short.
constexpr int kBusyAfterCloseMs = 250;

// A failure of the registry file, with its reason naming the file.
class Failure : public std::runtime_error {
 public:
  Failure(const std::string& reason, bool busy) : std::runtime_error(reason), busy_(busy) {}
  // Another process holds the file's lock: worth trying again later.
  bool busy() const { return busy_; }

 private:
  bool busy_;
};

bool IsBusy(const SQLite::Exception& e) {
  const int code = e.getErrorCode() & 0xFF;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

Failure FailureOf(const std::string& file, const std::exception& e, sqlite3* handle) {
  const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&e);
  std::string reason = fmt::format("the registry {} cannot be used: {}", file, e.what());
  const int system_error = handle ? ::sqlite3_system_errno(handle) : 0;
  if (system_error != 0) reason += fmt::format(" ({})", std::strerror(system_error));
  return Failure(reason, sqlite && IsBusy(*sqlite));
}

// Ends the transaction left open by a failure, if any.
void RollBack(SQLite::Database& db) {
  try {
    db.exec("ROLLBACK");
  } catch (const std::exception&) {
  }
}

// Set once a wait after a close request ran out: the lock is held for good,
// and the calls of the way out do not wait on it again.
std::atomic<bool> g_gave_up_closing{false};

// SQLite's wait for a lock that another process holds, bounded, and cut
// short once the process is asked to close.
int OnBusy(void* context, int count) {
  auto* first_try = static_cast<Clock::time_point*>(context);
  const Clock::time_point now = Clock::now();
  if (count == 0) *first_try = now;
  const bool closing = CloseRequested();
  if (closing && g_gave_up_closing.load()) return 0;
  if (now - *first_try >= std::chrono::milliseconds(closing ? kBusyAfterCloseMs : kBusyTimeoutMs)) {
    if (closing) g_gave_up_closing.store(true);
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(count + 1, 10)));
  return 1;
}

// One connection per process and database file, shared by the threads of
// the process under a mutex. A child after fork() must not use its
// parent's connection, so a new pid opens a new one.
class Connection {
 public:
  static Connection& Instance() {
    static Connection* instance = [] {
      auto* connection = new Connection();
      crash::WatchLock(connection->mutex_);
      return connection;
    }();
    return *instance;
  }

  // Runs `body` inside one transaction (IMMEDIATE for writes, so two
  // writers queue on the busy wait instead of failing on upgrade). A
  // failure other than a lock held elsewhere is the machine's fault; its
  // reason goes to *reason when given.
  template <typename Body>
  long Run(bool write, Body&& body, std::string* reason = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      SQLite::Database& db = Open();
      try {
        db.exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
        const long rc = body(db);
        db.exec(rc == kSuccess || !write ? "COMMIT" : "ROLLBACK");
        return rc;
      } catch (const std::exception& e) {
        // Described before the rollback, which may replace the system error.
        Failure failure = FailureOf(file_, e, db.getHandle());
        RollBack(db);
        throw failure;
      }
    } catch (const Failure& failure) {
      if (!failure.busy()) NoteMachineFault(failure.what());
      if (reason) *reason = failure.what();
      Drop();
      return kRegistryIoFailed;
    } catch (const std::exception& e) {
      if (reason) *reason = e.what();
      Drop();
      return kRegistryIoFailed;
    }
  }

 private:
  Connection() = default;

  // Throws Failure.
  SQLite::Database& Open() {
    const std::string file = SysrootFile("registry.db").string();
    const pid_t pid = ::getpid();
    if (db_ && file == file_ && pid == pid_) return *db_;
    if (pid != pid_) {
      // Closing the parent's handle here would drop the parent's locks.
      (void)db_.release();
    }
    db_.reset();
    file_ = file;
    pid_ = pid;
    if (std::error_code why = PrepareDatabaseFile(file)) {
      throw Failure(fmt::format("the registry {} cannot be opened: {}", file, why.message()), false);
    }
    std::unique_ptr<SQLite::Database> db;
    try {
      db = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    } catch (const std::exception& e) {
      throw FailureOf(file, e, nullptr);
    }
    ::sqlite3_busy_handler(db->getHandle(), OnBusy, &first_busy_try_);
    // Switching to WAL needs a moment alone with the file; another process
    // that opens at the same time makes it busy for a short while. Nothing
    // else is tried again: a damaged or full file fails at once.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
      try {
        db->exec("PRAGMA journal_mode=WAL");
        // Like the Windows registry's lazy flush: a crash may lose the last
        // writes but never corrupts the file.
        db->exec("PRAGMA synchronous=NORMAL");
        db->exec("BEGIN IMMEDIATE");
        db->exec(kSchema);
        db->exec("COMMIT");
        break;
      } catch (const SQLite::Exception& e) {
        Failure failure = FailureOf(file, e, db->getHandle());
        RollBack(*db);
        if (!failure.busy() || Clock::now() > deadline || CloseRequested()) throw failure;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    db_ = std::move(db);
    return *db_;
  }

  void Drop() {
    if (pid_ != ::getpid()) {
      (void)db_.release();
    }
    db_.reset();
    file_.clear();
  }

  std::mutex mutex_;
  std::unique_ptr<SQLite::Database> db_;
  std::string file_;
  pid_t pid_ = 0;
  Clock::time_point first_busy_try_;
};

void BindText(SQLite::Statement& st, int index, const std::string& text) { st.bind(index, text); }

void BindBlob(SQLite::Statement& st, int index, std::string_view data) {
  // A null pointer would store NULL; the column wants a (maybe empty) blob.
  static const char kEmpty = 0;
  st.bind(index, data.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(data.data()),
          static_cast<int>(data.size()));
}

// The key's path in the case it was created with; "" for the hive root.
std::optional<std::string> StoredPath(SQLite::Database& db, const Location& loc) {
  if (loc.path.empty()) return std::string();
  SQLite::Statement st(db, "SELECT path FROM reg_keys WHERE hive = ? AND path = ?");
  BindText(st, 1, loc.hive);
  BindText(st, 2, loc.path);
  if (!st.executeStep()) return std::nullopt;
  return st.getColumn(0).getString();
}

bool KeyExists(SQLite::Database& db, const Location& loc) { return StoredPath(db, loc).has_value(); }

// Direct sub-keys of `path` in creation order, as their last component.
std::vector<std::string> ChildNames(SQLite::Database& db, const std::string& hive, const std::string& path) {
  std::vector<std::string> names;
  if (path.empty()) {
    SQLite::Statement st(db, "SELECT path FROM reg_keys WHERE hive = ? AND instr(path, '\\') = 0 ORDER BY rowid");
    BindText(st, 1, hive);
    while (st.executeStep()) names.push_back(st.getColumn(0).getString());
    return names;
  }
  // '\' sorts just below ']' and no letter folds between them, so this
  // range holds exactly the keys below `path`.
  SQLite::Statement st(db,
                       "SELECT path FROM reg_keys WHERE hive = ?1 AND path > ?2 || '\\' AND path < ?2 || ']'"
                       " ORDER BY rowid");
  BindText(st, 1, hive);
  BindText(st, 2, path);
  while (st.executeStep()) {
    std::string full = st.getColumn(0).getString();
    std::string rest = full.substr(path.size() + 1);
    if (rest.find('\\') == std::string::npos) names.push_back(std::move(rest));
  }
  return names;
}

bool HasChildren(SQLite::Database& db, const Location& loc) {
  SQLite::Statement st(db, "SELECT 1 FROM reg_keys WHERE hive = ?1 AND path > ?2 || '\\' AND path < ?2 || ']' LIMIT 1");
  BindText(st, 1, loc.hive);
  BindText(st, 2, loc.path);
  return st.executeStep();
}

void AppendUnique(std::vector<std::string>* names, std::vector<std::string> more) {
  for (auto& name : more) {
    bool seen = false;
    for (const auto& have : *names) seen = seen || EqualsNoCase(have, name);
    if (!seen) names->push_back(std::move(name));
  }
}

std::string TakeBlob(const SQLite::Column& column) {
  const void* p = column.getBlob();
  const int n = column.getBytes();
  return (p && n > 0) ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

}  // namespace

long CreateKey(Root root, std::string_view path, View view) {
  const Location loc = WriteLocation(root, path, view);
  return Connection::Instance().Run(true, [&](SQLite::Database& db) -> long {
    // Each missing level is added below its parent's stored case.
    std::string prefix;
    for (const auto& part : SplitKey(loc.path)) {
      std::string candidate = prefix.empty() ? part : prefix + "\\" + part;
      if (auto stored = StoredPath(db, Location{loc.hive, candidate})) {
        prefix = *stored;
        continue;
      }
      SQLite::Statement st(db, "INSERT INTO reg_keys(hive, path) VALUES(?, ?)");
      BindText(st, 1, loc.hive);
      BindText(st, 2, candidate);
      st.exec();
      prefix = std::move(candidate);
    }
    return kSuccess;
  });
}

long OpenKey(Root root, std::string_view path, View view) {
  const auto locs = ReadLocations(root, path, view);
  return Connection::Instance().Run(false, [&](SQLite::Database& db) -> long {
    for (const auto& loc : locs) {
      if (KeyExists(db, loc)) return kSuccess;
    }
    return kFileNotFound;
  });
}

long QueryValue(Root root, std::string_view path, std::string_view name, uint32_t* type, std::string* data,
                View view) {
  const auto locs = ReadLocations(root, path, view);
  const std::string value_name(name);
  return Connection::Instance().Run(false, [&](SQLite::Database& db) -> long {
    for (const auto& loc : locs) {
      if (!KeyExists(db, loc)) continue;
      SQLite::Statement st(db, "SELECT type, data FROM reg_values WHERE hive = ? AND path = ? AND name = ?");
      BindText(st, 1, loc.hive);
      BindText(st, 2, loc.path);
      BindText(st, 3, value_name);
      if (!st.executeStep()) continue;
      if (type) *type = static_cast<uint32_t>(st.getColumn(0).getInt64());
      if (data) *data = TakeBlob(st.getColumn(1));
      return kSuccess;
    }
    return kFileNotFound;
  });
}

long SetValue(Root root, std::string_view path, std::string_view name, uint32_t type, std::string_view data,
              View view) {
  const Location loc = WriteLocation(root, path, view);
  const std::string value_name(name);
  return Connection::Instance().Run(true, [&](SQLite::Database& db) -> long {
    auto stored = StoredPath(db, loc);
    if (!stored) return kFileNotFound;
    SQLite::Statement st(db,
                         "INSERT INTO reg_values(hive, path, name, type, data) VALUES(?, ?, ?, ?, ?)"
                         " ON CONFLICT(hive, path, name) DO UPDATE SET type = excluded.type, data = excluded.data");
    BindText(st, 1, loc.hive);
    BindText(st, 2, *stored);
    BindText(st, 3, value_name);
    st.bind(4, static_cast<int64_t>(type));
    BindBlob(st, 5, data);
    st.exec();
    return kSuccess;
  });
}

long DeleteValue(Root root, std::string_view path, std::string_view name, View view) {
  const Location loc = WriteLocation(root, path, view);
  const std::string value_name(name);
  return Connection::Instance().Run(true, [&](SQLite::Database& db) -> long {
    if (!KeyExists(db, loc)) return kFileNotFound;
    SQLite::Statement st(db, "DELETE FROM reg_values WHERE hive = ? AND path = ? AND name = ?");
    BindText(st, 1, loc.hive);
    BindText(st, 2, loc.path);
    BindText(st, 3, value_name);
    return st.exec() > 0 ? kSuccess : kFileNotFound;
  });
}

long DeleteKey(Root root, std::string_view path, View view) {
  const Location loc = WriteLocation(root, path, view);
  if (loc.path.empty()) return kAccessDenied;
  return Connection::Instance().Run(true, [&](SQLite::Database& db) -> long {
    if (!KeyExists(db, loc)) return kFileNotFound;
    if (HasChildren(db, loc)) return kAccessDenied;
    for (const char* sql : {"DELETE FROM reg_values WHERE hive = ? AND path = ?",
                            "DELETE FROM reg_keys WHERE hive = ? AND path = ?"}) {
      SQLite::Statement st(db, sql);
      BindText(st, 1, loc.hive);
      BindText(st, 2, loc.path);
      st.exec();
    }
    return kSuccess;
  });
}

long DeleteTree(Root root, std::string_view path, const std::vector<std::string>& keep, View view) {
  const Location loc = WriteLocation(root, path, view);
  if (loc.path.empty()) return kAccessDenied;
  return Connection::Instance().Run(true, [&](SQLite::Database& db) -> long {
    if (!KeyExists(db, loc)) return kSuccess;
    // Everything below the key ('\' sorts just below ']', as in ChildNames).
    for (const char* sql : {"DELETE FROM reg_values WHERE hive = ?1 AND path > ?2 || '\\' AND path < ?2 || ']'",
                            "DELETE FROM reg_keys WHERE hive = ?1 AND path > ?2 || '\\' AND path < ?2 || ']'"}) {
      SQLite::Statement st(db, sql);
      BindText(st, 1, loc.hive);
      BindText(st, 2, loc.path);
      st.exec();
    }
    // The key's own values but the kept ones.
    bool kept_any = false;
    {
      SQLite::Statement st(db, "SELECT name FROM reg_values WHERE hive = ? AND path = ?");
      BindText(st, 1, loc.hive);
      BindText(st, 2, loc.path);
      std::vector<std::string> doomed;
      while (st.executeStep()) {
        std::string name = st.getColumn(0).getString();
        bool keep_it = false;
        for (const auto& k : keep) keep_it = keep_it || EqualsNoCase(k, name);
        if (keep_it) {
          kept_any = true;
        } else {
          doomed.push_back(std::move(name));
        }
      }
      for (const auto& name : doomed) {
        SQLite::Statement del(db, "DELETE FROM reg_values WHERE hive = ?1 AND path = ?2 AND name = ?3");
        BindText(del, 1, loc.hive);
        BindText(del, 2, loc.path);
        BindText(del, 3, name);
        del.exec();
      }
    }
    if (!kept_any) {
      SQLite::Statement st(db, "DELETE FROM reg_keys WHERE hive = ?1 AND path = ?2");
      BindText(st, 1, loc.hive);
      BindText(st, 2, loc.path);
      st.exec();
    }
    return kSuccess;
  });
}

long EnumSubKeys(Root root, std::string_view path, std::vector<std::string>* names, View view) {
  const auto locs = ReadLocations(root, path, view);
  std::vector<std::string> found;
  long rc = Connection::Instance().Run(false, [&](SQLite::Database& db) -> long {
    bool any = false;
    for (const auto& loc : locs) {
      auto stored = StoredPath(db, loc);
      if (!stored) continue;
      any = true;
      AppendUnique(&found, ChildNames(db, loc.hive, *stored));
    }
    return any ? kSuccess : kFileNotFound;
  });
  if (rc == kSuccess && names) *names = std::move(found);
  return rc;
}

long EnumValues(Root root, std::string_view path, std::vector<Value>* values, View view) {
  const auto locs = ReadLocations(root, path, view);
  std::vector<Value> found;
  long rc = Connection::Instance().Run(false, [&](SQLite::Database& db) -> long {
    bool any = false;
    for (const auto& loc : locs) {
      if (!KeyExists(db, loc)) continue;
      any = true;
      SQLite::Statement st(db,
                           "SELECT name, type, data FROM reg_values WHERE hive = ? AND path = ? ORDER BY rowid");
      BindText(st, 1, loc.hive);
      BindText(st, 2, loc.path);
      while (st.executeStep()) {
        Value v;
        v.name = st.getColumn(0).getString();
        bool seen = false;
        for (const auto& have : found) seen = seen || EqualsNoCase(have.name, v.name);
        if (seen) continue;
        v.type = static_cast<uint32_t>(st.getColumn(1).getInt64());
        v.data = TakeBlob(st.getColumn(2));
        found.push_back(std::move(v));
      }
    }
    return any ? kSuccess : kFileNotFound;
  });
  if (rc == kSuccess && values) *values = std::move(found);
  return rc;
}

long Check(std::string* reason) {
  return Connection::Instance().Run(false, [](SQLite::Database&) -> long { return kSuccess; }, reason);
}

std::string EncodeString(std::string_view utf8) {
  const std::u16string wide = Utf8ToUtf16(utf8);
  std::string bytes;
  bytes.reserve((wide.size() + 1) * 2);
  for (char16_t unit : wide) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  bytes.append(2, '\0');
  return bytes;
}

std::string DecodeString(std::string_view bytes) {
  std::u16string wide;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                                (static_cast<uint8_t>(bytes[i + 1]) << 8));
    if (unit == 0) break;
    wide.push_back(unit);
  }
  return Utf16ToUtf8(wide);
}

}  // namespace platform::reg
