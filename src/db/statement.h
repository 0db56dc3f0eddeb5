// RAII prepared statement over a raw sqlite3 handle. Used only while the
// caller holds the database's connection (Database::WithConnection); the
// Select helpers below take the connection themselves. Values are always
// bound through placeholders.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "util/error.h"

namespace tallyrig::db {

// SQLite's own message for the handle's last error; kFull when the disk
// had no room.
Error SqliteError(sqlite3* db);
// The kind an SQLite result code is told apart by (kFull or kOther).
ErrorKind SqliteErrorKind(int rc);

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // The preparation error, if any; every other call is then a no-op.
  const Status& status() const { return status_; }

  // Binding positions are 1-based, as in SQLite.
  Statement& Bind(int i, int64_t v);
  Statement& Bind(int i, double v);
  Statement& Bind(int i, std::string_view v);
  Statement& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Statement& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Statement& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Statement& Bind(int i, const std::optional<std::string>& v);
  Statement& Bind(int i, const std::optional<int64_t>& v);
  Statement& BindNull(int i);

  // Next row: true when a row is ready, false at the end; an error otherwise.
  Result<bool> Step();
  // Step until done, for statements that return no rows.
  Status Exec();
  // Appends read(*this) for every row. A stepping error ends the list with
  // the rows read so far (the lists are best effort); a preparation error or
  // a row that cannot be read fails the call.
  template <typename T, typename Read>
  Status CollectRows(std::vector<T>& out, Read read);
  void Reset();

  // Columns in the result row.
  int ColumnCount() const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  std::optional<std::string> OptText(int col) const;
  std::optional<int64_t> OptInt(int col) const;
  // Non-optional column: NULL is an error naming the column.
  Result<int64_t> RequireInt(int col) const;
  Result<std::string> RequireText(int col) const;
  Result<double> RequireDouble(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  Status status_;
};

// Queries that read rows, each run under db's connection with args bound to
// the placeholders in order; read(row) gives a Result<T>.
//
// Every row the query returns, as CollectRows reads them.
template <typename T, typename Read, typename... Args>
Result<std::vector<T>> SelectRows(Database& db, std::string_view sql, Read read, const Args&... args);
// The first row, or none when the query returns no row.
template <typename T, typename Read, typename... Args>
Result<std::optional<T>> SelectRow(Database& db, std::string_view sql, Read read, const Args&... args);
// The first column of the first row as an integer (a count, a maximum):
// fallback when there is no row or the value is NULL.
Result<int64_t> SelectInt(Database& db, std::string_view sql, int64_t fallback);

template <typename T, typename Read>
Status Statement::CollectRows(std::vector<T>& out, Read read) {
  if (!status_.ok()) return status_.error();
  for (;;) {
    auto row = Step();
    if (!row.ok() || !*row) return Ok();
    TR_ASSIGN(T v, read(static_cast<const Statement&>(*this)));
    out.push_back(std::move(v));
  }
}

namespace statement_detail {
// Runs fn(statement) under db's connection, with args bound in order.
template <typename Fn, typename... Args>
Status Run(Database& db, std::string_view sql, Fn fn, const Args&... args) {
  return db.WithConnection([&](sqlite3* conn) -> Status {
    Statement s(conn, sql);
    [[maybe_unused]] int i = 0;
    (s.Bind(++i, args), ...);
    return fn(s);
  });
}
}  // namespace statement_detail

template <typename T, typename Read, typename... Args>
Result<std::vector<T>> SelectRows(Database& db, std::string_view sql, Read read, const Args&... args) {
  std::vector<T> out;
  TR_TRY(statement_detail::Run(
      db, sql, [&](Statement& s) { return s.CollectRows(out, read); }, args...));
  return out;
}

template <typename T, typename Read, typename... Args>
Result<std::optional<T>> SelectRow(Database& db, std::string_view sql, Read read, const Args&... args) {
  std::optional<T> out;
  auto first = [&](Statement& s) -> Status {
    TR_ASSIGN(bool row, s.Step());
    if (row) {
      TR_ASSIGN(out, read(static_cast<const Statement&>(s)));
    }
    return Ok();
  };
  TR_TRY(statement_detail::Run(db, sql, first, args...));
  return out;
}

}  // namespace tallyrig::db
