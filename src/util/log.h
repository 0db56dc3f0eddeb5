// The process-wide logger. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time; a newline is added when the
// message lacks one. Control characters and bytes that are not valid UTF-8
// are written escaped (LogSafeText), so every call is exactly one line, of
// at most kMaxLogLineBytes of message. Each line is written with one write()
// so that lines from many threads never interleave. There are no levels: the message's bracketed tag ("[daemon]",
// "[db]", ...) names its area.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tallyrig {

void Log(std::string_view message);

// Every message is cut to this many bytes (after escaping), with a marker
// that says how much was cut: lines carry text that peers chose, and no
// one line may cost the disk more than this.
inline constexpr size_t kMaxLogLineBytes = 2048;
std::string CapLogText(std::string text);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the line and silences the logger for the rest of the process: a
// line another thread logs afterwards goes nowhere. For the one fatal line
// a process ends with, which must stay its last.
void LogFinal(std::string_view message);

// Lines about one item among many (a block found and what follows from it)
// that a run of such items may thin out: the thread handling the item opens
// a scope that says whether its lines are written; outside any scope they
// are. Scopes nest, the inner one applying.
class LogItemScope {
 public:
  explicit LogItemScope(bool write);
  ~LogItemScope();
  LogItemScope(const LogItemScope&) = delete;
  LogItemScope& operator=(const LogItemScope&) = delete;
  static bool Writing();

 private:
  bool outer_;
};

template <typename... Args>
void LogItemf(fmt::format_string<Args...> f, Args&&... args) {
  if (LogItemScope::Writing()) Log(fmt::format(f, std::forward<Args>(args)...));
}

// Text is the plain line above. JSON is one object per line for journald
// and log shippers: {"time", "level", "area", "message", "fields"} with the
// time in RFC 3339 (local, milliseconds), the level "info", "warning" (a
// message that begins "WARNING") or "error" (LogFinal), the tag without its
// brackets as the area (left out when the message has none), the rest as
// the message, and the key=value pairs the message carries (txid=...,
// height=...) as texts in "fields", left out when there are none.
enum class LogFormat { kText, kJSON };
void SetLogFormat(LogFormat format);

// Replaces the destination of whole formatted lines (date and time included);
// an empty function restores standard error. For tests.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace tallyrig
