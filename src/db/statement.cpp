#include "db/statement.h"

namespace tallyrig::db {

ErrorKind SqliteErrorKind(int rc) { return (rc & 0xff) == SQLITE_FULL ? ErrorKind::kFull : ErrorKind::kOther; }

Error SqliteError(sqlite3* db) {
  if (db == nullptr) return Error("out of memory");
  return Error(sqlite3_errmsg(db), SqliteErrorKind(sqlite3_extended_errcode(db)));
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // The length is passed, so sql needs no terminating zero; the null tail argument means that only
  // its first statement is compiled.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    status_ = SqliteError(db);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::Bind(int i, int64_t v) {
  if (stmt_) sqlite3_bind_int64(stmt_, i, v);
  return *this;
}

Statement& Statement::Bind(int i, double v) {
  if (stmt_) sqlite3_bind_double(stmt_, i, v);
  return *this;
}

Statement& Statement::Bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be a temporary that dies before Step.
  if (stmt_) sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::Bind(int i, const std::optional<std::string>& v) {
  return v ? Bind(i, std::string_view(*v)) : BindNull(i);
}

Statement& Statement::Bind(int i, const std::optional<int64_t>& v) { return v ? Bind(i, *v) : BindNull(i); }

Statement& Statement::BindNull(int i) {
  if (stmt_) sqlite3_bind_null(stmt_, i);
  return *this;
}

Result<bool> Statement::Step() {
  if (!status_.ok()) return status_.error();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqliteError(db_);
}

Status Statement::Exec() {
  for (;;) {
    auto r = Step();
    if (!r.ok()) return r.error();
    if (!*r) return Ok();
  }
}

void Statement::Reset() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the old values; clearing them makes a parameter that is not bound again
    // NULL on the next run.
    sqlite3_clear_bindings(stmt_);
  }
}

bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int Statement::ColumnCount() const { return stmt_ == nullptr ? 0 : sqlite3_column_count(stmt_); }

int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  // Asked after sqlite3_column_text, which may convert the value and so change its length. The
  // count also keeps embedded zero bytes.
  int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> Statement::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<int64_t> Statement::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

namespace {
Error NullColumn(sqlite3_stmt* stmt, int col, const char* type) {
  const char* name = sqlite3_column_name(stmt, col);
  return Error(fmt::format("sql: Scan error on column index {}, name \"{}\": converting NULL to {} is unsupported", col,
                           name ? name : "?", type));
}
}  // namespace

Result<int64_t> Statement::RequireInt(int col) const {
  if (IsNull(col)) return NullColumn(stmt_, col, "int64");
  return Int(col);
}

Result<std::string> Statement::RequireText(int col) const {
  if (IsNull(col)) return NullColumn(stmt_, col, "string");
  return Text(col);
}

Result<double> Statement::RequireDouble(int col) const {
  if (IsNull(col)) return NullColumn(stmt_, col, "float64");
  return Double(col);
}

Result<int64_t> SelectInt(Database& db, std::string_view sql, int64_t fallback) {
  // MAX over an empty table yields one row holding NULL, which is handled here; a query that
  // yields no row at all is handled by value_or.
  auto read = [fallback](const Statement& s) -> Result<int64_t> { return s.IsNull(0) ? fallback : s.Int(0); };
  TR_ASSIGN(std::optional<int64_t> v, SelectRow<int64_t>(db, sql, read));
  return v.value_or(fallback);
}

}  // namespace tallyrig::db
