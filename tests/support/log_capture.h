// Captures log lines for a test's lifetime and lets the test wait for a line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"

namespace tallyrig {

class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Drop the "YYYY/MM/DD HH:MM:SS " prefix and the newline.
      std::string s(line.size() > 20 ? line.substr(20) : line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(std::move(s));
      cv_.notify_all();
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(const std::string& needle) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Waits until at least n lines contain needle; false after the timeout.
  bool WaitFor(const std::string& needle, int n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      int c = 0;
      for (const auto& l : lines_) c += l.find(needle) != std::string::npos;
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tallyrig
