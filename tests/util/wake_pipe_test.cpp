#include "util/wake_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace tallyrig {
namespace {

using namespace std::chrono_literals;

TEST(WakePipe, WakeEndsAWaitAndCarriesItsByte) {
  WakePipe w;
  ASSERT_TRUE(w.valid()) << w.error();
  int other[2];
  ASSERT_EQ(::pipe(other), 0);
  EXPECT_FALSE(w.Take().has_value());
  // Woken from another thread while blocked on the other descriptor.
  auto waited = std::async(std::launch::async, [&] { return w.Wait(other[0]); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  w.Wake(7);
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), WakePipe::Ready::kWoken);
  EXPECT_EQ(w.Take(), 7);
  EXPECT_FALSE(w.Take().has_value());
  // The other descriptor, once readable, is reported as such; a woken pipe
  // wins over it.
  ASSERT_EQ(::write(other[1], "x", 1), 1);
  EXPECT_EQ(w.Wait(other[0]), WakePipe::Ready::kFd);
  w.Wake();
  EXPECT_EQ(w.Wait(other[0]), WakePipe::Ready::kWoken);
  ::close(other[0]);
  ::close(other[1]);
}

TEST(WakePipe, ClosesItsDescriptors) {
  int fd;
  {
    WakePipe w;
    ASSERT_TRUE(w.valid());
    fd = w.ReadFd();
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace tallyrig
