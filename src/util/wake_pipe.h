// A self-pipe: Wake (async-signal-safe, so also from a signal handler)
// makes the read end readable, which ends a poll() that waits on it beside
// other descriptors. Each Wake carries one byte (a signal number, say) that
// Take reads back. Both descriptors belong to the object and close with it.
#pragma once

#include <optional>

namespace tallyrig {

class WakePipe {
 public:
  // Non-blocking and close-on-exec. On failure both descriptors are -1 and
  // error() holds the errno.
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  bool valid() const { return fds_[0] >= 0; }
  int error() const { return error_; }
  int ReadFd() const { return fds_[0]; }

  // Leaves errno as it was. A full pipe is readable already, so a Wake that
  // finds it full loses nothing.
  void Wake(unsigned char b = 1) const;
  // One byte a Wake wrote, if any is waiting; never blocks.
  std::optional<unsigned char> Take() const;

  enum class Ready { kFd, kWoken, kError };
  // Blocks until fd is readable (or at its end, or failed) or this pipe is
  // woken; woken wins when both are. fd < 0 waits for the pipe alone.
  // kError: poll failed (errno tells why); interrupted polls are resumed.
  Ready Wait(int fd) const;

 private:
  int fds_[2] = {-1, -1};
  int error_ = 0;
};

}  // namespace tallyrig
