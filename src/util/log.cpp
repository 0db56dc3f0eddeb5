#include "util/log.h"

#include "util/textfmt.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "util/thread_annotations.h"

namespace tallyrig {
namespace {

// Where lines go, and whether a final line has closed the log.
struct SinkState {
  Mutex mu;
  std::function<void(std::string_view)> sink GUARDED_BY(mu);
  bool silenced GUARDED_BY(mu) = false;
};

SinkState& Sinks() {
  static SinkState state;
  return state;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string CapLogText(std::string text) {
  if (text.size() <= kMaxLogLineBytes) return text;
  // Cut on a character boundary: the line stays valid UTF-8.
  size_t cut = kMaxLogLineBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  const size_t dropped = text.size() - cut;
  text.resize(cut);
  text += fmt::format("\u2026 [{} bytes cut]", dropped);
  return text;
}

namespace {

std::string FormatLine(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm tm_local;
  ::localtime_r(&now, &tm_local);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm_local.tm_year + 1900,
                                 tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour,
                                 tm_local.tm_min, tm_local.tm_sec);
  // Lines carry text that peers chose (IDs, types, token names, decoding
  // errors quoting their bytes): each is written as one line of valid UTF-8.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line.append(CapLogText(LogSafeText(message)));
  line.push_back('\n');
  return line;
}

void Emit(std::string_view line, bool final) {
  SinkState& s = Sinks();
  MutexLock lock(s.mu);
  if (s.silenced) return;
  s.silenced = final;
  if (s.sink) {
    s.sink(line);
    return;
  }
  WriteAll(STDERR_FILENO, line);
}

}  // namespace

void Log(std::string_view message) { Emit(FormatLine(message), false); }

void LogFinal(std::string_view message) { Emit(FormatLine(message), true); }

namespace {
thread_local bool itemLinesWritten = true;
}  // namespace

LogItemScope::LogItemScope(bool write) : outer_(itemLinesWritten) { itemLinesWritten = write; }
LogItemScope::~LogItemScope() { itemLinesWritten = outer_; }
bool LogItemScope::Writing() { return itemLinesWritten; }

void SetLogSink(std::function<void(std::string_view line)> sink) {
  SinkState& s = Sinks();
  MutexLock lock(s.mu);
  s.sink = std::move(sink);
}

}  // namespace tallyrig
