#include "util/log.h"

#include "util/json_writer.h"
#include "util/textfmt.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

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
  // A short write goes on with the rest; an error other than EINTR drops it.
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

std::atomic<LogFormat> g_format{LogFormat::kText};

// Lines carry text that peers chose (IDs, types, token names, decoding
// errors quoting their bytes): each is written as one line of valid UTF-8.
std::string SafeMessage(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return CapLogText(LogSafeText(message));
}

std::string TextLine(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm tm_local;
  ::localtime_r(&now, &tm_local);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm_local.tm_year + 1900,
                                 tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour, tm_local.tm_min,
                                 tm_local.tm_sec);
  line.append(SafeMessage(message));
  line.push_back('\n');
  return line;
}

// RFC 3339 in local time with its offset, to the millisecond.
std::string Rfc3339Now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm_local;
  ::localtime_r(&secs, &tm_local);
  long off = tm_local.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}{:02d}:{:02d}", tm_local.tm_year + 1900,
                     tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour, tm_local.tm_min, tm_local.tm_sec,
                     static_cast<int>(ms), sign, off / 60, off % 60);
}

bool KeyChar(char c) {
  return std::islower(static_cast<unsigned char>(c)) || c == '_' || std::isdigit(static_cast<unsigned char>(c));
}

// The key=value pairs of a message ("txid=ab12 amount=1000",
// "(bits=5, floor=4)"): a key of lower-case letters, digits and
// underscores after a space or "(", the value up to the next space, less
// the punctuation that closes a clause.
std::vector<std::pair<std::string_view, std::string_view>> MessageFields(std::string_view m) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  size_t i = 0;
  while (i < m.size()) {
    size_t start = i;
    if (start > 0 && m[start - 1] != ' ' && m[start - 1] != '(') {
      i++;
      continue;
    }
    size_t k = start;
    while (k < m.size() && KeyChar(m[k])) k++;
    if (k == start || k >= m.size() || m[k] != '=' || !std::islower(static_cast<unsigned char>(m[start]))) {
      i = start + 1;
      continue;
    }
    size_t v = k + 1;
    size_t e = v;
    while (e < m.size() && m[e] != ' ') e++;
    size_t end = e;
    while (end > v && (m[end - 1] == ',' || m[end - 1] == ';' || m[end - 1] == ')' || m[end - 1] == '.')) end--;
    std::string_view key = m.substr(start, k - start);
    bool seen = std::any_of(out.begin(), out.end(), [&](const auto& f) { return f.first == key; });
    if (end > v && !seen) out.emplace_back(key, m.substr(v, end - v));
    i = e;
  }
  return out;
}

std::string JsonLine(std::string_view message, bool final) {
  const std::string text = SafeMessage(message);
  std::string_view rest = text;
  std::string_view area;
  if (rest.size() > 2 && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close != std::string_view::npos && close > 1) {
      area = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
      if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    }
  }
  const char* level = final ? "error" : rest.starts_with("WARNING") ? "warning" : "info";
  JsonWriter w;
  w.BeginObject().Field("time", Rfc3339Now()).Field("level", level);
  if (!area.empty()) w.Field("area", area);
  w.Field("message", rest);
  auto fields = MessageFields(rest);
  if (!fields.empty()) {
    w.Key("fields").BeginObject();
    for (const auto& [k, v] : fields) w.Field(k, v);
    w.EndObject();
  }
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

std::string FormatLine(std::string_view message, bool final = false) {
  return g_format.load(std::memory_order_relaxed) == LogFormat::kJSON ? JsonLine(message, final) : TextLine(message);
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

void LogFinal(std::string_view message) { Emit(FormatLine(message, true), true); }

void SetLogFormat(LogFormat format) { g_format.store(format, std::memory_order_relaxed); }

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
