// Shared test helpers: a log capture and a database in a fresh directory.
#pragma once

#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/db.h"
#include "util/log.h"

namespace tallyrig::gossip::testing {

// Collects log messages (without the date and time) while alive.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      // Cuts the first 20 characters, where the date and time stand; a line of 20 characters or
      // fewer is kept whole.
      std::string msg(line.size() > 20 ? line.substr(20) : line);
      if (!msg.empty() && msg.back() == '\n') msg.pop_back();
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(std::move(msg));
      cv_.notify_all();
    });
  }
  // The sink holds a pointer to this object, so it must be removed before the members go. It
  // resets to nullptr, not to an earlier sink, so captures can't be nested.
  ~LogCapture() { SetLogSink(nullptr); }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  size_t Count(const std::string& line) const {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& s : lines_) n += s == line;
    return n;
  }
  size_t CountPrefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    // Searching backwards from position 0 can match only at the start of the line.
    for (const auto& s : lines_) n += s.rfind(prefix, 0) == 0;
    return n;
  }
  // Waits (bounded) until the line has been logged at least n times.
  bool WaitFor(const std::string& line, size_t n = 1, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    // The condition is also tested before the first wait, so lines logged before the call count
    // too. Returns false when the limit passes first.
    return cv_.wait_for(l, limit, [&] {
      size_t c = 0;
      for (const auto& s : lines_) c += s == line;
      return c >= n;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

 private:
  // Mutable so that the const readers can lock it against threads that are logging.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class TempDatabase {
 public:
  TempDatabase() {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("tallyrig-gossip-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    Status st = db.Open((dir_ / "tallyrig.db").string());
    if (!st.ok()) throw std::runtime_error(st.error().message());
  }
  ~TempDatabase() {
    db.Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  db::Database db;

 private:
  std::filesystem::path dir_;
};

}  // namespace tallyrig::gossip::testing
