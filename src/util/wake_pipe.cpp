/*
 * Turns a pipe into a wake-up for poll: Wake writes a byte, Wait sleeps on the read end beside
 * another descriptor, Take drains one byte. Wait itself reads nothing, so it keeps returning
 * kWoken until Take has emptied the pipe.
 */
#include "util/wake_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tallyrig {

WakePipe::WakePipe() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error_ = errno;
    fds_[0] = fds_[1] = -1;
  }
}

WakePipe::~WakePipe() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
}

void WakePipe::Wake(unsigned char b) const {
  // A signal handler can land between a failed call and the check of its errno.
  const int saved = errno;
  [[maybe_unused]] ssize_t n = ::write(fds_[1], &b, 1);
  errno = saved;
}

std::optional<unsigned char> WakePipe::Take() const {
  unsigned char b = 0;
  if (::read(fds_[0], &b, 1) == 1) return b;
  return std::nullopt;
}

WakePipe::Ready WakePipe::Wait(int fd) const {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Ready::kError;
    }
    if (fds[1].revents) return Ready::kWoken;
    if (fds[0].revents) return Ready::kFd;
  }
}

}  // namespace tallyrig
