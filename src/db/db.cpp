/*
 * Opens the SQLite file, applies the schema and lends the connection out one caller at a time. mu_
 * guards db_, and a null db_ means closed, both before Open and after Close. Statements run
 * through WithConnection, which holds the lock for the whole callback. The settings table at the
 * end is a plain user of that path.
 */
#include "db/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/schema.h"
#include "db/statement.h"
#include "util/log.h"

namespace tallyrig {
namespace {

// The file holds private keys. SQLite creates new files with 0644 and gives
// the -wal and -shm files the main file's mode, so the main file is created
// (or tightened) to owner-only before SQLite opens it.
void PrepareOwnerOnlyFile(const std::string& path) {
  // Neither name refers to a file on disk: SQLite treats an empty path as a temporary database.
  if (path.empty() || path == ":memory:") return;
  // The mode applies only if the file is created here. O_NOFOLLOW makes the open fail when the
  // last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // SQLite reports the real problem
  struct stat st;
  // 077 picks out the group and other bits. A file with 0644 has some set and becomes 0644 & 0700
  // = 0600; one with 0600 is left alone.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    ::fchmod(fd, st.st_mode & 0700);
  }
  ::close(fd);
  // Companions left by an earlier run keep the mode they were created with, so they are tightened
  // too; missing ones are skipped.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string companion = path + suffix;
    struct stat cst;
    if (::lstat(companion.c_str(), &cst) == 0 && S_ISREG(cst.st_mode) && (cst.st_mode & 077) != 0) {
      ::chmod(companion.c_str(), cst.st_mode & 0700);
    }
  }
}

}  // namespace

Database::~Database() {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Status Database::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // The path is not compared, so a second call with another path keeps the first database.
  if (db_ != nullptr) return Ok();
  PrepareOwnerOnlyFile(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message is read from it
    // first, and it still has to be closed.
    Error err = SqliteError(db);
    sqlite3_close_v2(db);
    return err;
  }
  // A lock held by another process is waited on for up to 5 seconds before a statement fails as
  // busy.
  sqlite3_busy_timeout(db, 5000);
  char* errmsg = nullptr;
  // Runs at every Open, on existing files too, so the schema's statements must tolerate objects
  // that are already there.
  rc = sqlite3_exec(db, kSchemaSQL, nullptr, nullptr, &errmsg);
  if (rc != SQLITE_OK) {
    Error err(errmsg != nullptr ? errmsg : sqlite3_errstr(rc));
    sqlite3_free(errmsg);
    sqlite3_close_v2(db);
    return err;
  }
  // Published only once the schema is in place, so no caller sees a half-prepared connection.
  db_ = db;
  Logf("[db] Opened {}", path);
  return Ok();
}

void Database::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return;
  sqlite3_close_v2(db_);
  db_ = nullptr;
  Log("[db] Closed");
}

bool Database::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return db_ != nullptr;
}

// fn must not call other methods of this Database: mu_ is not recursive and is held until fn
// returns, so the thread would deadlock on itself.
Status Database::WithConnection(const std::function<Status(sqlite3*)>& fn, const char* closed_text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return Error(closed_text, ErrorKind::kClosed);
  return fn(db_);
}

Result<std::string> Database::GetConfig(const std::string& key) {
  auto read = [&key](const Statement& s) -> Result<std::string> {
    if (s.IsNull(0)) return Error("config key has no value: " + key, ErrorKind::kNotFound);
    return s.Text(0);
  };
  TR_ASSIGN(std::optional<std::string> value,
            SelectRow<std::string>(*this, "SELECT value FROM config WHERE key = ?", read, key));
  if (!value) return Error("config key not found: " + key, ErrorKind::kNotFound);
  return std::move(*value);
}

Status Database::SetConfig(const std::string& key, const std::string& value) {
  return WithConnection([&](sqlite3* db) -> Status {
    // An upsert: a key keeps a single row, and a repeated set replaces its value and time.
    Statement s(db,
                "INSERT INTO config (key, value, updated_at) VALUES (?, ?, ?) "
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
    s.Bind(1, key).Bind(2, value).Bind(3, UnixSeconds(SystemClock().Now()));
    return s.Exec();
  });
}

}  // namespace tallyrig
