// A list read in one fixed order: an integer key, descending, then a unique
// integer tie-break (a rowid), ascending. The whole list, a page of it and a
// cursor over it share that order. The cursor seeks by key (no OFFSET), so
// each batch costs the same wherever it is in the list, provided an index
// serves the filter and the order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/statement.h"

namespace tallyrig::db {

struct OrderedList {
  std::string columns;  // the record's columns, in the order read reads them
  std::string from;     // "tokens", or a join
  std::string filter;   // a WHERE condition; "1" for none
  std::string key;      // the descending integer key
  std::string tie;      // the ascending unique tie-break
};

namespace ordered_list_detail {
std::string Select(const OrderedList& l, const std::string& where, const std::string& order);
}  // namespace ordered_list_detail

// Every row, or at most limit rows after offset of them (limit < 0: all).
template <typename T, typename Read>
Result<std::vector<T>> SelectOrdered(Database& db, const OrderedList& l, Read read, int64_t limit = -1,
                                     int64_t offset = 0) {
  std::string sql = ordered_list_detail::Select(l, l.filter, l.key + " DESC, " + l.tie) + " LIMIT ? OFFSET ?";
  return SelectRows<T>(db, sql, read, limit, offset);
}

template <typename T, typename Read>
class OrderedCursor : public RowCursor<T> {
 public:
  OrderedCursor(Database& db, OrderedList l, Read read) : db_(db), l_(std::move(l)), read_(read) {
    using ordered_list_detail::Select;
    std::string order = l_.key + " DESC, " + l_.tie;
    first_ = Select(l_, l_.filter, order) + " LIMIT ?";
    // The rest of the current key's rows, then the keys below it.
    sameKey_ = Select(l_, "(" + l_.filter + ") AND " + l_.key + " = ? AND " + l_.tie + " > ?", l_.tie) + " LIMIT ?";
    lowerKeys_ = Select(l_, "(" + l_.filter + ") AND " + l_.key + " < ?", order) + " LIMIT ?";
  }

  Result<std::vector<T>> Next(int64_t n) override {
    std::vector<T> out;
    if (done_ || n <= 0) return out;
    TR_TRY(db_.WithConnection([&](sqlite3* conn) -> Status {
      if (!started_) return take(conn, first_, out, n);
      TR_TRY(take(conn, sameKey_, out, n, key_, tie_));
      if (static_cast<int64_t>(out.size()) < n) {
        TR_TRY(take(conn, lowerKeys_, out, n - static_cast<int64_t>(out.size()), key_));
      }
      return Ok();
    }));
    started_ = true;
    done_ = out.empty();
    return out;
  }

 private:
  // Appends up to n rows of sql (args bound before the limit) and remembers
  // the last row's position.
  template <typename... Args>
  Status take(sqlite3* conn, const std::string& sql, std::vector<T>& out, int64_t n, const Args&... args) {
    Statement s(conn, sql);
    [[maybe_unused]] int i = 0;
    (s.Bind(++i, args), ...);
    s.Bind(++i, n);
    if (!s.status().ok()) return s.status().error();
    for (;;) {
      TR_ASSIGN(bool row, s.Step());
      if (!row) return Ok();
      TR_ASSIGN(T v, read_(static_cast<const Statement&>(s)));
      int cols = s.ColumnCount();
      key_ = s.Int(cols - 2);
      tie_ = s.Int(cols - 1);
      out.push_back(std::move(v));
    }
  }

  Database& db_;
  OrderedList l_;
  Read read_;
  std::string first_, sameKey_, lowerKeys_;
  bool started_ = false;
  bool done_ = false;
  int64_t key_ = 0;
  int64_t tie_ = 0;
};

template <typename T, typename Read>
std::unique_ptr<RowCursor<T>> MakeOrderedCursor(Database& db, OrderedList l, Read read) {
  return std::make_unique<OrderedCursor<T, Read>>(db, std::move(l), read);
}

}  // namespace tallyrig::db
