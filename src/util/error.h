// Errors are values. An Error carries a message, an optional kind that callers
// can test for, and an optional cause. Wrapping adds a step name in front of
// the cause's message ("db open: unable to open database file") while keeping
// the cause reachable, so Is() still finds a NotFound three wraps down.
//
// Result<T> holds either a T or an Error; Status (Result<void>) holds only
// success or an Error. Nothing in this project throws across module borders:
// library exceptions are caught where the library is called.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace tallyrig {

enum class ErrorKind {
  kOther = 0,
  kNotFound,  // a looked-up row, key or entity does not exist
  kClosed,    // the resource (database, connection, stream) is closed
  kCanceled,  // a stop signal ended the operation
  kTimeout,   // a deadline passed
  kInvalid,   // input that cannot be parsed or violates a rule
  kIO,        // a file, socket or process operation failed
  kSelfDial,  // a dial reached this node itself
  kFull,      // the disk (or the database file's size limit) has no room for a write
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther) : message_(std::move(message)), kind_(kind) {}

  // "step: cause". The new error's own kind is kOther unless given; Is()
  // still sees the cause's kind.
  static Error Wrap(std::string_view step, Error cause, ErrorKind kind = ErrorKind::kOther);

  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any cause in its chain has the kind.
  bool Is(ErrorKind kind) const;
  // True when this error or any cause has exactly this message.
  bool HasMessage(std::string_view message) const;
  // The innermost cause (this error when it has none).
  const Error& Root() const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(implicit)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

// The system's text for an errno value in lower case ("permission denied",
// "is a directory"), the form the node's messages use.
std::string ErrnoText(int err);

}  // namespace tallyrig

// Propagates an error from a Status or Result expression, optionally wrapped
// with a step name.
#define TR_TRY(expr)                                                    \
  do {                                                                  \
    auto tr_try_status_ = (expr);                                       \
    if (!tr_try_status_.ok()) return std::move(tr_try_status_).error(); \
  } while (0)

#define TR_TRY_WRAP(step, expr)                                                                          \
  do {                                                                                                   \
    auto tr_try_status_ = (expr);                                                                        \
    if (!tr_try_status_.ok()) return ::tallyrig::Error::Wrap((step), std::move(tr_try_status_).error()); \
  } while (0)

#define TR_CONCAT_INNER(a, b) a##b
#define TR_CONCAT(a, b) TR_CONCAT_INNER(a, b)
// lhs = value of a Result expression, or return its error.
#define TR_ASSIGN(lhs, expr)                                                                            \
  auto TR_CONCAT(tr_assign_, __LINE__) = (expr);                                                        \
  if (!TR_CONCAT(tr_assign_, __LINE__).ok()) return std::move(TR_CONCAT(tr_assign_, __LINE__)).error(); \
  lhs = std::move(TR_CONCAT(tr_assign_, __LINE__)).value()
