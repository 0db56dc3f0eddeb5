#include "db/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/schema.h"
#include "db/statement.h"
#include "util/log.h"

namespace tallyrig::db {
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
  MutexLock lock(mu_);
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Status Database::Open(const std::string& path) {
  MutexLock lock(mu_);
  if (db_ != nullptr) return Ok();
  // A link would send the node's keys into whatever file it names. The -wal
  // and -shm files hold the same data; SQLite opens them itself and refuses
  // a link there with an error that names no file, so they are checked here
  // too and the operator is told which one to remove.
  if (!path.empty()) {
    for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
      struct stat lst;
      if (::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        return Error(fmt::format("{} is a symbolic link; refusing to open it", p), ErrorKind::kInvalid);
      }
    }
  }
  PrepareOwnerOnlyFile(path);
  sqlite3* db = nullptr;
  // NOFOLLOW also covers a link made between the check above and the open.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(db);
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_busy_timeout(db, 5000);
  char* errmsg = nullptr;
  rc = sqlite3_exec(db, kSchemaSQL, nullptr, nullptr, &errmsg);
  if (rc != SQLITE_OK) {
    Error err(errmsg != nullptr ? errmsg : sqlite3_errstr(rc));
    sqlite3_free(errmsg);
    sqlite3_close_v2(db);
    return err;
  }
  db_ = db;
  Logf("[db] Opened {}", path);
  return Ok();
}

void Database::Close() {
  MutexLock lock(mu_);
  if (db_ == nullptr) return;
  sqlite3_close_v2(db_);
  db_ = nullptr;
  Log("[db] Closed");
}

bool Database::IsOpen() const {
  MutexLock lock(mu_);
  return db_ != nullptr;
}

Status Database::WithConnection(const std::function<Status(sqlite3*)>& fn, const char* closed_text) {
  MutexLock lock(mu_);
  if (db_ == nullptr) return Error(closed_text, ErrorKind::kClosed);
  const sqlite3_int64 changesBefore = sqlite3_total_changes64(db_);
  Status st = fn(db_);
  // Every writer on a full disk fails at once, and keeps failing until room
  // returns: one line for the whole spell instead of one per row.
  if (!st.ok() && st.error().Is(ErrorKind::kFull)) {
    if (!diskFull_) {
      diskFull_ = true;
      const auto now = std::chrono::steady_clock::now();
      if (diskFullLoggedAt_ == std::chrono::steady_clock::time_point{} ||
          now - diskFullLoggedAt_ >= kDiskFullLogEvery) {
        diskFullLoggedAt_ = now;
        diskFullLogged_ = true;
        Logf("[db] Disk full: {}; writes fail until there is room again (reads go on)", st.error().message());
      }
    }
  } else if (diskFull_ && st.ok() && sqlite3_total_changes64(db_) != changesBefore) {
    diskFull_ = false;
    if (diskFullLogged_) {
      diskFullLogged_ = false;
      Log("[db] Disk has room again; writes resume");
    }
  }
  return st;
}

Result<int64_t> Database::FileBytes() {
  return SelectInt(*this, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()", 0);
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

Status Database::upsertConfig(sqlite3* db, const std::string& key, const std::string& value) {
  Statement s(db,
              "INSERT INTO config (key, value, updated_at) VALUES (?, ?, ?) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
  s.Bind(1, key).Bind(2, value).Bind(3, UnixSeconds(SystemClock().Now()));
  return s.Exec();
}

Status Database::SetConfig(const std::string& key, const std::string& value) {
  return WithConnection([&](sqlite3* db) { return upsertConfig(db, key, value); });
}

Status Database::StoreWalletKey(const std::string& wif,
                                const std::function<std::string(const std::string&)>& address_of) {
  return WithConnection([&](sqlite3* db) -> Status {
    TR_TRY(Statement(db, "BEGIN IMMEDIATE").Exec());
    auto body = [&]() -> Status {
      Statement old(db, "SELECT value FROM config WHERE key = 'wallet_wif'");
      TR_ASSIGN(bool row, old.Step());
      std::optional<std::string> previous = row ? old.OptText(0) : std::nullopt;
      int64_t now = UnixSeconds(SystemClock().Now());
      if (previous && !previous->empty() && *previous != wif) {
        Statement keep(db, "INSERT INTO wallet_key_history (wif, address, retired_at) VALUES (?, ?, ?)");
        keep.Bind(1, *previous).Bind(2, address_of(*previous)).Bind(3, now);
        TR_TRY(keep.Exec());
      }
      Statement set(db,
                    "INSERT INTO config (key, value, updated_at) VALUES ('wallet_wif', ?, ?) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
      set.Bind(1, wif).Bind(2, now);
      return set.Exec();
    };
    Status st = body();
    if (!st.ok()) {
      (void)Statement(db, "ROLLBACK").Exec();
      return st;
    }
    return Statement(db, "COMMIT").Exec();
  });
}

Result<std::vector<Database::RetiredKey>> Database::GetWalletKeyHistory() {
  std::vector<RetiredKey> out;
  TR_TRY(WithConnection([&](sqlite3* db) -> Status {
    Statement s(db, "SELECT wif, address, retired_at FROM wallet_key_history ORDER BY id");
    for (;;) {
      TR_ASSIGN(bool row, s.Step());
      if (!row) return Ok();
      out.push_back(RetiredKey{s.Text(0), s.Text(1), s.Int(2)});
    }
  }));
  return out;
}

}  // namespace tallyrig::db
